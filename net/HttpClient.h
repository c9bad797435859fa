#pragma once
// One request and its response per fresh connection, in the text form that HTTP/1.0 and SIP/2.0
// share; directly or through an HTTP proxy, with a CONNECT tunnel for TLS through a proxy.
// One client is used by one thread at a time.
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/HttpHeader.h"
#include "net/Socket.h"

class ConnectionCut;

class HttpClient {
public:
    std::string proxyHost;
    int proxyPort = 0;  // below 1: direct connection
    std::string version;
    std::atomic<int> lastError{0};
    Socket* socket = nullptr;  // owned
    int bufferSize = 4096;
    char* buffer = nullptr;  // bufferSize + 1 bytes
    int buffered = 0;
    HttpHeader request;   // fields written with every request, in name order
    HttpHeader response;  // head of the last response

    // limits: those of every connection the client makes.
    explicit HttpClient(const char* version, const Socket::Limits& limits = {});
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    virtual ~HttpClient();

    virtual bool Open(const char* host, int port, bool secure);
    virtual void Close();
    virtual bool WriteRequest(const char* method, const char* target);
    virtual int Write(const char* data, int length);
    virtual int ReadResponse();
    virtual int Read(char* data, int length);
    virtual int Request(const char* url, const char* method, const char* body, int bodyLength);

    // "host:port", "host" (port 8080) or null (no proxy). Always true.
    bool SetProxy(const char* proxy);

    // One deadline for a whole exchange, on the steady clock (0: none): the connect (to the
    // proxy, the tunnel and the TLS handshake included), the request and every read of the
    // answer wait only for what is left of it, so a peer that trickles cannot stretch it. It
    // applies to the connection open now and to those Open makes later; it may be moved.
    void SetDeadline(std::int64_t steadyMs);
    // Connections made from now on are registered with cut, so that another thread can end the
    // exchange at once; a cut exchange fails (it never looks like the end of the answer).
    void SetCut(ConnectionCut* cut) { this->cut = cut; }
    // The last ReadResponse found the empty line that ends a head (not only the peer's close).
    bool HeadComplete() const { return headComplete; }

    // The address without user information ("user:pass@" before the host), for log lines.
    static std::string WithoutUserInfo(std::string_view url);

    // The request text for a method, an optional target and the fields, in name order. False when a
    // part holds a byte that would change the message (CR, LF or NUL anywhere; a space or nothing
    // in the method; a space in the target; a colon in a name); `bad` then names the part.
    static bool BuildRequest(const char* method, const char* target, const std::string& version,
                             HttpHeader& fields, std::string& text, std::string& bad);

private:
    // The end of the stream is no proof of a whole body (the peer may have gone, a TLS close
    // notice may be missing): a body that ends before its Content-Length is a failed read.
    // -1: not known.
    long long bodyLeft = -1;
    bool headComplete = false;
    std::int64_t deadline = 0;
    ConnectionCut* cut = nullptr;
    Socket::Limits limits;
};

// A GET as the program's own fetches make it (the server configuration, a new program version):
// HTTP/1.0, through proxy ("host:port") when it is not null, cut by cut, the exchange within
// limitMs from now (the client's deadline, which the body's reads may move). The body follows by
// client.Read.
struct HttpGet {
    HttpGet(const std::string& url, const std::string* proxy, ConnectionCut* cut,
            std::int64_t limitMs);
    const std::string shown;  // the address without user information, for log lines
    HttpClient client{"HTTP/1.0"};
    const int status;  // as HttpClient::Request gives it
};
