/*
 * Runs a WebSocket server over Socket or SecureSocket and serves each accepted connection as a
 * WebSocket object of its own. Listen starts two threads: a listen thread that accepts connections
 * up to the client limit and starts a client thread for each, and a watch thread that closes
 * connections whose request deadline has passed. Close stops both threads, closes every client and
 * joins all threads. Each client thread reads the HTTP upgrade request (HandShake) and offers it
 * to the registered sessions. It then loops in HandleMessage, which feeds bytes into a
 * WebSocketFrameReader and acts on its results: text pieces go to the connection's session, and
 * close and ping frames are answered. The server's mutex guards the client, thread and session
 * lists and the connection count, while writes on a connection go through a recursive write lock
 * and stop once a close answer has been sent.
 */
#include "net/WebSocket.h"

#include <strings.h>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <sstream>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/evp.h>

#include "core/Exception.h"
#include "core/Logger.h"
#include "net/OpenSSL.h"
#include "net/SecureSocket.h"
#include "net/Socket.h"
#include "net/WebSocketSession.h"

// Tags each log line with the component name and the current line; its value is used below as a
// condition that decides whether a matching dump follows.
#define WS_LOG(level, func, ...) ZAVO_LOG(level, "WebSocket", __LINE__, func, __VA_ARGS__)

namespace {

// The fixed suffix the WebSocket handshake appends to the client's Sec-WebSocket-Key before
// hashing (AcceptValue).
const char GUID[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Status line of the upgrade answer; HandShake appends the answer fields and a blank line to it.
const char SWITCHING[] = "HTTP/1.1 101 Switching Protocols\r\n";

using platform::WSAECONNABORTED;
using platform::WSAECONNREFUSED;
using platform::WSAECONNRESET;
using platform::WSAEMSGSIZE;
using platform::WSAENOBUFS;
using platform::WSAESHUTDOWN;

// Milliseconds on the steady clock; connection deadlines are set in ClientThread and compared in
// WatchThread on this same scale, so wall-clock changes don't move them.
long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Handle number for log lines; 0 when there is no socket.
int HandleOf(const Socket* s) { return s ? static_cast<int>(s->GetHandle()) : 0; }

// Copy of a request head for the trace dump with the values of credential fields blanked.
std::string Redacted(const char* head, int length) {
    std::string out(head, static_cast<std::size_t>(length));
    static const char* const secret[] = {"cookie:", "authorization:", "proxy-authorization:"};
    std::size_t line = 0;
    while (line < out.size()) {
        std::size_t end = out.find('\n', line);
        if (end == std::string::npos) end = out.size();
        for (const char* name : secret) {
            std::size_t n = std::strlen(name);
            // A field name matches only at the start of a line and regardless of case; every
            // character after the colon except spaces and CR is replaced, so "Cookie: a=b\r"
            // becomes "Cookie: ***\r" and the line ends stay in place.
            if (end - line >= n && strncasecmp(out.c_str() + line, name, n) == 0) {
                for (std::size_t i = line + n; i < end; ++i)
                    if (out[i] != '\r' && out[i] != ' ') out[i] = '*';
            }
        }
        // For a last line without '\n', end is out.size(), so line moves past the end and the loop
        // stops.
        line = end + 1;
    }
    return out;
}

void DumpHead(const char* head, int length) {
    // The dump goes through the redacted copy, so the values of the three credential fields don't
    // reach the trace.
    std::string copy = Redacted(head, length);
    ZAVO_DUMP(copy.data(), copy.size());
}

// Offers a connection to the sessions in the order they were added (a copy of the list, so a
// session may add or remove sessions meanwhile); the first that takes it becomes its session.
template <class Ask>
bool Offer(std::mutex& lock, const std::list<WebSocketSession*>& sessions, WebSocket* connection,
           Ask ask) {
    // The list is copied under the lock and the sessions are asked without it, so a session
    // callback may call AddSession or RemoveSession, which take the same non-recursive mutex,
    // without deadlocking.
    std::list<WebSocketSession*> list;
    {
        std::lock_guard<std::mutex> guard(lock);
        list = sessions;
    }
    for (WebSocketSession* s : list) {
        if (ask(s)) {
            // Setting session here is what later routes OnClose and OnTextMessage of this
            // connection to the session that accepted it.
            connection->session = s;
            return true;
        }
    }
    return false;
}

}  // namespace

// Content-Length 40 is the byte count of the body line, including its final newline.
const char WebSocket::NOT_FOUND[] =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/html\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Connection: Close\r\n"
    "Content-Length: 40\r\n"
    "\r\n"
    "<html><body>404 Not Found</body></html>\n";
// sizeof counts the terminating 0, which is not sent.
const int WebSocket::NOT_FOUND_LENGTH = sizeof(WebSocket::NOT_FOUND) - 1;

// ---------------------------------------------------------------------------------------------
// Frame reader

WebSocketFrameReader::WebSocketFrameReader(char* buffer, int limit)
    : buffer(buffer), limit(limit) {}

// Where the next received bytes must go: after the header bytes already held, or after the part of
// the current piece already held; a piece always starts at buffer, so a delivered piece is
// overwritten by the next one.
char* WebSocketFrameReader::Next() {
    if (state == HEAD) return reinterpret_cast<char*>(head) + headHave;
    return buffer + pieceHave;
}

// Bytes still missing for the current header or piece; 0 in END, where Take needs no input.
int WebSocketFrameReader::Wanted() const {
    if (state == HEAD) return headNeed - headHave;
    if (state == BODY) return pieceNeed - pieceHave;
    return 0;
}

// Clamped to Wanted, so a caller reporting more than was asked for cannot push headHave or
// pieceHave past the need.
void WebSocketFrameReader::Advance(int count) {
    if (count <= 0) return;
    count = std::min(count, Wanted());
    if (state == HEAD)
        headHave += count;
    else if (state == BODY)
        pieceHave += count;
}

// Called only once the whole header is in head: headNeed by then covers the extended length and
// the mask key.
void WebSocketFrameReader::ParseHeader() {
    Header h;
    // First byte: FIN, three reserved bits and the opcode; second byte: MASK and the 7-bit length
    // code.
    h.fin = (head[0] >> 7) & 1;
    h.rsv1 = (head[0] >> 6) & 1;
    h.rsv2 = (head[0] >> 5) & 1;
    h.rsv3 = (head[0] >> 4) & 1;
    h.opcode = head[0] & 0x0F;
    h.mask = (head[1] >> 7) & 1;
    h.lengthCode = head[1] & 0x7F;
    int p = 2;
    // Length code 126 means the next two bytes hold the length, most significant first (0x01 0x2C
    // gives 300), and 127 means the next eight; the mask key follows at p.
    if (h.lengthCode == 126) {
        h.length = (static_cast<long long>(head[2]) << 8) | head[3];
        p = 4;
    } else if (h.lengthCode == 127) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | head[2 + i];
        h.length = static_cast<long long>(v);
        p = 10;
    } else {
        h.length = h.lengthCode;
    }
    if (h.mask) std::memcpy(h.key, head + p, 4);

