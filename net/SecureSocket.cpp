#include "net/SecureSocket.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/Exception.h"
#include "core/Format.h"
#include "core/Logger.h"
#include "platform/net/socket.h"

using namespace platform;

namespace {

constexpr const char* kFile = "SecureSocket";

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

// Copies text into a fixed text field, cut where the field ends (its last byte stays the NUL).
template <std::size_t N>
void CopyCut(char (&field)[N], std::string_view text) {
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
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

// The context a listener shares with its connections, or null when a step fails (each
// connection then sets up its own and logs the failing step).
SSL_CTX* MakeServerContext(X509* certificate, EVP_PKEY* privateKey) {
    const SSL_METHOD* method = TLS_server_method();
    SSL_CTX* context = method != nullptr ? SSL_CTX_new(method) : nullptr;
    if (context != nullptr) {
        ConfigureServer(context);
        // Every connection negotiates in full, as when each had a context of its own.
        SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(context, SSL_OP_NO_TICKET);
        if (SSL_CTX_use_certificate(context, certificate) != 1 ||
            SSL_CTX_use_PrivateKey(context, privateKey) != 1) {
            SSL_CTX_free(context);
            context = nullptr;
        }
    }
    ERR_clear_error();
    return context;
}

// Refusal lines of connections accepted by no listener of this class.
LogThrottle gRefusals;

std::mutex hookMutex;
std::function<void()> restartHook;
std::atomic<bool> restartStarted{false};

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

struct SecureSocket::Listener {
    std::once_flag made;
    SSL_CTX* context = nullptr;
    LogThrottle refusals;
    Limits limits;
    ~Listener() {
        if (context != nullptr) SSL_CTX_free(context);
    }
};

SecureSocket::SecureSocket(X509* cert, EVP_PKEY* key) : SecureSocket(cert, key, Limits{}) {}

SecureSocket::SecureSocket(X509* cert, EVP_PKEY* key, const Limits& limits)
    : certificate(cert), privateKey(key), listener(std::make_shared<Listener>()) {
    listener->limits = limits;
}

SecureSocket::~SecureSocket() {
    // No close notice here: the handle may be closed already, and nothing is written from a
    // destructor. The base class closes a handle that is still held.
    if (ssl != nullptr) SSL_free(ssl);
    if (context != nullptr) SSL_CTX_free(context);
}
// --- client -------------------------------------------------------------------------------------

bool SecureSocket::CreateContext(const SSL_METHOD* (*makeMethod)(), void (*configure)(SSL_CTX*),
                                 const char* tag) {
    if (method == nullptr) {
        method = makeMethod();
        if (method == nullptr) {
            sslError = static_cast<int>(ERR_get_error());
            ZAVO_LOG(LOG_ERROR, tag,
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
            ZAVO_LOG(LOG_ERROR, tag,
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
    SetDeadline(connected->Deadline());
    SetCut(connected->Cut());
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
            LOG_ERROR, tag,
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
    int code = Drive(false, deadline.load() > 0 ? deadline.load() : -1);
    if (code == SSL_ERROR_NONE && Establish()) return true;

    long verify = SSL_get_verify_result(ssl);
    {
        MutexLock lock(tlsMutex);
        error = ioError;
    }
    sslError = static_cast<int>(handshakeError);
    ERR_error_string_n(handshakeError, errorText, sizeof errorText);
    if (verify != X509_V_OK)
        CopyCut(errorText, zavo_format::Format("{%s} ({%s})", errorText,
                                               X509_verify_cert_error_string(verify)));
    ZAVO_LOG(tunnel ? LOG_ERROR : LOG_DEBUG, tag,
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
        ZAVO_LOG(LOG_TRACE, "SecureSocket::Accept",
                 "ソケット接続の受理(accept)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
                 static_cast<int>(listening), error.load());
        return nullptr;
    }
    ZAVO_LOG(LOG_DEBUG, "SecureSocket::Accept",
             "ソケット接続を受理(accept)しました(ソケット:{%d} IPアドレス:{%s}:{%d})",
             static_cast<int>(h), DottedAddress(from), Port(from));
    auto* accepted = new (std::nothrow) SecureSocket(h, from, certificate, privateKey);
    if (accepted == nullptr) {
        platform::closesocket(h);
        return nullptr;
    }
    if (listener) {
        std::call_once(listener->made,
                       [this] { listener->context = MakeServerContext(certificate, privateKey); });
        accepted->listener = listener;
    }
    return accepted;
}

// The method and context of the server handshake, with the certificate and key: the listener's
// shared context when it has one, else a context of this connection's own.
bool SecureSocket::UseServerContext(const char* tag) {
    if (context == nullptr && listener && listener->context != nullptr) {
        method = TLS_server_method();
        SSL_CTX_up_ref(listener->context);
        context = listener->context;
        return true;
    }
    if (!CreateContext(TLS_server_method, ConfigureServer, tag)) return false;
    ERR_clear_error();
    if (SSL_CTX_use_certificate(context, certificate) != 1) {
        sslError = static_cast<int>(ERR_get_error());
        ZAVO_LOG(LOG_ERROR, tag,
                 "証明書の適用(SSL_CTX_use_certificate)に失敗しました。(エラーコード:{%d})",
                 sslError.load());
        ERR_clear_error();
        return false;
    }
    if (SSL_CTX_use_PrivateKey(context, privateKey) != 1) {
        sslError = static_cast<int>(ERR_get_error());
        ZAVO_LOG(LOG_ERROR, tag,
                 "サーバーキーの適用(SSL_CTX_use_PrivateKey)に失敗しました。(エラーコード:{%d})",
                 sslError.load());
        ERR_clear_error();
        return false;
    }
    return true;
}

bool SecureSocket::HandShake() {
    const char* tag = "SecureSocket::HandShake";
    if (!UseServerContext(tag)) return false;

    SOCKET h = handle.load();
    if (!MakeSession(tag)) {
        error = ioError;
        sslError = static_cast<int>(ERR_get_error());
        ZAVO_LOG(LOG_ERROR, tag,
                 "SSL接続ソケットの割り当て(SSL_set_fd)に失敗しました。(ソケット:{%d} "
                 "エラーコード:{%d})",
                 static_cast<int>(h), sslError.load());
        CloseQuietly();
        return false;
    }
    SSL_set_accept_state(ssl);
    timedOut = false;
    handshakeError = 0;

    // A connection accepted by no listener of this class has the default limit.
    const Limits limits = listener ? listener->limits : Limits{};
    const std::int64_t deadline = platform::SteadyNowMs() + limits.handshakeMs;
    int code = Drive(true, deadline);
    int left = 2;
    do {
        --left;
        if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE &&
            code != SSL_ERROR_SYSCALL)
            break;
        ZAVO_LOG(
            LOG_DEBUG, tag,
            "SSL接続の受理(accept)に失敗しました。(ソケット:{%d} エラーコード:{%d} 残試行数:{%d})",
            static_cast<int>(h), code, left);
        closed.WaitFor(100);
        code = Drive(true, deadline);
    } while (left > 0);
    sslError = code;
    ERR_clear_error();

    if (code == SSL_ERROR_NONE && !Establish()) code = SSL_ERROR_SYSCALL;
    if (code == SSL_ERROR_NONE) {
        ZAVO_LOG(LOG_DEBUG, tag,
                 "SSL接続を受理(SSL_accept)しました(ソケット:{%d} IPアドレス:{%s}:{%d})",
                 static_cast<int>(h), DottedAddress(address), Port(address));
        sslAcceptFailures = 0;
        return true;
    }

    {
        MutexLock lock(tlsMutex);
        error = timedOut ? WSAETIMEDOUT : ioError;
    }
    // A flood of failing peers writes a line a second.
    int omitted = 0;
    if ((listener ? listener->refusals : gRefusals).Pass(omitted)) {
        if (omitted == 0)
            ZAVO_LOG(LOG_WARN, tag,
                     "SSL接続の受理(accept)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
                     static_cast<int>(h), code);
        else
            ZAVO_LOG(LOG_WARN, tag,
                     "SSL接続の受理(accept)に失敗しました。(ソケット:{%d} エラーコード:{%d})"
                     "(同様の{%d}件を省略しました)",
                     static_cast<int>(h), code, omitted);
    }
    FreeSession();
    CloseQuietly();

    // Only a TLS peer that broke off the handshake counts (for example a browser refusing the
    // certificate); closes, resets, time-outs and bytes that are not TLS do not.
    if (code == SSL_ERROR_SSL && sawTlsRecord && sslAcceptFailures.fetch_add(1) + 1 == 3) {
        // Within the allowance the fault restarts share: a scanner, or a client that speaks no
        // protocol version of ours, must not restart the program without end.
        switch (Exception::TakeRestartAllowance()) {
        case Exception::RestartAllowance::kGranted: Restart(); break;
        case Exception::RestartAllowance::kLimitReached:
            ZAVO_LOG(LOG_WARN, tag,
                     "TLSハンドシェイクの失敗が続きましたが、再起動の上限に達したため再起動しま"
                     "せん。");
            break;
        case Exception::RestartAllowance::kUncounted:
            ZAVO_LOG(LOG_WARN, tag,
                     "TLSハンドシェイクの失敗が続きましたが、再起動の回数を記録できないため再起動"
                     "しません。");
            break;
        case Exception::RestartAllowance::kUnderWay:
            // The process ends already, by a restart or by the end of the session.
            ZAVO_LOG(LOG_INFO, tag,
                     "TLSハンドシェイクの失敗が続きましたが、終了処理中のため再起動しません。");
            break;
        }
    }
    return false;
}
