#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/types.h>

#include "core/Config.h"
#include "core/Logger.h"
#include "core/Worker.h"
#include "net/HttpHeader.h"
#include "net/WebSocketFrameReader.h"
#include "platform/system/clock.h"
#include "platform/thread_annotations.h"

class Socket;
class WebSocketServerLink;
class WebSocketSession;

// The local WebSocket endpoint. One class in two roles: the server (listening socket, listen
// thread, connection threads, client and session lists, dispatch to the sessions) and the
// connection object of each accepted socket (handshake, frames, Read/Write, Close). Each field
// says which role owns it: the shared members first, then the private state of each role.
class WebSocket {
public:
    static constexpr int DEFAULT_MESSAGE_LIMIT = 2048;
    // The client limit counts upgraded connections whose peer is there; connections still in
    // their handshake, and those whose session is still ending after the peer has gone, have a
    // cap of their own.
    static constexpr int DEFAULT_CLIENT_LIMIT = 2;
    static constexpr int HANDSHAKE_LIMIT = 64;
    // Time a connection has from its accept for the TLS handshake and its request head.
    static constexpr int REQUEST_TIMEOUT_MS = 10000;
    // An upgraded connection that sends nothing for this long gets a ping, and is closed when
    // nothing comes within as long again.
    static constexpr int KEEPALIVE_MS = 30000;
    // Time limit of every write to an accepted connection; a connection whose write runs out
    // of time is closed.
    static constexpr int SEND_TIMEOUT_MS = 30000;
    static const char NOT_FOUND[];      // the fixed 404 answer
    static const int NOT_FOUND_LENGTH;  // 162

    // Server.
    WebSocket();
    // Connection: takes ownership of an accepted socket.
    WebSocket(Socket* socket, bool secure, int messageLimit);
    virtual ~WebSocket();

    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    virtual void Close();
    // Certificate and key are borrowed: the caller frees them after Close.
    virtual bool Listen(X509* certificate, EVP_PKEY* privateKey, int port, const char* host,
                        int clientLimit, int messageLimit);
    virtual bool Listen(int port, const char* host, int clientLimit, int messageLimit);
    virtual bool AddSession(WebSocketSession* session);
    virtual bool RemoveSession(WebSocketSession* session);
    virtual bool SendTextMessage(const char* data, unsigned length, unsigned flags);
    virtual bool SendBinaryMessage(const char* data, unsigned length, unsigned flags);
    virtual int Read(char* buffer, int size);
    virtual int Write(const char* data, int length);
    virtual std::string& Base64(const std::string& input, std::string& output);
    virtual std::string& SHA1(const std::string& input, std::string& output);
    virtual bool HandShake(WebSocket* server);
    virtual bool HandleMessage(WebSocket* server);
    virtual bool OnConnect(WebSocket* connection, const char* path, const char* protocol);
    virtual void OnClose(WebSocket* connection);
    virtual bool OnRequest(WebSocket* connection, const char* method, const char* target,
                           const char* version);
    virtual bool OnTextMessage(WebSocket* connection, const char* data, int length, unsigned flags);
    virtual bool OnBinaryMessage(WebSocket* connection, const char* data, int length,
                                 unsigned flags);

    // Connection: the handshake and the frame loop against what they need of the server (the
    // forms above pass the server object's own link).
    bool HandShake(WebSocketServerLink& server);
    bool HandleMessage(WebSocketServerLink& server);

    void ListenThread(int clientLimit, int messageLimit);
    void ClientThread(Socket* socket, int clientLimit, int messageLimit);
    static uint64_t HostToNetwork64(uint64_t value);

    // Connection: a field of the request head ("Origin", "Host", ...), or null when the request
    // had none. Valid from the parse of the head until the connection is deleted.
    const char* RequestField(const char* name) const;
    // Connection: the request head as parsed (start-line parts under "$1", "$2", "$3").
    const HttpHeader& Request() const { return request; }

    // Header of an unmasked frame for `length` bytes: FIN when `flags` has FRAME_FIN, the text
    // opcode when it has FRAME_FIRST (else a continuation); returns its size (2, 4 or 10).
    static int EncodeFrameHeader(unsigned flags, uint64_t length, unsigned char out[10]);
    // Base64(SHA-1(key + the protocol GUID)).
    std::string AcceptValue(const std::string& key);

    // Server: the bound address of the listening socket (port in host order), 0 when none.
    int ListeningPort() const;
    // Server: number of connection threads not yet released (ended ones are released on the
    // next accept and by Close).
    std::size_t ThreadCountForTest();

    // Server: the write time limit given to connections accepted afterwards (SEND_TIMEOUT_MS);
    // 0 restores it.
    void SetSendTimeoutForTest(int ms);

