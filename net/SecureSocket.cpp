#include "net/SecureSocket.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <thread>

#include "core/Exception.h"
#include "core/Logger.h"
#include "platform/socket.h"

using namespace platform;

namespace {

constexpr const char* kFile = "SecureSocket";
constexpr int kKeepTimeout = -1;     // the socket's own receive time limit
constexpr int kRawSize = 17 * 1024;  // one full TLS record and its header fit

// --- socket layer -------------------------------------------------------------------------------

bool SetSendTimeout(SOCKET h, int ms) {
    std::uint32_t value = ms > 0 ? static_cast<std::uint32_t>(ms) : 0;
    return platform::setsockopt(h, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// Sends everything; false with the layer's error code on failure.
bool SendAll(SOCKET h, const char* data, std::size_t length, int& err) {
    while (length > 0) {
        int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
        int n = platform::send(h, data, chunk, 0);
        if (n <= 0) {
            err = n < 0 ? WSAGetLastError() : WSAECONNRESET;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

// --- helpers ------------------------------------------------------------------------------------

int Byte(const sockaddr_in& a, int i) {
    return reinterpret_cast<const unsigned char*>(&a.sin_addr)[i];
}
int Port(const sockaddr_in& a) { return ntohs(a.sin_port); }

bool IsAddressLiteral(const char* host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host);
    if (ip == nullptr) {
        ERR_clear_error();
        return false;
    }
    ASN1_OCTET_STRING_free(ip);
    return true;
}

// Client: the system's trust anchors (SSL_CERT_FILE / SSL_CERT_DIR when set); the host name is
// checked against the certificate per connection.
void ConfigureClient(SSL_CTX* context) {
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
}

// The local server speaks TLS 1.2 only.
void ConfigureServer(SSL_CTX* context) {
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
}

std::mutex hookMutex;
std::function<void()> restartHook;
std::atomic<bool> restartStarted{false};

// Time limit of the whole server handshake.
constexpr int kHandshakeTimeoutMs = 10000;
std::atomic<int> handshakeTimeoutMs{kHandshakeTimeoutMs};

}  // namespace

std::atomic<int> SecureSocket::sslAcceptFailures{0};

void SecureSocket::SetRestartHookForTest(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(hookMutex);
    restartHook = std::move(hook);
}

void SecureSocket::ResetAcceptFailuresForTest() {
    sslAcceptFailures = 0;
    restartStarted = false;
}

void SecureSocket::SetHandshakeTimeoutForTest(int ms) {
    handshakeTimeoutMs = ms > 0 ? ms : kHandshakeTimeoutMs;
}

void SecureSocket::Restart() {
    // Several connection threads can fail at once: only one of them restarts.
    if (restartStarted.exchange(true)) return;
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = restartHook;
    }
    if (hook)
        hook();
    else
        Exception::Restart(false);
}

SecureSocket::SecureSocket() = default;

SecureSocket::SecureSocket(SOCKET h, const sockaddr_in& accepted, X509* cert, EVP_PKEY* key)
    : Socket(h, accepted), certificate(cert), privateKey(key) {}

SecureSocket::SecureSocket(X509* cert, EVP_PKEY* key) : certificate(cert), privateKey(key) {}

SecureSocket::~SecureSocket() {
    // No close notice here: the handle may be closed already, and nothing is written from a
    // destructor. The base class closes a handle that is still held.
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
}

// --- TLS engine ---------------------------------------------------------------------------------

bool SecureSocket::MakeSession(const char*) {
    SSL* session = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    if (session == nullptr || in == nullptr || out == nullptr) {
        if (session != nullptr) SSL_free(session);
        if (in != nullptr) BIO_free(in);
        if (out != nullptr) BIO_free(out);
        return false;
    }
    SSL_set_bio(session, in, out);
    std::lock_guard<std::mutex> lock(tlsMutex);
    ssl = session;
    inBio = in;
    outBio = out;
    established = false;
    sendFailed = false;
    outbound.clear();
    peerGone = false;
    sawTlsRecord = false;
    firstCount = 0;
    raw.resize(kRawSize);
    return true;
}

// Marks the session ready for Read and Write, unless a close came during the handshake.
bool SecureSocket::Establish() {
    std::lock_guard<std::mutex> lock(tlsMutex);
    if (closing) return false;
    established = true;
    return true;
}

void SecureSocket::CloseQuietly() {
    if (handle.load() != 0) Socket::Close();
}

void SecureSocket::FreeSession() {
    std::lock_guard<std::mutex> lock(tlsMutex);
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    inBio = outBio = nullptr;
    established = false;
    outbound.clear();
}

// Under tlsMutex: moves what the engine produced into outbound.
void SecureSocket::CollectOutput() {
    char chunk[4096];
    while (BIO_ctrl_pending(outBio) > 0) {
        int n = BIO_read(outBio, chunk, sizeof chunk);
        if (n <= 0) break;
        outbound.append(chunk, static_cast<std::size_t>(n));
    }
}

// Sends outbound in the order it was produced. Not under tlsMutex.
bool SecureSocket::FlushOutput() {
    std::lock_guard<std::mutex> order(sendMutex);
    for (;;) {
        std::string chunk;
        {
            std::lock_guard<std::mutex> lock(tlsMutex);
            if (sendFailed) return false;
            chunk.swap(outbound);
        }
        if (chunk.empty()) return true;
        int err = 0;
        if (!SendAll(handle, chunk.data(), chunk.size(), err)) {
            std::lock_guard<std::mutex> lock(tlsMutex);
            sendFailed = true;
            ioError = err;
            return false;
        }
    }
}

int SecureSocket::RawReceive(char* buffer, int size, int timeoutMs) {
    SOCKET h = handle.load();
    int err = 0;
    int n = -1;
    int ready = timeoutMs >= 0 ? platform::WaitSocket(h, POLLIN, timeoutMs) : 1;
    if (ready == 0)
        err = WSAETIMEDOUT;
    else if (ready < 0)
        err = WSAGetLastError();
    else {
        n = platform::recv(h, buffer, size, 0);
        if (n < 0) err = WSAGetLastError();
    }
    if (n < 0) {
        std::lock_guard<std::mutex> lock(tlsMutex);
        ioError = err;
    }
    return n;
}

// One handshake attempt: runs the engine until it completes, fails, or (when limited) the deadline
// passes. Gives the engine's classification, with the end of the peer's stream reported as
// SSL_ERROR_SYSCALL whatever the engine made of it.
int SecureSocket::Drive(bool server, Clock::time_point deadline, bool limited) {
    for (;;) {
        if (peerGone) return SSL_ERROR_SYSCALL;
        int result = 0;
        int code = SSL_ERROR_NONE;
        unsigned long reason = 0;
        {
            std::lock_guard<std::mutex> lock(tlsMutex);
            ERR_clear_error();
            result = server ? SSL_accept(ssl) : SSL_connect(ssl);
            code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
            unsigned long first = ERR_peek_error();
            if (first != 0) {
                handshakeError = first;
                reason = ERR_GET_REASON(first);
            }
            CollectOutput();
        }
        bool sent = FlushOutput();
        if (code == SSL_ERROR_NONE) return sent ? SSL_ERROR_NONE : SSL_ERROR_SYSCALL;
        if (code == SSL_ERROR_SSL) {
            if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return SSL_ERROR_SYSCALL;
            return SSL_ERROR_SSL;
        }
        if (!sent) {
            peerGone = true;
            return SSL_ERROR_SYSCALL;
        }
        if (code != SSL_ERROR_WANT_READ) return code;

        int timeout = kKeepTimeout;
        if (limited) {
            auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                timedOut = true;
                return SSL_ERROR_WANT_READ;
            }
            timeout = static_cast<int>(left);
        }
        int n = RawReceive(raw.data(), static_cast<int>(raw.size()), timeout);
        if (n > 0) {
            for (int i = 0; i < n && firstCount < 3; ++i)
                firstBytes[firstCount++] = static_cast<unsigned char>(raw[i]);
            // Content type 22 (handshake) and major version 3: the peer speaks TLS.
            sawTlsRecord = firstCount >= 2 && firstBytes[0] == 0x16 && firstBytes[1] == 0x03;
            std::lock_guard<std::mutex> lock(tlsMutex);
            BIO_write(inBio, raw.data(), n);
            continue;
        }
        if (n == 0) {
            peerGone = true;
            return SSL_ERROR_SYSCALL;
        }
        int err;
        {
            std::lock_guard<std::mutex> lock(tlsMutex);
            err = ioError;
        }
        if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) {
            timedOut = true;
            return SSL_ERROR_WANT_READ;
        }
        peerGone = true;
        return SSL_ERROR_SYSCALL;
    }
}

// --- client -------------------------------------------------------------------------------------

bool SecureSocket::CreateContext(const SSL_METHOD* (*makeMethod)(), void (*configure)(SSL_CTX*),
                                 const char* tag) {
    if (method == nullptr) {
        method = makeMethod();
        if (method == nullptr) {
            sslError = static_cast<int>(ERR_get_error());
            ZAVO_LOG(LOG_ERROR, kFile, __LINE__, tag,
                     "SSLメソッドの準備(SSLv23_method)に失敗しました。(エラーコード:{%d})",
                     sslError.load());
            return false;
        }
    }
    if (context == nullptr) {
        ERR_clear_error();
        context = SSL_CTX_new(method);
        if (context == nullptr) {
            sslError = static_cast<int>(ERR_get_error());
            ZAVO_LOG(LOG_ERROR, kFile, __LINE__, tag,
                     "SSLコンテキストの作成(SSL_CTX_new)に失敗しました。(エラーコード:{%d})",
                     sslError.load());
            return false;
        }
        configure(context);
        ERR_clear_error();
    }
    return true;
}

bool SecureSocket::Open(const char* host, int port) {
    if (!CreateContext(TLS_method, ConfigureClient, "SecureSocket::Open")) return false;
    if (!Socket::Connect(host, port, kFile, "SecureSocket::Open")) return false;
    return StartClient(host, false);
}

bool SecureSocket::Open(Socket* connected, const char* host, int) {
    address = connected->GetAddress();
    peer = connected->GetPeer();
    handle = connected->Detach();
    if (!CreateContext(TLS_method, ConfigureClient, "SecureSocket::Open")) return false;
    return StartClient(host, true);
}

bool SecureSocket::StartClient(const char* host, bool tunnel) {
    const char* tag = "SecureSocket::Open";
    SOCKET h = handle.load();
    if (!MakeSession(tag)) {
        error = ioError;
        sslError = static_cast<int>(ERR_get_error());
        ZAVO_LOG(
            LOG_ERROR, kFile, __LINE__, tag,
            "SSLソケットの割り当て(SSL_set_fd)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
            static_cast<int>(h), sslError.load());
        CloseQuietly();
        return false;
    }
    SSL_set_connect_state(ssl);
    if (host != nullptr && IsAddressLiteral(host)) {
        // An address literal: checked against the certificate's IP entries, and no server name.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
    } else if (host != nullptr) {
        SSL_set_tlsext_host_name(ssl, host);
        SSL_set1_host(ssl, host);
    }
    handshakeError = 0;
    int code = Drive(false, Clock::time_point{}, false);
    if (code == SSL_ERROR_NONE && Establish()) return true;

    long verify = SSL_get_verify_result(ssl);
    {
        std::lock_guard<std::mutex> lock(tlsMutex);
        error = ioError;
    }
    sslError = static_cast<int>(handshakeError);
    ERR_error_string_n(handshakeError, errorText, sizeof errorText);
    if (verify != X509_V_OK) {
        std::size_t used = std::strlen(errorText);
        std::snprintf(errorText + used, sizeof errorText - used, " (%s)",
                      X509_verify_cert_error_string(verify));
    }
    ZAVO_LOG(tunnel ? LOG_ERROR : LOG_DEBUG, kFile, __LINE__, tag,
             "サーバーへのSSL接続(SSL_connect)に失敗しました。(ソケット:{%d} エラーコード:{%d} "
             "エラー文字列:{%s})",
             static_cast<int>(h), sslError.load(), errorText);
    FreeSession();
    CloseQuietly();
    ERR_clear_error();
    return false;
}

// --- server -------------------------------------------------------------------------------------

Socket* SecureSocket::Accept() {
    sockaddr_in from{};
    SOCKET listening = handle.load();
    SOCKET h = AcceptHandle(from);
    if (h == 0) {
        ZAVO_LOG(LOG_TRACE, kFile, __LINE__, "SecureSocket::Accept",
                 "ソケット接続の受理(accept)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
                 static_cast<int>(listening), error);
        return nullptr;
    }
    ZAVO_LOG(
        LOG_DEBUG, kFile, __LINE__, "SecureSocket::Accept",
        "ソケット接続を受理(accept)しました(ソケット:{%d} IPアドレス:{%d}.{%d}.{%d}.{%d}:{%d})",
        static_cast<int>(h), Byte(from, 0), Byte(from, 1), Byte(from, 2), Byte(from, 3),
        Port(from));
    auto* accepted = new (std::nothrow) SecureSocket(h, from, certificate, privateKey);
    if (accepted == nullptr) platform::closesocket(h);
    return accepted;
}

bool SecureSocket::HandShake() {
    const char* tag = "SecureSocket::HandShake";
    if (!CreateContext(TLS_server_method, ConfigureServer, tag)) return false;
    ERR_clear_error();
    if (SSL_CTX_use_certificate(context, certificate) != 1) {
        sslError = static_cast<int>(ERR_get_error());
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, tag,
                 "証明書の適用(SSL_CTX_use_certificate)に失敗しました。(エラーコード:{%d})",
                 sslError.load());
        ERR_clear_error();
        return false;
    }
    if (SSL_CTX_use_PrivateKey(context, privateKey) != 1) {
        sslError = static_cast<int>(ERR_get_error());
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, tag,
                 "サーバーキーの適用(SSL_CTX_use_PrivateKey)に失敗しました。(エラーコード:{%d})",
                 sslError.load());
        ERR_clear_error();
        return false;
    }

    SOCKET h = handle.load();
    if (!MakeSession(tag)) {
        error = ioError;
        sslError = static_cast<int>(ERR_get_error());
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, tag,
                 "SSL接続ソケットの割り当て(SSL_set_fd)に失敗しました。(ソケット:{%d} "
                 "エラーコード:{%d})",
                 static_cast<int>(h), sslError.load());
        CloseQuietly();
        return false;
    }
    SSL_set_accept_state(ssl);
    timedOut = false;
    handshakeError = 0;

    auto deadline = Clock::now() + std::chrono::milliseconds(handshakeTimeoutMs.load());
    int code = Drive(true, deadline, true);
    int left = 2;
    do {
        --left;
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE &&
            code != SSL_ERROR_SYSCALL)
            break;
        ZAVO_LOG(
            LOG_DEBUG, kFile, __LINE__, tag,
            "SSL接続の受理(accept)に失敗しました。(ソケット:{%d} エラーコード:{%d} 残試行数:{%d})",
            static_cast<int>(h), code, left);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        code = Drive(true, deadline, true);
    } while (left > 0);
    sslError = code;
    ERR_clear_error();

    if (code == SSL_ERROR_NONE && !Establish()) code = SSL_ERROR_SYSCALL;
    if (code == SSL_ERROR_NONE) {
        ZAVO_LOG(
            LOG_DEBUG, kFile, __LINE__, tag,
            "SSL接続を受理(SSL_accept)しました(ソケット:{%d} IPアドレス:{%d}.{%d}.{%d}.{%d}:{%d})",
            static_cast<int>(h), Byte(address, 0), Byte(address, 1), Byte(address, 2),
            Byte(address, 3), Port(address));
        sslAcceptFailures = 0;
        return true;
    }

    {
        std::lock_guard<std::mutex> lock(tlsMutex);
        error = timedOut ? WSAETIMEDOUT : ioError;
    }
    ZAVO_LOG(LOG_WARN, kFile, __LINE__, tag,
             "SSL接続の受理(accept)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
             static_cast<int>(h), code);
    FreeSession();
    CloseQuietly();

    // Only a TLS peer that broke off the handshake counts (for example a browser refusing the
    // certificate); closes, resets, time-outs and bytes that are not TLS do not.
    if (code == SSL_ERROR_SSL && sawTlsRecord && sslAcceptFailures.fetch_add(1) + 1 == 3) {
        // Within the allowance the fault restarts share: a scanner, or a client that speaks no
        // protocol version of ours, must not restart the program without end.
        if (Exception::TakeRestartAllowance()) {
            Restart();
        } else {
            ZAVO_LOG(LOG_WARN, kFile, __LINE__, tag,
                     "restart limit reached: no restart after repeated TLS handshake failures");
        }
    }
    return false;
}

