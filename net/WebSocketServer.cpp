#include "net/WebSocket.h"

#include <algorithm>

#include "core/Logger.h"
#include "net/OpenSSL.h"
#include "net/SecureSocket.h"
#include "net/Socket.h"
#include "net/WebSocketLink.h"
#include "net/WebSocketSession.h"
#include "platform/process/fault.h"

// The server role: listening, the listen, watch and connection threads, the client and session
// lists, and the dispatch to the sessions.

namespace {

constexpr const char* kFile = "WebSocket";
// A ping that could not go out is tried again this much later.
constexpr int kPingRetryMs = 100;
int HandleOf(const Socket* s) { return s ? static_cast<int>(s->GetHandle()) : 0; }

// Offers a connection to the sessions in the order they were added (a copy of the list, so a
// session may add or remove sessions meanwhile); the first that takes it becomes its session.
template <class Ask>
bool Offer(const std::list<WebSocketSession*>& list, WebSocket* connection, Ask ask) {
    for (WebSocketSession* s : list) {
        if (ask(s)) {
            connection->session = s;
            return true;
        }
    }
    return false;
}

}  // namespace

// What a connection asks of the server object, through the server's own (overridable) operations.
class WebSocket::Link final : public WebSocketServerLink {
public:
    explicit Link(WebSocket& server) : server(server) {}
    bool Running() override { return server.running; }
    bool TakeClientPlace(WebSocket* connection) override {
        return server.TakeClientPlace(connection);
    }
    void ReturnClientPlace(WebSocket* connection) override { server.ReturnClientPlace(connection); }
    bool OfferUpgrade(WebSocket* connection, const char* path, const char* protocol) override {
        return server.OnConnect(connection, path, protocol);
    }
    bool OfferRequest(WebSocket* connection, const char* method, const char* target,
                      const char* version) override {
        return server.OnRequest(connection, method, target, version);
    }
    void DeliverText(WebSocket* connection, const char* data, int length, unsigned flags) override {
        server.OnTextMessage(connection, data, length, flags);
    }

private:
    WebSocket& server;
};

WebSocket::WebSocket() : link(std::make_unique<Link>(*this)) {}

bool WebSocket::HandShake(WebSocket* server) { return HandShake(*server->link); }

bool WebSocket::HandleMessage(WebSocket* server) { return HandleMessage(*server->link); }

bool WebSocket::Listen(X509* certificate, EVP_PKEY* privateKey, int port, const char* host,
                       int clientLimit, int messageLimit) {
    return Listen(new SecureSocket(certificate, privateKey), true, port, host, clientLimit,
                  messageLimit);
}

bool WebSocket::Listen(int port, const char* host, int clientLimit, int messageLimit) {
    return Listen(new Socket(), false, port, host, clientLimit, messageLimit);
}

bool WebSocket::Listen(Socket* listener, bool tls, int port, const char* host, int clientLimit,
                       int messageLimit) {
    // A second Listen ends the first: its threads still use the old socket.
    if (running) Close();
    delete socket;
    socket = nullptr;
    if (messageLimit <= 0) messageLimit = DEFAULT_MESSAGE_LIMIT;
    if (clientLimit <= 0) clientLimit = DEFAULT_CLIENT_LIMIT;

    if (!listener->Listen(port, host, 0x7FFFFFFF)) {
        lastError = listener->GetError();
        delete listener;
        return false;
    }
    {
        MutexLock lock(mutex);
        maxClients = clientLimit;
    }
    acceptPause.Reset();
    secure = tls;
    running = true;
    socket = listener;
    const char* tag = "WebSocket::Listen";
    if (!listenThread.Start(
            "zavo-listen",
            [this, clientLimit, messageLimit] { ListenThread(clientLimit, messageLimit); }, kFile,
            tag) ||
        !watchThread.Start(
            "zavo-watch", [this] { WatchThread(); }, kFile, tag)) {
        lastError =
            listenThread.StartError() != 0 ? listenThread.StartError() : watchThread.StartError();
        Close();
        return false;
    }
    return true;
}

int WebSocket::ListeningPort() const {
    if (!socket) return 0;
    return ntohs(socket->GetAddress().sin_port);
}