    // The action decides what Take does with the payload. Control frames (opcode bit 3 set) are
    // kept for CONTROL, and a new text frame while a message is open is dropped. Text frames and
    // continuations of an open message are delivered. Anything else, including binary frames and
    // stray continuations, is read and dropped.
    if (h.opcode & 0x08)
        h.action = CONTROL_FRAME;
    else if (h.opcode == 1 && openMessage)
        h.action = DISCARD_INTERLEAVED;
    else if (h.opcode == 1 || (h.opcode == 0 && openMessage))
        h.action = DELIVER;
    else
        h.action = DISCARD_INVALID;

    frame = h;
    // A length read as negative (top bit of the 64-bit length set) is treated as 0.
    remaining = h.length > 0 ? static_cast<uint64_t>(h.length) : 0;
    offset = 0;
    // FRAME_FIRST marks only the first piece of a message: a continuation frame starts with
    // FRAME_TEXT alone, and Take clears FIRST after the first delivered piece.
    flags = openMessage ? FRAME_TEXT : (FRAME_TEXT | FRAME_FIRST);
    // A control payload is kept only when it fits in control whole; otherwise the length is -1,
    // and its bytes are read and dropped.
    controlLength = (h.action == CONTROL_FRAME && remaining <= sizeof(control))
                        ? static_cast<int>(remaining)
                        : -1;
}

// A piece is at most limit bytes, so it fits in buffer with its terminator; with limit 4096 and
// 10000 bytes left, pieces of 4096, 4096 and 1808 follow.
void WebSocketFrameReader::BeginPiece() {
    pieceHave = 0;
    pieceNeed = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(limit), remaining));
}