// --- data ---------------------------------------------------------------------------------------

int SecureSocket::Read(char* buffer, int size) {
    SOCKET h = handle.load();
    if (size <= 0) return 0;
    for (;;) {
        int result = -1;
        int code = SSL_ERROR_SSL;
        unsigned long err = 0;
        bool produced = false;
        {
            std::lock_guard<std::mutex> lock(tlsMutex);
            if (!established || closing) {
                error = WSAENOTSOCK;
                sslError = 0;
                break;
            }
            ERR_clear_error();
            result = SSL_read(ssl, buffer, size);
            code = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
            if (result <= 0 && code != SSL_ERROR_WANT_READ) err = ERR_get_error();
            CollectOutput();
            produced = !outbound.empty();
        }
        if (produced) FlushOutput();
        if (result > 0) return result;
        if (code == SSL_ERROR_ZERO_RETURN) return 0;
        if (code == SSL_ERROR_WANT_READ) {
            int n = RawReceive(raw.data(), static_cast<int>(raw.size()), kKeepTimeout);
            std::lock_guard<std::mutex> lock(tlsMutex);
            if (n > 0) {
                if (inBio != nullptr) BIO_write(inBio, raw.data(), n);
                continue;
            }
            if (n == 0) {
                // The engine reports the end of the stream as 0 on its next read.
                if (inBio != nullptr) BIO_set_mem_eof_return(inBio, 0);
                continue;
            }
            error = ioError;
            sslError = 0;
            break;
        }
        std::lock_guard<std::mutex> lock(tlsMutex);
        error = ioError;
        sslError = static_cast<int>(err);
        break;
    }
    ERR_clear_error();
    ZAVO_LOG(LOG_TRACE, kFile, __LINE__, "SecureSocket::Read",
             "データ受信(SSL_read)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
             static_cast<int>(h), sslError.load());
    return -1;
}