std::size_t WebSocket::ThreadCountForTest() {
    MutexLock lock(mutex);
    return clientThreads.size();
}

void WebSocket::SetSendTimeoutForTest(int ms) { sendTimeoutMs = ms > 0 ? ms : SEND_TIMEOUT_MS; }

void WebSocket::Close() {
    if (!socket) return;
    socket->Close();
    if (!running.exchange(false)) return;

    ZAVO_LOG(LOG_DEBUG, "WebSocket::Close", "接続中のクライアントをクローズします。");
    {
        MutexLock lock(mutex);
        for (WebSocket* c : clients) c->Close();
    }
    ZAVO_LOG(LOG_INFO, "WebSocket::Close", "接続中のクライアントをクローズしました。");
    ZAVO_LOG(LOG_DEBUG, "WebSocket::Close", "全てのクライアント処理スレッドの終了を待っています。");

    acceptPause.Stop();
    KickWatch();
    watchThread.Stop();
    listenThread.Stop();
    std::list<std::unique_ptr<Worker>> threads;
    {
        MutexLock lock(mutex);
        threads.swap(clientThreads);
    }
    // The restart runs the whole shutdown on a connection thread, which is never joined.
    for (auto& t : threads) t->Stop();
    CloseAbandoned();
    ZAVO_LOG(LOG_INFO, "WebSocket::Close", "全てのクライアント処理スレッドが終了しました。");
}

// Their threads never get back to the end of Serve (the frames are gone, or the thread runs this
// very shutdown), so nothing else touches them any more.
void WebSocket::CloseAbandoned() {
    std::list<WebSocket*> abandoned;
    {
        MutexLock lock(mutex);
        for (auto it = clients.begin(); it != clients.end();) {
            WebSocket* c = *it;
            if (!c->abandoned) {
                ++it;
                continue;
            }
            it = clients.erase(it);
            if (c->place == Place::HANDSHAKING || c->place == Place::LEAVING) --handshakeCount;
            if (c->place == Place::CLIENT) --clientCount;
            abandoned.push_back(c);
        }
    }
    for (WebSocket* c : abandoned) {
        c->Close();
        OnClose(c);
        delete c;
    }
}

void WebSocket::ReapClientThreads() {
    std::list<std::unique_ptr<Worker>> ended;
    {
        MutexLock lock(mutex);
        for (auto it = clientThreads.begin(); it != clientThreads.end();) {
            auto next = std::next(it);
            if ((*it)->WaitDone(0)) ended.splice(ended.end(), clientThreads, it);
            it = next;
        }
    }
    for (auto& t : ended) t->Stop();
}

// A flood of refused connections writes a line a second.
void WebSocket::LogRefusal(int limit, const Socket* refused) {
    int omitted = 0;
    if (!refusals.Pass(omitted)) return;
    if (omitted == 0)
        ZAVO_LOG(LOG_WARN, "WebSocket::ListenThread",
                 "接続数が上限({%d})に達しているため、接続をクローズします。(ソケット:{%d})", limit,
                 HandleOf(refused));
    else
        ZAVO_LOG(LOG_WARN, "WebSocket::ListenThread",
                 "接続数が上限({%d})に達しているため、接続をクローズします。(ソケット:{%d})"
                 "(同様の{%d}件を省略しました)",
                 limit, HandleOf(refused), omitted);
}