// Runs the state machine as far as the bytes held allow and returns at the first result the caller
// must act on, or NEED_MORE; the caller then fills Next() with up to Wanted() bytes, calls Advance
// and calls Take again.
WebSocketFrameReader::Result WebSocketFrameReader::Take() {
    for (;;) {
        switch (state) {
        case HEAD:
            if (headHave < headNeed) return NEED_MORE;
            // After two bytes the real header size is known: a second byte of 0xFE (mask set,
            // length code 126) needs 2 + 4 more, so headNeed becomes 8; testing headNeed == 2
            // keeps this from running twice.
            if (headNeed == 2) {
                unsigned code = head[1] & 0x7F;
                int more = (code == 126 ? 2 : code == 127 ? 8 : 0) + ((head[1] & 0x80) ? 4 : 0);
                if (more) {
                    headNeed = 2 + more;
                    continue;
                }
            }
            ParseHeader();
            // HEADER is returned before any payload so the caller can log the frame; the next Take
            // continues in BODY.
            state = BODY;
            BeginPiece();
            return HEADER;
        case BODY: {
            // A zero-length frame, or the end of a longer one, goes straight to END, so a
            // zero-length text frame delivers no piece.
            if (pieceNeed == 0) {
                state = END;
                continue;
            }
            if (pieceHave < pieceNeed) return NEED_MORE;
            int n = pieceHave;
            bool deliver = frame.action == DELIVER;
            bool keep = frame.action == CONTROL_FRAME && controlLength > 0;
            // The key index continues from offset, so a piece starting at payload byte 5 is
            // unmasked from key byte 1; dropped payloads stay masked.
            if (frame.mask && (deliver || keep)) {
                for (int i = 0; i < n; ++i) buffer[i] ^= frame.key[(offset + i) % 4];
            }
            // Each piece of a control frame lands at its payload offset, so a control payload
            // split over pieces is rebuilt in order.
            if (keep) std::memcpy(control + offset, buffer, static_cast<std::size_t>(n));
            offset += static_cast<uint64_t>(n);
            remaining -= static_cast<uint64_t>(n);
            BeginPiece();
            if (deliver) {
                // The extra byte after limit in buffer leaves room for this terminator.
                buffer[n] = 0;
                openMessage = 1;
                pieceLength = n;
                pieceFlags = flags;
                // FIN goes only on the last piece of a final frame; in the 10000-byte example the
                // pieces carry TEXT|FIRST, then TEXT, then TEXT|FIN.
                if (frame.fin && remaining == 0) pieceFlags |= FRAME_FIN;
                flags &= ~FRAME_FIRST;
                return TEXT;
            }
            continue;
        }
        case END:
            // The next frame starts again with a two-byte header.
            state = HEAD;
            headHave = 0;
            headNeed = 2;
            if (frame.action == CONTROL_FRAME) return CONTROL;
            // A message stays open until END of its final frame, so a text frame arriving
            // meanwhile is classed DISCARD_INTERLEAVED.
            if (frame.action == DELIVER && frame.fin) openMessage = 0;
            continue;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Construction

WebSocket::WebSocket() {}

// A connection object for an accepted handle; it owns socket and deletes it in the destructor.
WebSocket::WebSocket(Socket* socket, bool secure, int messageLimit)
    : secure(secure),
      socket(socket),
      messageLimit(messageLimit > 0 ? messageLimit : DEFAULT_MESSAGE_LIMIT) {
    // Zero-filled and one byte longer than the limit: HandShake searches it as a C string, and the
    // reader writes a terminator after a full piece.
    buffer = new char[static_cast<std::size_t>(this->messageLimit) + 1]();
    reader = std::make_unique<WebSocketFrameReader>(buffer, this->messageLimit);
}

WebSocket::~WebSocket() {
    // A server still listening would leave running threads that point at this object.
    if (running) Close();
    delete socket;
    delete[] buffer;
}

// ---------------------------------------------------------------------------------------------
// Listening and closing

bool WebSocket::Listen(X509* certificate, EVP_PKEY* privateKey, int port, const char* host,
                       int clientLimit, int messageLimit) {
    // The new listening socket is handed to the shared Listen, which deletes it if listening fails
    // and keeps it otherwise.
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
    // The old listener is deleted only after Close has joined the threads that used it.
    delete socket;
    socket = nullptr;
    if (messageLimit <= 0) messageLimit = DEFAULT_MESSAGE_LIMIT;
    if (clientLimit <= 0) clientLimit = DEFAULT_CLIENT_LIMIT;

    if (!listener->Listen(port, host, 0x7FFFFFFF)) {
        lastError = listener->GetError();
        delete listener;
        return false;
    }
    // secure and running are set before the threads start, because ListenThread loops only while
    // running and hands secure to each connection.
    secure = tls;
    running = true;
    socket = listener;
    try {
        // If either thread cannot start, the listener is closed and the system error code is left
        // in lastError.
        listenThread = Exception::StartThread(
            [this, clientLimit, messageLimit] { ListenThread(clientLimit, messageLimit); });
        watchThread = Exception::StartThread([this] { WatchThread(); });
    } catch (const std::system_error& e) {
        lastError = e.code().value();
        Close();
        return false;
    }
    return true;
}

// Port of the listening socket's local address, converted from network order; 0 while no socket is
// held.
int WebSocket::ListeningPort() const {
    if (!socket) return 0;
    return ntohs(socket->GetAddress().sin_port);
}

std::size_t WebSocket::ThreadCountForTest() {
    std::lock_guard<std::mutex> lock(mutex);
    return clientThreads.size();
}

void WebSocket::SetRequestTimeoutForTest(int ms) {
    // Non-positive values restore the default.
    requestTimeoutMs = ms > 0 ? ms : REQUEST_TIMEOUT_MS;
}

// The socket is closed on every call, but the exchange lets only the one caller that finds running
// true run the shutdown below.
void WebSocket::Close() {
    if (!socket) return;
    socket->Close();
    if (!running.exchange(false)) return;

    WS_LOG(LOG_DEBUG, "WebSocket::Close", "接続中のクライアントをクローズします。");
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Clients are closed under the lock, so the list cannot change while it is walked.
        for (WebSocket* c : clients) c->Close();
    }
    WS_LOG(LOG_INFO, "WebSocket::Close", "接続中のクライアントをクローズしました。");
    WS_LOG(LOG_DEBUG, "WebSocket::Close", "全てのクライアント処理スレッドの終了を待っています。");

    {
        // Wakes the watch thread from its 200 ms wait so it sees running false at once.
        std::lock_guard<std::mutex> lock(watchMutex);
        watchSignal.notify_all();
    }
    // These two are joined before the client threads, so the listen thread can no longer add
    // entries to clientThreads.
    for (std::thread** t : {&watchThread, &listenThread}) {
        if (!*t) continue;
        if (!Exception::JoinThread(*t) && (*t)->joinable()) (*t)->detach();
        delete *t;
        *t = nullptr;
    }
    // The list is swapped out under the lock and joined outside it: each client thread takes mutex
    // to remove itself, so joining under the lock would deadlock.
    std::list<ThreadEntry> threads;
    {
        std::lock_guard<std::mutex> lock(mutex);
        threads.swap(clientThreads);
    }
    for (ThreadEntry& e : threads) {
        // The restart runs the whole shutdown on a connection thread, which is never joined.
        if (!Exception::JoinThread(e.thread) && e.thread->joinable()) e.thread->detach();
        delete e.thread;
    }
    WS_LOG(LOG_INFO, "WebSocket::Close", "全てのクライアント処理スレッドが終了しました。");
}

// Joins the client threads that have set their done flag, outside the lock as in Close; the listen
// thread calls it on each accepted connection so ended threads don't pile up.
void WebSocket::ReapClientThreads() {
    std::list<ThreadEntry> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = clientThreads.begin(); it != clientThreads.end();) {
            auto next = std::next(it);
            if (it->done->load()) ended.splice(ended.end(), clientThreads, it);
            it = next;
        }
    }
    for (ThreadEntry& e : ended) {
        if (!Exception::JoinThread(e.thread) && e.thread->joinable()) e.thread->detach();
        delete e.thread;
    }
}