int SecureSocket::Write(const char* data, int length) {
    SOCKET h = handle.load();
    if (length <= 0) return 0;
    int result = -1;
    {
        std::lock_guard<std::mutex> lock(tlsMutex);
        if (!established || closing || sendFailed) {
            if (!sendFailed)
                error = WSAENOTSOCK;
            else
                error = ioError;
            sslError = 0;
        } else {
            ERR_clear_error();
            result = SSL_write(ssl, data, length);
            if (result <= 0) {
                error = ioError;
                sslError = static_cast<int>(ERR_get_error());
                ERR_clear_error();
            }
            CollectOutput();
        }
    }
    if (result > 0) {
        if (FlushOutput()) return result;
        std::lock_guard<std::mutex> lock(tlsMutex);
        error = ioError;
        sslError = 0;
    }
    ZAVO_LOG(LOG_TRACE, kFile, __LINE__, "SecureSocket::Write",
             "データ送信(SSL_write)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
             static_cast<int>(h), sslError.load());
    return -1;
}

bool SecureSocket::Close() {
    SOCKET h = handle.load();
    if (h == 0) return true;
    bool notice = false;
    {
        std::lock_guard<std::mutex> lock(tlsMutex);
        if (!established) closing = true;
        if (established && !closing) {
            closing = true;
            ERR_clear_error();
            SSL_shutdown(ssl);
            ERR_clear_error();
            CollectOutput();
            notice = true;
        }
    }
    if (notice) {
        ZAVO_LOG(LOG_DEBUG, kFile, __LINE__, "SecureSocket::Close",
                 "SSL接続をクローズ(SSL_shutdown)しました。(ソケット:{%d})", static_cast<int>(h));
        // Best effort: a writer that holds the wire sends the notice with its own bytes; a peer
        // that reads nothing cannot hold the close up for long.
        std::unique_lock<std::mutex> order(sendMutex, std::try_to_lock);
        if (order.owns_lock()) {
            std::string chunk;
            {
                std::lock_guard<std::mutex> lock(tlsMutex);
                if (!sendFailed) chunk.swap(outbound);
            }
            if (!chunk.empty()) {
                SetSendTimeout(h, 1000);
                int err = 0;
                SendAll(h, chunk.data(), chunk.size(), err);
            }
        }
    }
    h = handle.exchange(0);
    if (h == 0) return true;
    if (platform::closesocket(h) == 0) {
        ZAVO_LOG(LOG_DEBUG, kFile, __LINE__, "SecureSocket::Close",
                 "接続をクローズ(closesocket)しました。(ソケット:{%d})", static_cast<int>(h));
        return true;
    }
    error = WSAGetLastError();
    ZAVO_LOG(LOG_TRACE, kFile, __LINE__, "SecureSocket::Close",
             "クローズ(closesocket)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
             static_cast<int>(h), error);
    return false;
}