    // The members of both roles, in their fixed order; each role leaves the other role's members
    // at their initial values.
    Mutex mutex;                       // server: the fields marked with it
    std::atomic<bool> secure{false};   // server: listens with TLS (a connection gets the value)
    std::atomic<bool> running{false};  // server: listening (always false on a connection)
    std::atomic<int> lastError{0};
    Socket* socket = nullptr;  // server: the listening socket; connection: the accepted one
    Worker listenThread;       // server
    std::list<std::unique_ptr<Worker>> clientThreads GUARDED_BY(mutex);  // server
    std::list<WebSocket*> clients GUARDED_BY(mutex);                     // server
    std::list<WebSocketSession*> sessions GUARDED_BY(mutex);             // server
    WebSocketSession* session = nullptr;  // connection: the one that admitted it
    int messageLimit = 0;                 // connection
    char* buffer = nullptr;               // connection
    int buffered = 0;                     // connection
    int openMessage = 0;                  // connection: the open message's opcode, else 0
    RecursiveMutex writeLock;  // connection: each write whole, and the fields marked with it

private:
    // ---- server only ----

    bool Listen(Socket* listener, bool tls, int port, const char* host, int clientLimit,
                int messageLimit);
    void ReapClientThreads();
    void Serve(Socket* accepted, int messageLimit, std::int64_t acceptedAtMs);
    // Connections whose thread a fault took away: their sessions hear of the close here, once
    // every connection thread is stopped.
    void CloseAbandoned();
    void WatchThread();
    std::int64_t Sweep();
    void KickWatch();
    bool TakeClientPlace(WebSocket* connection);
    void ReturnClientPlace(WebSocket* connection);
    void LeaveClientPlace(WebSocket* connection);
    void LogRefusal(int limit, const Socket* refused);
    // A copy of the session list: the sessions are asked without the lock.
    std::list<WebSocketSession*> SessionList();

    // What its connections may ask of it.
    class Link;
    std::unique_ptr<WebSocketServerLink> link;
    // The client limit of this Listen, and the connections counted against it and against the
    // handshake cap.
    int maxClients GUARDED_BY(mutex) = DEFAULT_CLIENT_LIMIT;
    int clientCount GUARDED_BY(mutex) = 0;
    int handshakeCount GUARDED_BY(mutex) = 0;
    LogThrottle refusals;
    std::atomic<int> sendTimeoutMs{SEND_TIMEOUT_MS};
    platform::StopSignal acceptPause;  // cut short by Close
    // The watch of deadlines and silent peers; woken by a change (watchKick, under the
    // condition's mutex) or by the next due time.
    Worker watchThread;
    platform::TimedCondition watch;
    bool watchKick = false;

    // ---- connection only ----

    bool SendPing();
    void WriteWantedPing() REQUIRES(writeLock);
    bool WriteCloseAnswer();
    bool HandleFrameResult(WebSocketServerLink& server, WebSocketFrameReader::Result result);
    int Outcome(int n, const char* tag);
    bool ReadRequestHead(WebSocketServerLink& server);
    bool OfferUpgrade(WebSocketServerLink& server, const std::string& target, std::string& chosen);
    bool RefuseUpgrade();

    HttpHeader request;
    std::vector<char> pending;  // frame bytes that came with the request head
    std::size_t pendingUsed = 0;
    std::unique_ptr<WebSocketFrameReader> reader;
    // The close answer (or a refusal) is written, nothing may follow; the upgrade is being
    // answered, frames sent meanwhile wait in `held` for the 101.
    bool closing GUARDED_BY(writeLock) = false;
    bool answering GUARDED_BY(writeLock) = false;
    std::vector<std::string> held GUARDED_BY(writeLock);
    // By the program's clock (ms): the deadline of the TLS handshake and the request head (0
    // none); after the upgrade, when the peer was last heard and when a ping was due (0 none).
    // The server's watch reads and clears them.
    std::atomic<std::int64_t> deadline{0};
    std::atomic<std::int64_t> heardAt{0};
    std::atomic<std::int64_t> pingAt{0};
    std::atomic<bool> pingWanted{false};  // a ping waits for the writer that holds writeLock
    // Guarded by the server's mutex (not this object's, so not marked): what the connection
    // counts against (LEAVING: the handshake cap, as HANDSHAKING).
    enum class Place { NONE, HANDSHAKING, CLIENT, LEAVING } place = Place::NONE;
    // A fault ended the thread that serves it (set on that thread as it recovers).
    std::atomic<bool> abandoned{false};
};

// The endpoint's configuration keys, read by the application when it starts the server.
struct WebSocketSettings {
    static constexpr TextSetting host{"websocket.server.host", "localhost"};
    // 0: a port the system chooses (the start-up logs it).
    static constexpr IntSetting port{"websocket.server.port", 27661, 0, 65535};
    static constexpr IntSetting clientLimit{"websocket.client.limit",
                                            WebSocket::DEFAULT_CLIENT_LIMIT, 1, 1024};
    // Below about a kilobyte no browser's upgrade request fits the buffer.
    static constexpr IntSetting messageLimit{"websocket.message.limit",
                                             WebSocket::DEFAULT_MESSAGE_LIMIT, 1024, 1 << 20};
};