// Accepts until running turns false; each connection either gets a client thread of its own or is
// closed at once when clientLimit connections are open.
void WebSocket::ListenThread(int clientLimit, int messageLimit) {
    while (running) {
        WS_LOG(LOG_DEBUG, "WebSocket::ListenThread", "Accept 開始");
        Socket* accepted = socket->Accept();
        WS_LOG(LOG_DEBUG, "WebSocket::ListenThread", "Accept 完了");
        if (!accepted) {
            // Accept failing while running (descriptors exhausted): don't spin.
            if (running) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        accepted->SetNoDelay(true);
        ReapClientThreads();
        bool full;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The count rises here and falls at the end of ClientThread, so with clientLimit 2 and
            // two connections open, a third is closed without any answer.
            full = openConnections >= clientLimit;
            if (!full) ++openConnections;
        }
        if (full) {
            WS_LOG(LOG_WARN, "WebSocket::ListenThread",
                   "接続数が上限({%d})に達しているため、接続をクローズします。(ソケット:{%d})",
                   clientLimit, HandleOf(accepted));
            delete accepted;
            continue;
        }
        // Shared with the thread so ReapClientThreads can tell an ended thread from a running one
        // without joining it.
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread* t = nullptr;
        try {
            t = Exception::StartThread([this, accepted, clientLimit, messageLimit, done] {
                ClientThread(accepted, clientLimit, messageLimit);
                // Set only after ClientThread has finished all its cleanup.
                done->store(true);
            });
        } catch (const std::system_error& e) {
            // The slot reserved above is given back.
            lastError = e.code().value();
            delete accepted;
            std::lock_guard<std::mutex> lock(mutex);
            --openConnections;
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // A thread that ends before it is listed here has already set done, and the next reap
        // joins it.
        clientThreads.push_back(ThreadEntry{t, done});
    }
}

// Every 200 ms, or when Close signals, closes each client whose deadline has passed; ClientThread
// sets a deadline only around the upgrade request, so this bounds how long a client may take to
// send it.
void WebSocket::WatchThread() {
    std::unique_lock<std::mutex> lock(watchMutex);
    while (running) {
        // watchMutex is released during the wait; mutex is taken only inside it, and Close never
        // holds both at once.
        watchSignal.wait_for(lock, std::chrono::milliseconds(200));
        if (!running) break;
        long long now = NowMs();
        std::lock_guard<std::mutex> guard(mutex);
        for (WebSocket* c : clients) {
            long long d = c->deadline.load();
            // The compare-exchange clears the deadline, so each expired connection is closed once;
            // it fails if ClientThread has meanwhile set it to 0 after the upgrade.
            if (d != 0 && now >= d && c->deadline.compare_exchange_strong(d, 0)) {
                WS_LOG(LOG_DEBUG, "WebSocket::WatchThread",
                       "リクエストの受信がタイムアウトしました。(ソケット:{%d})",
                       HandleOf(c->socket));
                c->Close();
            }
        }
    }
}

// Serves one accepted connection from the socket handshake to close, then deletes its WebSocket
// object.
void WebSocket::ClientThread(Socket* accepted, int clientLimit, int messageLimit) {
    (void)clientLimit;
    OpenSSL guard;
    // The connection takes ownership of accepted and deletes it with itself.
    WebSocket* connection = new WebSocket(accepted, secure, messageLimit);
    bool stopped;
    {
        std::lock_guard<std::mutex> lock(mutex);
        clients.push_back(connection);
        WS_LOG(LOG_DEBUG, "WebSocket::ClientThread", "クライアントスレッド開始:{%d}",
               static_cast<int>(clients.size()));
        // Close may already have walked the list; such a connection must not wait on its peer.
        stopped = !running;
    }
    // The socket's own HandShake comes first, then the HTTP upgrade, which must finish by the
    // request deadline the watch thread enforces.
    if (!stopped && accepted->HandShake()) {
        connection->deadline = NowMs() + requestTimeoutMs.load();
        bool upgraded = connection->HandShake(this);
        // Cleared at once so the watch thread cannot close a connection that has moved on to
        // exchanging messages.
        connection->deadline = 0;
        if (upgraded) {
            // HandleMessage returns false on a close frame, an error, an ended read or a stopping
            // server.
            while (connection->HandleMessage(this)) {}
        }
    }
    // Teardown order: close the socket, tell the session, leave the list and free the slot, then
    // delete, so Close and the watch thread, which walk clients under mutex, never see a deleted
    // connection.
    connection->Close();
    OnClose(connection);
    {
        std::lock_guard<std::mutex> lock(mutex);
        clients.remove(connection);
        --openConnections;
        WS_LOG(LOG_DEBUG, "WebSocket::ClientThread", "クライアントスレッド終了:{%d}",
               static_cast<int>(clients.size()));
    }
    delete connection;
}

// ---------------------------------------------------------------------------------------------
// Sessions

bool WebSocket::AddSession(WebSocketSession* s) {
    // A session already present is not added twice; false then.
    std::lock_guard<std::mutex> lock(mutex);
    if (std::find(sessions.begin(), sessions.end(), s) != sessions.end()) return false;
    sessions.push_back(s);
    return true;
}

bool WebSocket::RemoveSession(WebSocketSession* s) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = std::find(sessions.begin(), sessions.end(), s);
    if (it == sessions.end()) return false;
    sessions.erase(it);
    return true;
}

