#pragma once

#include <atomic>
#include <condition_variable>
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
#include "net/HttpHeader.h"
#include "net/WebSocketFrameReader.h"

class Socket;
class WebSocketServerLink;
class WebSocketSession;

// The local WebSocket endpoint. One class in two roles: the server (listening socket, listen
// thread, connection threads, client and session lists, dispatch to the sessions) and the
// connection object of each accepted socket (handshake, frames, Read/Write, Close).
class WebSocket {
public:
    static constexpr int DEFAULT_MESSAGE_LIMIT = 2048;
    static constexpr int DEFAULT_CLIENT_LIMIT = 2;
    // Time the peer has, after the TLS handshake, to complete its request head.
    static constexpr int REQUEST_TIMEOUT_MS = 10000;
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

    // Header of an unmasked frame for `length` bytes with FIN and opcode taken from `flags`
    // (bits 7 and 0); returns its size (2, 4 or 10).
    static int EncodeFrameHeader(unsigned flags, uint64_t length, unsigned char out[10]);
    // Base64(SHA-1(key + the protocol GUID)).
    std::string AcceptValue(const std::string& key);

    // Server: the bound address of the listening socket (port in host order), 0 when none.
    int ListeningPort() const;
    // Server: number of connection threads not yet released (ended ones are released on the
    // next accept and by Close).
    std::size_t ThreadCountForTest();

    // Server: time a connection has after its TLS handshake to send its whole request head
    // (REQUEST_TIMEOUT_MS); 0 restores it.
    void SetRequestTimeoutForTest(int ms);

    std::mutex mutex;
    std::atomic<bool> secure{false};
    std::atomic<bool> running{false};
    std::atomic<int> lastError{0};
    Socket* socket = nullptr;
    std::thread* listenThread = nullptr;
    struct ThreadEntry {
        std::thread* thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<ThreadEntry> clientThreads;
    std::list<WebSocket*> clients;
    std::list<WebSocketSession*> sessions;
    WebSocketSession* session = nullptr;
    int messageLimit = 0;
    char* buffer = nullptr;
    int buffered = 0;
    int openMessage = 0;
    std::recursive_mutex writeLock;

private:
    bool Listen(Socket* listener, bool tls, int port, const char* host, int clientLimit,
                int messageLimit);
    void ReapClientThreads();
    void WatchThread();
    bool WriteCloseAnswer();
    bool HandleFrameResult(WebSocketServerLink& server, WebSocketFrameReader::Result result);
    int Outcome(int n, const char* tag);
    bool ReadRequestHead(WebSocketServerLink& server);
    bool OfferUpgrade(WebSocketServerLink& server, const std::string& target, std::string& chosen);
    bool RefuseUpgrade();

    // Server: what its connections may ask of it.
    class Link;
    std::unique_ptr<WebSocketServerLink> link;

    // Connection state beyond the wire-level members above.
    HttpHeader request;
    std::vector<char> pending;  // frame bytes that came with the request head
    std::size_t pendingUsed = 0;
    std::unique_ptr<WebSocketFrameReader> reader;
    bool closing = false;                // close answer written (guarded by writeLock)
    std::atomic<long long> deadline{0};  // steady-clock ms by which the head must be in; 0 none

    // Server: connections counted against the client limit, from accept until unlisted
    // (guarded by mutex).
    int openConnections = 0;

    std::atomic<int> requestTimeoutMs{REQUEST_TIMEOUT_MS};

    // Server: watchdog for request deadlines.
    std::thread* watchThread = nullptr;
    std::mutex watchMutex;
    std::condition_variable watchSignal;
};

// The endpoint's configuration keys, read by the application when it starts the server.
struct WebSocketSettings {
    static constexpr TextSetting host{"websocket.server.host", "localhost"};
    static constexpr IntSetting port{"websocket.server.port", 27661, 1, 65535};
    static constexpr IntSetting clientLimit{"websocket.client.limit",
                                            WebSocket::DEFAULT_CLIENT_LIMIT, 1, 1024};
    // Below about a kilobyte no browser's upgrade request fits the buffer.
    static constexpr IntSetting messageLimit{"websocket.message.limit",
                                             WebSocket::DEFAULT_MESSAGE_LIMIT, 1024, 1 << 20};
};
