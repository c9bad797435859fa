#pragma once
// A stream socket with TLS on top: the client of HTTPS requests (directly or through a proxy
// tunnel) and the accepted connections of the local TLS server.
//
// OpenSSL never touches the descriptor: it works on two memory buffers, and this class moves the
// bytes with the socket layer's own receive and send. One connection may be read by one thread
// while another writes and a third closes it: every call into the TLS session runs under
// tlsMutex, which is never held while waiting for the network, and a close from any thread ends
// a blocked read or write through the socket layer.
#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/Socket.h"
#include "platform/system/clock.h"
#include "platform/thread_annotations.h"

class SecureSocket : public Socket {
public:
    // What the listening socket of the TLS server gives the connections it accepts.
    struct Limits {
        // The time limit of the whole server handshake.
        int handshakeMs = 10000;
    };

    const SSL_METHOD* method = nullptr;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    X509* certificate = nullptr;     // borrowed
    EVP_PKEY* privateKey = nullptr;  // borrowed
    std::atomic<int> sslError{0};
    char errorText[1024] = {};

    // A client.
    SecureSocket();
    // An accepted connection carrying the listener's certificate and key.
    SecureSocket(platform::SOCKET handle, const sockaddr_in& accepted, X509* certificate,
                 EVP_PKEY* privateKey);
    // The listening socket of the TLS server, with the default limits or with these.
    SecureSocket(X509* certificate, EVP_PKEY* privateKey);
    SecureSocket(X509* certificate, EVP_PKEY* privateKey, const Limits& limits);
    SecureSocket(const SecureSocket&) = delete;
    SecureSocket& operator=(const SecureSocket&) = delete;
    // Frees the session only: it never writes to the network.
    ~SecureSocket() override;

    bool Close() override;
    bool Open(const char* host, int port) override;
    Socket* Accept() override;
    bool HandShake() override;
    int Read(char* buffer, int size) override;
    int Write(const char* data, int length) override;
    // TLS client over an open plain connection (a proxy tunnel): takes over its handle.
    virtual bool Open(Socket* connected, const char* host, int port);

    // Failed server handshakes since the last successful one, in the whole process. Only
    // handshakes that fail with a TLS protocol error after the peer sent a TLS handshake record
    // count; the third restarts the program.
    static std::atomic<int> sslAcceptFailures;

    // Replaces what the third counted failure calls (tests); null restores the program restart.
    static void SetRestartHookForTest(std::function<void()> hook);
    // Counter to 0 and the one restart allowed again (tests).
    static void ResetAcceptFailuresForTest();

private:
    // What a listener shares with the connections it accepts: one server context with the
    // certificate and key, made at the first accept, the throttle of the refusal line, and the
    // limits.
    struct Listener;

    bool MakeSession(const char* tag);
    // The method and, on first use, the context with the settings `configure` gives it.
    bool CreateContext(const SSL_METHOD* (*makeMethod)(), void (*configure)(SSL_CTX*),
                       const char* tag);
    bool StartClient(const char* host, bool tunnel);
    // deadlineMs < 0: no limit but the socket's own.
    int Drive(bool server, std::int64_t deadlineMs);
    bool UseServerContext(const char* tag);
    void CollectOutput() REQUIRES(tlsMutex);
    bool FlushOutput();
    void FreeSession();
    bool Establish();
    void CloseQuietly();
    int RawReceive(char* buffer, int size, int timeoutMs);
    void Restart();

    Mutex tlsMutex;        // every SSL_* call another thread may overlap, and the fields marked
    std::mutex sendMutex;  // keeps the encrypted bytes in order on the wire
    std::string outbound GUARDED_BY(tlsMutex);  // encrypted bytes not yet handed to the socket
    BIO* inBio = nullptr;                       // owned by ssl once attached
    BIO* outBio = nullptr;
    bool established GUARDED_BY(tlsMutex) = false;  // the handshake succeeded
    bool closing GUARDED_BY(tlsMutex) = false;  // closed, or closing; no TLS call after the notice
    bool sendFailed GUARDED_BY(tlsMutex) = false;
    bool peerGone = false;      // the peer closed or reset during the handshake
    bool sawTlsRecord = false;  // the peer's first bytes were a TLS handshake record header
    unsigned char firstBytes[3] = {};
    int firstCount = 0;
    bool timedOut = false;               // the last handshake ran out of time
    unsigned long handshakeError = 0;    // first queued library error of the last handshake step
    int ioError = 0;                     // last socket-layer error seen by a receive or send
    std::vector<char> raw;               // receive buffer, used by the reading thread only
    std::shared_ptr<Listener> listener;  // listener: made at the first accept; connection: its own
    platform::StopSignal closed;         // cuts the pause between handshake attempts short
};