// HandShake calls this for each offered protocol; the first session that accepts becomes the
// connection's session.
bool WebSocket::OnConnect(WebSocket* connection, const char* path, const char* protocol) {
    return Offer(mutex, sessions, connection,
                 [&](WebSocketSession* s) { return s->OnConnect(connection, path, protocol); });
}

bool WebSocket::OnRequest(WebSocket* connection, const char* method, const char* target,
                          const char* version) {
    return Offer(mutex, sessions, connection, [&](WebSocketSession* s) {
        return s->OnRequest(connection, method, target, version);
    });
}

// Only the session that accepted the connection is told; a connection no session took closes
// silently.
void WebSocket::OnClose(WebSocket* connection) {
    if (connection->session) connection->session->OnClose(connection);
}

// Text pieces go only to the connection's own session; false when it has none.
bool WebSocket::OnTextMessage(WebSocket* connection, const char* data, int length, unsigned flags) {
    if (!connection->session) return false;
    return connection->session->OnTextMessage(connection, data, length, flags);
}

bool WebSocket::OnBinaryMessage(WebSocket* connection, const char* data, int length,
                                unsigned flags) {
    if (!connection->session) return false;
    return connection->session->OnBinaryMessage(connection, data, length, flags);
}

// ---------------------------------------------------------------------------------------------
// Raw read and write

int WebSocket::Read(char* data, int size) {
    // Returns the byte count, -1 with lastError taken from the socket, or 0 when the peer has
    // closed, reported as WSAECONNRESET.
    if (!socket) return 0;
    int n = socket->Read(data, size);
    if (n > 0) return n;
    if (n < 0) {
        lastError = socket->GetError();
        return -1;
    }
    lastError = WSAECONNRESET;
    WS_LOG(LOG_DEBUG, "WebSocket::Read", "ソケットがクローズされました(ソケット:{%d})。",
           HandleOf(socket));
    return 0;
}

int WebSocket::Write(const char* data, int length) {
    // Recursive because WriteCloseAnswer and SendTextMessage already hold it when they call Write;
    // holding it keeps whole frames from different threads from mixing on the wire.
    std::lock_guard<std::recursive_mutex> lock(writeLock);
    if (!socket) return 0;
    if (closing) {
        // Nothing may follow the close answer on the wire.
        lastError = WSAESHUTDOWN;
        return -1;
    }
    int n = socket->Write(data, length);
    if (n > 0) return n;
    if (n < 0) {
        lastError = socket->GetError();
        return -1;
    }
    lastError = WSAECONNRESET;
    WS_LOG(LOG_DEBUG, "WebSocket::Write", "ソケットがクローズされました(ソケット:{%d})。",
           HandleOf(socket));
    return 0;
}

// Value of a parsed request field, or null when absent.
const char* WebSocket::RequestField(const char* name) const {
    auto it = request.values.find(name);
    return it == request.values.end() ? nullptr : it->second.c_str();
}

// ---------------------------------------------------------------------------------------------
// Digests

std::string& WebSocket::Base64(const std::string& input, std::string& output) {
    // Cleared first, so the output is empty when a BIO cannot be created.
    output.clear();
    BIO* b64 = BIO_new(BIO_f_base64());
    BIO* mem = BIO_new(BIO_s_mem());
    if (!b64 || !mem) {
        BIO_free(b64);
        BIO_free(mem);
        return output;
    }
    BIO* chain = BIO_push(b64, mem);
    if (!input.empty()) BIO_write(chain, input.data(), static_cast<int>(input.size()));
    (void)BIO_flush(chain);
    char* data = nullptr;
    long n = BIO_get_mem_data(mem, &data);
    if (n > 0 && data) output.assign(data, static_cast<std::size_t>(n));
    // The base64 BIO ends its output with a newline, which is dropped here; a 20-byte digest gives
    // 28 characters ending in one '=' pad, while longer inputs keep the line breaks the BIO
    // inserts every 64 characters.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    BIO_free_all(chain);
    return output;
}

// The 20 digest bytes on success; empty when EVP_Digest fails.
std::string& WebSocket::SHA1(const std::string& input, std::string& output) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    output.clear();
    if (EVP_Digest(input.data(), input.size(), digest, &n, EVP_sha1(), nullptr) == 1)
        output.assign(reinterpret_cast<char*>(digest), n);
    return output;
}

// The handshake answer value: SHA-1 of the client key followed by GUID, encoded in base64.
std::string WebSocket::AcceptValue(const std::string& key) {
    std::string digest, accept;
    SHA1(key + GUID, digest);
    return Base64(digest, accept);
}

