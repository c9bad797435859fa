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

class Socket;
class WebSocketSession;

// Flags of a received text piece.
constexpr unsigned FRAME_FIRST = 0x0001;  // first piece of a message
constexpr unsigned FRAME_FIN = 0x0080;    // last piece of a message
constexpr unsigned FRAME_TEXT = 0x1000;   // every piece

// Reads the frame stream of one connection: bytes in, results out, no socket inside.
// The caller writes at most Wanted() bytes to Next(), reports them with Advance(), then calls
// Take() until it returns NEED_MORE. The reader never wants a byte beyond the current frame,
// so nothing of the next frame is ever taken from the socket.
class WebSocketFrameReader {
public:
    enum Result {
        NEED_MORE,  // feed more bytes
        HEADER,     // a frame header is complete: Frame()
        TEXT,       // a text piece is ready: Piece(), PieceLength(), Flags()
        CONTROL,    // a control frame's payload has been read: Frame(), ControlData()
    };
    enum Action {
        DELIVER,              // text, or a continuation of the open message
        DISCARD_INVALID,      // binary, reserved, or a continuation with no open message
        DISCARD_INTERLEAVED,  // a text frame while a message is open
        CONTROL_FRAME,        // opcodes 8 to 15
    };
    struct Header {
        unsigned fin = 0, rsv1 = 0, rsv2 = 0, rsv3 = 0, opcode = 0, mask = 0;
        unsigned lengthCode = 0;  // 0-125, 126 or 127 as sent
        long long length = 0;     // payload length as sent; a negative 64-bit value counts as 0
        unsigned char key[4] = {0, 0, 0, 0};
        Action action = DISCARD_INVALID;
    };

    // `buffer` has room for `limit` + 1 bytes; pieces are put at its start.
    WebSocketFrameReader(char* buffer, int limit);

    char* Next();
    int Wanted() const;
    void Advance(int count);
    Result Take();

    const Header& Frame() const { return frame; }
    const char* Piece() const { return buffer; }
    int PieceLength() const { return pieceLength; }
    unsigned Flags() const { return pieceFlags; }
    // Bytes of the current frame's payload received so far.
    long long Received() const { return static_cast<long long>(offset); }
    // Payload of the last control frame when it was short enough to echo (at most 125 bytes).
    const char* ControlData() const { return control; }
    int ControlLength() const { return controlLength; }
    int OpenMessage() const { return openMessage; }

private:
    enum State { HEAD, BODY, END };
    void ParseHeader();
    void BeginPiece();

    char* buffer;
    int limit;
    State state = HEAD;
    unsigned char head[14] = {};
    int headHave = 0;
    int headNeed = 2;
    Header frame;
    uint64_t remaining = 0;
    uint64_t offset = 0;
    int pieceNeed = 0;
    int pieceHave = 0;
    int pieceLength = 0;
    unsigned flags = 0;
    unsigned pieceFlags = 0;
    int openMessage = 0;
    char control[125] = {};
    int controlLength = 0;
};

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
    bool HandleFrameResult(WebSocket* server, WebSocketFrameReader::Result result);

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