void WebSocket::ListenThread(int clientLimit, int messageLimit) {
    (void)clientLimit;
    while (running) {
        ZAVO_LOG(LOG_DEBUG, "WebSocket::ListenThread", "Accept 開始");
        Socket* accepted = socket->Accept();
        ZAVO_LOG(LOG_DEBUG, "WebSocket::ListenThread", "Accept 完了");
        if (!accepted) {
            // Accept failing while running (descriptors exhausted): don't spin.
            if (running) acceptPause.WaitFor(100);
            continue;
        }
        const std::int64_t acceptedAt = platform::SteadyNowMs();
        accepted->SetNoDelay(true);
        // A page that stops reading must not hold a writer (and its locks) for ever.
        const std::uint32_t sendLimit = static_cast<std::uint32_t>(sendTimeoutMs.load());
        platform::setsockopt(accepted->GetHandle(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit,
                             sizeof sendLimit);
        ReapClientThreads();
        bool full;
        {
            MutexLock lock(mutex);
            full = handshakeCount >= HANDSHAKE_LIMIT;
            if (!full) ++handshakeCount;
        }
        if (full) {
            LogRefusal(HANDSHAKE_LIMIT, accepted);
            delete accepted;
            continue;
        }
        auto t = std::make_unique<Worker>();
        if (!t->Start(
                "zavo-connection",
                [this, accepted, messageLimit, acceptedAt] {
                    Serve(accepted, messageLimit, acceptedAt);
                },
                kFile, "WebSocket::ListenThread")) {
            lastError = t->StartError();
            delete accepted;
            MutexLock lock(mutex);
            --handshakeCount;
            continue;
        }
        MutexLock lock(mutex);
        clientThreads.push_back(std::move(t));
    }
}

void WebSocket::KickWatch() {
    std::lock_guard<std::mutex> lock(watch.Mutex());
    watchKick = true;
    watch.NotifyAll();
}

void WebSocket::WatchThread() {
    while (running) {
        const std::int64_t next = Sweep();
        std::unique_lock<std::mutex> lock(watch.Mutex());
        platform::HeldAcrossWait held(watch.Mutex());
        watch.WaitUntil(lock, next, [this] { return watchKick || !running; });
        watchKick = false;
    }
}

// Closes connections whose handshake ran out of time, pings upgraded ones that have gone silent
// and closes those that stay silent; returns when it is due again.
std::int64_t WebSocket::Sweep() {
    const std::int64_t now = platform::SteadyNowMs();
    std::int64_t next = now + KEEPALIVE_MS;
    MutexLock lock(mutex);
    for (WebSocket* c : clients) {
        std::int64_t d = c->deadline.load();
        if (d != 0) {
            if (now < d) {
                next = std::min(next, d);
            } else if (c->deadline.compare_exchange_strong(d, 0)) {
                ZAVO_LOG(LOG_DEBUG, "WebSocket::WatchThread",
                         "リクエストの受信がタイムアウトしました。(ソケット:{%d})",
                         HandleOf(c->socket));
                c->Close();
            }
            continue;
        }
        std::int64_t heard = c->heardAt.load();
        if (heard == 0) continue;
        const std::int64_t ping = c->pingAt.load();
        if (ping == 0 || ping <= heard) {
            if (now < heard + KEEPALIVE_MS) {
                next = std::min(next, heard + KEEPALIVE_MS);
                continue;
            }
            // Browsers answer a ping by themselves; the time runs even while it cannot go out.
            c->pingAt = now;
            next = std::min(next, c->SendPing() ? now + KEEPALIVE_MS : now + kPingRetryMs);
        } else if (now < ping + KEEPALIVE_MS) {
            const bool out = !c->pingWanted || c->SendPing();
            next = std::min(next, out ? ping + KEEPALIVE_MS : now + kPingRetryMs);
        } else if (c->heardAt.compare_exchange_strong(heard, 0)) {
            ZAVO_LOG(LOG_DEBUG, "WebSocket::WatchThread",
                     "応答がないため、接続をクローズします。(ソケット:{%d})", HandleOf(c->socket));
            c->Close();
        }
    }
    return next;
}

// Only connections this server accepted are counted; one driven by hand (its handshake and
// frames called directly) takes no place.
bool WebSocket::TakeClientPlace(WebSocket* connection) {
    int limit;
    {
        MutexLock lock(mutex);
        if (connection->place != Place::HANDSHAKING) return true;
        limit = maxClients;
        if (clientCount < limit) {
            --handshakeCount;
            connection->place = Place::CLIENT;
            ++clientCount;
            return true;
        }
    }
    LogRefusal(limit, connection->socket);
    return false;
}

void WebSocket::ReturnClientPlace(WebSocket* connection) {
    MutexLock lock(mutex);
    if (connection->place != Place::CLIENT) return;
    --clientCount;
    connection->place = Place::NONE;
}

// The peer has gone, but its session may take a while yet to end what the page had (a stream's
// BYE waits for the venue): the page's place is free for the next page, and the thread counts
// against the handshake cap until it ends, so that pages leaving in a loop stay bounded.
void WebSocket::LeaveClientPlace(WebSocket* connection) {
    MutexLock lock(mutex);
    if (connection->place != Place::CLIENT) return;
    --clientCount;
    ++handshakeCount;
    connection->place = Place::LEAVING;
}

void WebSocket::ClientThread(Socket* accepted, int clientLimit, int messageLimit) {
    (void)clientLimit;
    {
        MutexLock lock(mutex);
        ++handshakeCount;
    }
    Serve(accepted, messageLimit, platform::SteadyNowMs());
}

// A connection thread, counted in handshakeCount from its accept.
void WebSocket::Serve(Socket* accepted, int messageLimit, std::int64_t acceptedAtMs) {
    OpenSSL guard;
    WebSocket* connection = new WebSocket(accepted, secure, messageLimit);
    {
        // The page's client and streams must still be closed when a fault ends this thread; once
        // they are, nothing is left for the shutdown, and the object goes below.
        platform::ReleasedOnFault abandoned(
            [](void* c) { static_cast<WebSocket*>(c)->abandoned = true; }, connection);
        connection->deadline = acceptedAtMs + REQUEST_TIMEOUT_MS;
        bool stopped;
        {
            MutexLock lock(mutex);
            clients.push_back(connection);
            connection->place = Place::HANDSHAKING;
            // Taken here: the log macro runs its arguments in a lambda, where the lock is not seen.
            const int count = static_cast<int>(clients.size());
            ZAVO_LOG(LOG_DEBUG, "WebSocket::ClientThread", "クライアントスレッド開始:{%d}", count);
            // Close may already have walked the list; such a connection must not wait on its peer.
            stopped = !running;
        }
        KickWatch();
        if (!stopped && accepted->HandShake() && connection->HandShake(*link)) {
            KickWatch();
            while (connection->HandleMessage(*link)) {}
        }
        connection->Close();
        LeaveClientPlace(connection);
        OnClose(connection);
    }
    {
        MutexLock lock(mutex);
        clients.remove(connection);
        if (connection->place == Place::HANDSHAKING || connection->place == Place::LEAVING)
            --handshakeCount;
        if (connection->place == Place::CLIENT) --clientCount;
        const int count = static_cast<int>(clients.size());
        ZAVO_LOG(LOG_DEBUG, "WebSocket::ClientThread", "クライアントスレッド終了:{%d}", count);
    }
    delete connection;
}

bool WebSocket::AddSession(WebSocketSession* s) {
    MutexLock lock(mutex);
    if (std::find(sessions.begin(), sessions.end(), s) != sessions.end()) return false;
    sessions.push_back(s);
    return true;
}

bool WebSocket::RemoveSession(WebSocketSession* s) {
    MutexLock lock(mutex);
    auto it = std::find(sessions.begin(), sessions.end(), s);
    if (it == sessions.end()) return false;
    sessions.erase(it);
    return true;
}

std::list<WebSocketSession*> WebSocket::SessionList() {
    MutexLock lock(mutex);
    return sessions;
}

bool WebSocket::OnConnect(WebSocket* connection, const char* path, const char* protocol) {
    return Offer(SessionList(), connection,
                 [&](WebSocketSession* s) { return s->OnConnect(connection, path, protocol); });
}

bool WebSocket::OnRequest(WebSocket* connection, const char* method, const char* target,
                          const char* version) {
    return Offer(SessionList(), connection, [&](WebSocketSession* s) {
        return s->OnRequest(connection, method, target, version);
    });
}

void WebSocket::OnClose(WebSocket* connection) {
    if (connection->session) connection->session->OnClose(connection);
}

bool WebSocket::OnTextMessage(WebSocket* connection, const char* data, int length, unsigned flags) {
    if (!connection->session) return false;
    return connection->session->OnTextMessage(connection, data, length, flags);
}

bool WebSocket::OnBinaryMessage(WebSocket* connection, const char* data, int length,
                                unsigned flags) {
    if (!connection->session) return false;
    return connection->session->OnBinaryMessage(connection, data, length, flags);
}