// Reverses the byte order, so 0x0102 becomes 0x0201000000000000; copied byte by byte on a
// little-endian host, the result lists the most significant byte first.
uint64_t WebSocket::HostToNetwork64(uint64_t value) {
    uint64_t out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | ((value >> (8 * i)) & 0xFF);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Handshake

bool WebSocket::HandShake(WebSocket* server) {
    HttpHeader answer;
    const char* end = nullptr;
    for (;;) {
        // Checked before each read, so a server that stops mid-request ends the handshake with
        // WSAECONNABORTED.
        if (!server->running) {
            lastError = WSAECONNABORTED;
            return false;
        }
        // Appends after the bytes already held and never past messageLimit, so the byte after the
        // limit stays 0.
        int n = Read(buffer + buffered, messageLimit - buffered);
        if (n <= 0) return false;
        buffered += n;
        // The buffer is zero beyond `buffered`; a 0 byte in the head hides its end.
        end = std::strstr(buffer, "\r\n\r\n");
        if (end) break;
        // A head that fills the buffer without a blank line is refused with the 404 answer and
        // WSAENOBUFS.
        if (buffered >= messageLimit) {
            lastError = WSAENOBUFS;
            Write(NOT_FOUND, NOT_FOUND_LENGTH);
            return false;
        }
    }
    // The length includes the blank line: a head whose "\r\n\r\n" starts at offset 276 is 280
    // bytes.
    int headLength = static_cast<int>(end - buffer) + 4;
    if (WS_LOG(LOG_TRACE, "WebSocket::HandShake", "受信データ:{%d}バイト", headLength))
        DumpHead(buffer, headLength);
    request.Parse(buffer, headLength);

    int rest = buffered - headLength;
    // Bytes read past the head are the start of the WebSocket stream; with 300 bytes buffered and
    // a 280-byte head, 20 go to pending and buffered becomes 20.
    if (rest > 0) pending.assign(buffer + headLength, buffer + buffered);
    pendingUsed = 0;
    buffered = rest > 0 ? rest : 0;

    // The request line's method, target and version are read from the parsed fields "$1", "$2" and
    // "$3".
    const std::string& method = request.values["$1"];
    const std::string& target = request.values["$2"];
    const std::string& version = request.values["$3"];

    const char* key = RequestField("Sec-WebSocket-Key");
    // Without a key the request is plain HTTP. Even when a session accepts it through OnRequest,
    // the handshake returns false and the client thread closes the connection; otherwise the 404
    // answer goes out.
    if (!key || !*key) {
        WS_LOG(LOG_DEBUG, "WebSocket::HandShake",
               "クライアント接続の検証(OnRequest):リクエスト=[{%s}][{%s}][{%s}]", method.c_str(),
               target.c_str(), version.c_str());
        if (server->OnRequest(this, method.c_str(), target.c_str(), version.c_str())) return false;
        lastError = WSAECONNREFUSED;
        Write(NOT_FOUND, NOT_FOUND_LENGTH);
        return false;
    }

    answer["Upgrade"] = "websocket";
    answer["Connection"] = "Upgrade";
    answer["Sec-WebSocket-Accept"] = AcceptValue(key);

    // Offered protocols are tried in the client's order, trimmed of spaces and tabs: for "chat,
    // superchat" sessions see "chat" first, and the first token accepted is named in
    // Sec-WebSocket-Protocol.
    const char* offered = RequestField("Sec-WebSocket-Protocol");
    if (offered && *offered) {
        std::istringstream list{std::string(offered)};
        std::string token;
        bool admitted = false;
        std::string chosen;
        while (std::getline(list, token, ',')) {
            std::size_t b = token.find_first_not_of(" \t");
            std::size_t e = token.find_last_not_of(" \t");
            token = b == std::string::npos ? std::string() : token.substr(b, e - b + 1);
            WS_LOG(LOG_DEBUG, "WebSocket::HandShake",
                   "クライアント接続の検証(OnConnect):リクエスト=[{%s}] プロトコル=[{%s}]",
                   target.c_str(), token.c_str());
            if (server->OnConnect(this, target.c_str(), token.c_str())) {
                admitted = true;
                chosen = token;
                break;
            }
        }
        // An accepted but empty token (as from ",chat") is refused with 404 too, although
        // OnConnect has already set the connection's session.
        if (!admitted || chosen.empty()) {
            lastError = WSAECONNREFUSED;
            Write(NOT_FOUND, NOT_FOUND_LENGTH);
            if (WS_LOG(LOG_TRACE, "WebSocket::HandShake", "送信データ:{%d}バイト",
                       NOT_FOUND_LENGTH))
                ZAVO_DUMP(NOT_FOUND, NOT_FOUND_LENGTH);
            return false;
        }
        answer["Sec-WebSocket-Protocol"] = chosen;
    } else {
        WS_LOG(LOG_DEBUG, "WebSocket::HandShake",
               "クライアント接続の検証(OnConnect):リクエスト=[{%s}]", target.c_str());
        if (!server->OnConnect(this, target.c_str(), nullptr)) {
            lastError = WSAECONNREFUSED;
            Write(NOT_FOUND, NOT_FOUND_LENGTH);
            if (WS_LOG(LOG_TRACE, "WebSocket::HandShake", "送信データ:{%d}バイト",
                       NOT_FOUND_LENGTH))
                ZAVO_DUMP(NOT_FOUND, NOT_FOUND_LENGTH);
            return false;
        }
    }

    // The answer is the status line, one line per field of answer in the order its values yield
    // them, then a blank line.
    std::string text = SWITCHING;
    for (const auto& field : answer.values) {
        text += field.first;
        text += ": ";
        text += field.second;
        text += "\r\n";
    }
    text += "\r\n";
    Write(text.data(), static_cast<int>(text.size()));
    if (WS_LOG(LOG_TRACE, "WebSocket::HandShake", "送信データ:{%d}バイト",
               static_cast<int>(text.size())))
        ZAVO_DUMP(text.data(), text.size());
    return true;
}

// ---------------------------------------------------------------------------------------------
// Frames

bool WebSocket::WriteCloseAnswer() {
    // Two bytes: FIN with close opcode 8, and a payload length of zero.
    static const char close[2] = {static_cast<char>(0x88), 0x00};
    std::lock_guard<std::recursive_mutex> lock(writeLock);
    Write(close, 2);
    // Set under the write lock, so no frame from another thread can follow the close answer; the
    // false result makes HandleMessage end the connection.
    closing = true;
    return false;
}

// Acts on one result of the frame reader; false ends the connection.
bool WebSocket::HandleFrameResult(WebSocket* server, WebSocketFrameReader::Result result) {
    const WebSocketFrameReader::Header& f = reader->Frame();
    switch (result) {
    case WebSocketFrameReader::HEADER:
        if (f.lengthCode < 126)
            WS_LOG(LOG_TRACE, "WebSocket::HandleMessage",
                   "WebSocketFrame7bit: FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
                   "opcode=[{%02X}] MASK=[{%X}] payload=[{%lld}]",
                   f.fin, f.rsv1, f.rsv2, f.rsv3, f.opcode, f.mask, f.length);
        else if (f.lengthCode == 126)
            WS_LOG(LOG_TRACE, "WebSocket::HandleMessage",
                   "WebSocketFrame16bit: FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
                   "opcode=[{%02X}] MASK=[{%X}] payload=[{%lld}]",
                   f.fin, f.rsv1, f.rsv2, f.rsv3, f.opcode, f.mask, f.length);
        else
            WS_LOG(LOG_TRACE, "WebSocket::HandleMessage",
                   "WebSocketFrame64bit: FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
                   "opcode=[{%02X}] MASK=[{%X}] payload=[{%lld}]",
                   f.fin, f.rsv1, f.rsv2, f.rsv3, f.opcode, f.mask, f.length);
        // openMessage is the connection's copy, refreshed by HandleMessage after each result, so
        // it shows the state before this header.
        if (f.action == WebSocketFrameReader::DISCARD_INTERLEAVED)
            WS_LOG(LOG_DEBUG, "WebSocket::HandleMessage",
                   "受信中のメッセージ(OPCODE:{%02X})が完了する前に、新しいメッセージ(OPCODE:{%02X}"
                   ")を受信しました(無視します)。",
                   openMessage, f.opcode);
        else if (f.action == WebSocketFrameReader::DISCARD_INVALID)
            WS_LOG(LOG_DEBUG, "WebSocket::HandleMessage",
                   "無効なメッセージ(OPCODE:{%02X})を受信しました(無視します)。", f.opcode);
        return true;

    case WebSocketFrameReader::TEXT: {
        int length = reader->PieceLength();
        if (WS_LOG(LOG_TRACE, "WebSocket::HandleMessage",
                   "テキストメッセージ受信(受信/全体):{%d}/{%d}",
                   static_cast<int>(reader->Received()), static_cast<int>(f.length)))
            ZAVO_DUMP(reader->Piece(), static_cast<std::size_t>(length));
        WS_LOG(
            LOG_DEBUG, "WebSocket::HandleMessage",
            "メッセージ受信(OnTextMessage):メッセージ=[{%s}] データ長=[{%d}] フレーム区分=[{%04X}]",
            reader->Piece(), length, reader->Flags());
        // The session's return value is not used; the connection stays open either way.
        server->OnTextMessage(this, reader->Piece(), length, reader->Flags());
        return true;
    }

    case WebSocketFrameReader::CONTROL:
        // Fragmented control frames are logged and skipped; their payload has already been read.
        if (!f.fin) {
            WS_LOG(LOG_DEBUG, "WebSocket::HandleMessage",
                   "FINビットが1でない制御フレームを受信しました(無視します)。");
            return true;
        }
        switch (f.opcode) {
        case 8:
            WS_LOG(LOG_DEBUG, "WebSocket::HandleMessage", "CLOSE要求への応答を送信します。");
            return WriteCloseAnswer();
        case 9: {
            WS_LOG(LOG_DEBUG, "WebSocket::HandleMessage", "PING要求への応答を送信します。");
            // The pong carries the ping's data when it is of a valid control size.
            char pong[2 + 125];
            // ControlLength is -1 when the ping's payload did not fit in control; the pong then
            // goes out empty.
            int n = std::max(reader->ControlLength(), 0);
            pong[0] = static_cast<char>(0x8A);
            pong[1] = static_cast<char>(n);
            if (n) std::memcpy(pong + 2, reader->ControlData(), static_cast<std::size_t>(n));
            // A failed pong write ends the connection.
            return Write(pong, 2 + n) > 0;
        }
        case 10:
            WS_LOG(LOG_DEBUG, "WebSocket::HandleMessage", "PONG要求を受信しました(無視します)。");
            return true;
        default:
            WS_LOG(LOG_DEBUG, "WebSocket::HandleMessage",
                   "無効なメッセージ(OPCODE:{%02X})を受信しました(無視します)。", f.opcode);
            return true;
        }

    case WebSocketFrameReader::NEED_MORE: break;
    }
    return true;
}

// Loops until a result or a read ends the connection: it drains every result the reader can make
// from the bytes held, then adds more, from pending first and then from the socket.
bool WebSocket::HandleMessage(WebSocket* server) {
    for (;;) {
        WebSocketFrameReader::Result r;
        while ((r = reader->Take()) != WebSocketFrameReader::NEED_MORE) {
            bool go = HandleFrameResult(server, r);
            // The copy is refreshed after each result, including the last one before returning.
            openMessage = reader->OpenMessage();
            if (!go) return false;
        }
        if (!server->running) {
            lastError = WSAECONNABORTED;
            return false;
        }
        int want = reader->Wanted();
        char* to = reader->Next();
        int got;
        // With 20 bytes pending and a two-byte header wanted, 2 are copied now and the other 18
        // follow in later rounds; buffered counts what is left.
        if (pendingUsed < pending.size()) {
            // Bytes that came with the request head are the start of the stream.
            got = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(want),
                                                         pending.size() - pendingUsed));
            std::memcpy(to, pending.data() + pendingUsed, static_cast<std::size_t>(got));
            pendingUsed += static_cast<std::size_t>(got);
            buffered -= got;
        } else {
            got = Read(to, want);
            if (got <= 0) return false;
        }
        reader->Advance(got);
    }
}

// ---------------------------------------------------------------------------------------------
// Sending

int WebSocket::EncodeFrameHeader(unsigned flags, uint64_t length, unsigned char out[10]) {
    // Only bit 0x80 (FIN) and bit 0x01 of flags reach the first byte, so the opcode is 1 or 0; the
    // mask bit is never set.
    out[0] = static_cast<unsigned char>(flags & 0x81);
    // Length 300 gives 0x7E 0x01 0x2C (four bytes); 70000 gives 127 followed by eight length
    // bytes.
    if (length < 126) {
        out[1] = static_cast<unsigned char>(length);
        return 2;
    }
    if (length <= 0xFFFF) {
        out[1] = 126;
        out[2] = static_cast<unsigned char>(length >> 8);
        out[3] = static_cast<unsigned char>(length);
        return 4;
    }
    out[1] = 127;
    uint64_t be = HostToNetwork64(length);
    std::memcpy(out + 2, &be, 8);
    return 10;
}

// Sends data as one frame; flags choose FIN and the opcode bit as EncodeFrameHeader keeps them.
bool WebSocket::SendTextMessage(const char* data, unsigned length, unsigned flags) {
    unsigned char head[10];
    int headLength = EncodeFrameHeader(flags, length, head);
    // Decoded only for the trace line.
    unsigned fin = (head[0] >> 7) & 1, rsv1 = (head[0] >> 6) & 1, rsv2 = (head[0] >> 5) & 1,
             rsv3 = (head[0] >> 4) & 1, opcode = head[0] & 0x0F;
    if (headLength == 2)
        WS_LOG(LOG_TRACE, "WebSocket::SendTextMessage",
               "WebSocketFrame7bit({%d}): FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
               "opcode=[{%02X}] MASK=[{%X}] payload=[{%d}]",
               headLength, fin, rsv1, rsv2, rsv3, opcode, 0u, static_cast<int>(length));
    else if (headLength == 4)
        WS_LOG(LOG_TRACE, "WebSocket::SendTextMessage",
               "WebSocketFrame16bit({%d}): FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
               "opcode=[{%02X}] MASK=[{%X}] payload=[{%d}][{%d}]",
               headLength, fin, rsv1, rsv2, rsv3, opcode, 0u, 126, static_cast<int>(length));
    else
        WS_LOG(LOG_TRACE, "WebSocket::SendTextMessage",
               "WebSocketFrame64bit({%d}): FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
               "opcode=[{%02X}] MASK=[{%X}] payload=[{%d}][{%lld}]",
               headLength, fin, rsv1, rsv2, rsv3, opcode, 0u, 127, static_cast<long long>(length));

    std::size_t total = static_cast<std::size_t>(headLength) + length;
    // A frame longer than Write's int length is not sent, and lastError becomes WSAEMSGSIZE.
    if (total > 0x7FFFFFFF) {
        lastError = WSAEMSGSIZE;
    } else {
        // One write per frame: header and payload in one record and one segment.
        char small[4096];
        // Frames up to 4096 bytes are built on the stack, larger ones in this vector.
        std::vector<char> large;
        char* frame = small;
        if (total > sizeof(small)) {
            large.resize(total);
            frame = large.data();
        }
        std::memcpy(frame, head, static_cast<std::size_t>(headLength));
        if (length) std::memcpy(frame + headLength, data, length);
        std::lock_guard<std::recursive_mutex> lock(writeLock);
        // Once a close answer has gone out, no frame is written.
        if (!closing) Write(frame, static_cast<int>(total));
    }
    if (WS_LOG(LOG_TRACE, "WebSocket::SendTextMessage",
               "テキストメッセージを送信しました。[{%d}バイト]", static_cast<int>(length)))
        ZAVO_DUMP(data, length);
    return true;
}

bool WebSocket::SendBinaryMessage(const char* data, unsigned length, unsigned flags) {
    (void)data;
    (void)length;
    (void)flags;
    return true;
}
