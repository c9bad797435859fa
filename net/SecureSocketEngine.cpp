/*
 * SecureSocket's handshake, data and close calls run OpenSSL over memory BIOs. Each step calls
 * into the session under tlsMutex and moves what the engine produced into outbound with
 * CollectOutput. FlushOutput then sends outbound outside that lock, under sendMutex, so a thread
 * waiting on the network never blocks other TLS calls. Received bytes come from RawReceive,
 * bounded by the connection deadline, and go into inBio before the step is retried. MakeSession
 * must run before Drive, and Establish before Read or Write will work. Close sets closing, queues
 * the close notice and then closes the handle.
 */
#include "net/SecureSocket.h"

#include <openssl/err.h>

#include <algorithm>

#include "core/Logger.h"
#include "net/ConnectionCut.h"
#include "platform/net/socket.h"

// The TLS engine of a secure socket: OpenSSL works on two memory buffers, and the bytes move
// through the socket layer's own receive and send; and the data calls on top of it.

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
        // Each send is capped at 0x40000000 bytes so the size_t length fits send's int count. For
        // example, 3 GiB goes out in at least three calls.
        int chunk = length > 0x40000000 ? 0x40000000 : static_cast<int>(length);
        int n = platform::send(h, data, chunk, 0);
        if (n <= 0) {
            // A send that returns 0 has no error code of its own, so it is reported as a reset.
            err = n < 0 ? WSAGetLastError() : WSAECONNRESET;
            return false;
        }
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// --- TLS engine ---------------------------------------------------------------------------------

bool SecureSocket::MakeSession(const char*) {
    SSL* session = SSL_new(context);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    // Whatever was made before the failure is freed here. After SSL_set_bio the session owns both
    // BIOs, so FreeSession's SSL_free releases them too.
    if (session == nullptr || in == nullptr || out == nullptr) {
        if (session != nullptr) SSL_free(session);
        if (in != nullptr) BIO_free(in);
        if (out != nullptr) BIO_free(out);
        return false;
    }
    SSL_set_bio(session, in, out);
    // The fields are set under tlsMutex so another thread never sees half a session. raw is sized
    // here because Drive and Read receive into it.
    MutexLock lock(tlsMutex);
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
    MutexLock lock(tlsMutex);
    // Close sets closing before the handshake is established. A handshake that ends after that
    // close therefore never lets Read or Write run.
    if (closing) return false;
    established = true;
    return true;
}

void SecureSocket::CloseQuietly() {
    // Closes the handle without the TLS close notice, and only if a handle is still held.
    if (handle.load() != 0) Socket::Close();
}

void SecureSocket::FreeSession() {
    MutexLock lock(tlsMutex);
    if (ssl != nullptr) SSL_free(ssl);
    ssl = nullptr;
    inBio = outBio = nullptr;
    established = false;
    outbound.clear();
}

// Under tlsMutex: moves what the engine produced into outbound.
void SecureSocket::CollectOutput() {
    char chunk[4096];
    // Drains the out BIO in 4096-byte pieces. For example, 10000 pending bytes take reads of 4096,
    // 4096 and 1808.
    while (BIO_ctrl_pending(outBio) > 0) {
        int n = BIO_read(outBio, chunk, sizeof chunk);
        if (n <= 0) break;
        outbound.append(chunk, static_cast<std::size_t>(n));
    }
}

// Sends outbound in the order it was produced. Not under tlsMutex.
bool SecureSocket::FlushOutput() {
    // sendMutex is held for the whole flush so two threads' bytes never interleave. The loop
    // repeats because another thread may append to outbound while this one sends. Once sendFailed
    // is set, every later flush fails at once.
    std::lock_guard<std::mutex> order(sendMutex);
    for (;;) {
        std::string chunk;
        {
            MutexLock lock(tlsMutex);
            if (sendFailed) return false;
            // Swapping outbound out under the lock lets new output be appended while this chunk is
            // sent without the lock.
            chunk.swap(outbound);
        }
        if (chunk.empty()) return true;
        int err = 0;
        if (!SendAll(handle, chunk.data(), chunk.size(), err)) {
            MutexLock lock(tlsMutex);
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
    // The connection's deadline bounds every wait, the handshake's too.
    const int left = DeadlineLeftMs();
    // The wait is clamped to the deadline. A 5000 ms wait with the deadline 1200 ms away waits
    // 1200, and so does -1. A passed deadline gives 0, which counts as a timeout without any recv.
    if (left >= 0 && (timeoutMs < 0 || left < timeoutMs)) timeoutMs = left;
    // A negative timeout skips the poll, and recv then blocks under the socket's own receive
    // limit.
    int ready = timeoutMs > 0 ? platform::WaitSocket(h, POLLIN, timeoutMs) : timeoutMs < 0 ? 1 : 0;
    if (ready == 0)
        err = WSAETIMEDOUT;
    else if (ready < 0)
        err = WSAGetLastError();
    else {
        n = platform::recv(h, buffer, size, 0);
        if (n < 0) err = WSAGetLastError();
        // The owner's cut is no end of stream.
        if (n == 0 && connectionCut != nullptr && connectionCut->IsCut()) {
            n = -1;
            err = WSAEINTR;
        }
    }
    // Failures store the error under tlsMutex so Drive, Read and Write can read it as ioError.
    if (n < 0) {
        MutexLock lock(tlsMutex);
        ioError = err;
    }
    return n;
}

// One handshake attempt: runs the engine until it completes, fails, or (when limited) the deadline
// passes. Gives the engine's classification, with the end of the peer's stream reported as
// SSL_ERROR_SYSCALL whatever the engine made of it.
int SecureSocket::Drive(bool server, std::int64_t deadlineMs) {
    for (;;) {
        // Once the peer is gone, later attempts return at once without calling the engine.
        if (peerGone) return SSL_ERROR_SYSCALL;
        int result = 0;
        int code = SSL_ERROR_NONE;
        unsigned long reason = 0;
        {
            MutexLock lock(tlsMutex);
            // The thread's error queue is cleared so ERR_peek_error sees only this step's errors.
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
        // The flush also runs when the step failed, so any bytes the engine produced still go out
        // before the return.
        bool sent = FlushOutput();
        // A handshake that completes but whose last bytes could not be sent counts as a broken
        // connection.
        if (code == SSL_ERROR_NONE) return sent ? SSL_ERROR_NONE : SSL_ERROR_SYSCALL;
        if (code == SSL_ERROR_SSL) {
            // The engine's unexpected-EOF error is reported as the peer's end, so it is not
            // classed as a protocol failure.
            if (reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) return SSL_ERROR_SYSCALL;
            return SSL_ERROR_SSL;
        }
        if (!sent) {
            peerGone = true;
            return SSL_ERROR_SYSCALL;
        }
        if (code != SSL_ERROR_WANT_READ) return code;

        int timeout = kKeepTimeout;
        // Example: a deadline 300 ms ahead gives a 300 ms receive limit. A passed deadline ends
        // the attempt with timedOut set.
        if (deadlineMs >= 0) {
            const std::int64_t left = deadlineMs - platform::SteadyNowMs();
            if (left <= 0) {
                timedOut = true;
                return SSL_ERROR_WANT_READ;
            }
            timeout = static_cast<int>(std::min<std::int64_t>(left, INT32_MAX));
        }
        int n = RawReceive(raw.data(), static_cast<int>(raw.size()), timeout);
        if (n > 0) {
            // The first three bytes of the stream are kept across receives. A header split as 0x16
            // in one read and 0x03 in the next is still recognised.
            for (int i = 0; i < n && firstCount < 3; ++i)
                firstBytes[firstCount++] = static_cast<unsigned char>(raw[i]);
            // Content type 22 (handshake) and major version 3: the peer speaks TLS.
            sawTlsRecord = firstCount >= 2 && firstBytes[0] == 0x16 && firstBytes[1] == 0x03;
            MutexLock lock(tlsMutex);
            BIO_write(inBio, raw.data(), n);
            continue;
        }
        if (n == 0) {
            peerGone = true;
            return SSL_ERROR_SYSCALL;
        }
        int err;
        {
            MutexLock lock(tlsMutex);
            err = ioError;
        }
        // Timeouts and would-block end the attempt as out of time. Any other socket error counts
        // as the peer gone.
        if (err == WSAETIMEDOUT || err == WSAEWOULDBLOCK) {
            timedOut = true;
            return SSL_ERROR_WANT_READ;
        }
        peerGone = true;
        return SSL_ERROR_SYSCALL;
    }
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
            MutexLock lock(tlsMutex);
            // Before the handshake or after a close, Read fails with WSAENOTSOCK and sslError 0.
            if (!established || closing) {
                error = WSAENOTSOCK;
                sslError = 0;
                break;
            }
            ERR_clear_error();
            result = SSL_read(ssl, buffer, size);
            code = result > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl, result);
            // WANT_READ leaves err at 0. Any other failure takes the first queued library error as
            // sslError.
            if (result <= 0 && code != SSL_ERROR_WANT_READ) err = ERR_get_error();
            CollectOutput();
            // SSL_read may produce bytes the engine must send while reading. They are flushed
            // after the lock is released.
            produced = !outbound.empty();
        }
        if (produced) FlushOutput();
        if (result > 0) return result;
        if (code == SSL_ERROR_ZERO_RETURN) return 0;
        if (code == SSL_ERROR_WANT_READ) {
            // No lock is held during this wait, so Write and Close can proceed while a reader
            // blocks.
            int n = RawReceive(raw.data(), static_cast<int>(raw.size()), kKeepTimeout);
            MutexLock lock(tlsMutex);
            if (n > 0) {
                // Checked because FreeSession may have cleared the BIO while this thread waited.
                if (inBio != nullptr) BIO_write(inBio, raw.data(), n);
                continue;
            }
            if (n == 0) {
                // The engine reports the end of the stream as 0 on its next read.
                if (inBio != nullptr) BIO_set_mem_eof_return(inBio, 0);
                continue;
            }
            // A receive failure keeps sslError 0, which tells it apart from a TLS failure.
            error = ioError;
            sslError = 0;
            break;
        }
        MutexLock lock(tlsMutex);
        error = ioError;
        sslError = static_cast<int>(err);
        break;
    }
    // Leftover library errors are cleared so later calls on this thread start empty.
    ERR_clear_error();
    ZAVO_LOG(LOG_TRACE, "SecureSocket::Read",
             "データ受信(SSL_read)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
             static_cast<int>(h), sslError.load());
    return -1;
}

int SecureSocket::Write(const char* data, int length) {
    SOCKET h = handle.load();
    if (length <= 0) return 0;
    int result = -1;
    {
        MutexLock lock(tlsMutex);
        // After a failed send, Write reports that send's socket error instead of WSAENOTSOCK.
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
        // Write succeeds only once the encrypted bytes reached the socket. Otherwise error comes
        // from ioError, which FlushOutput set.
        if (FlushOutput()) return result;
        MutexLock lock(tlsMutex);
        error = ioError;
        sslError = 0;
    }
    ZAVO_LOG(LOG_TRACE, "SecureSocket::Write",
             "データ送信(SSL_write)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
             static_cast<int>(h), sslError.load());
    return -1;
}

bool SecureSocket::Close() {
    SOCKET h = handle.load();
    if (h == 0) return true;
    // Signalled first so a handshake pausing between attempts stops at once.
    closed.Stop();
    bool notice = false;
    {
        MutexLock lock(tlsMutex);
        // Before the handshake is established, the close only sets closing and sends no notice. A
        // second Close finds closing set and skips the notice.
        if (!established) closing = true;
        if (established && !closing) {
            closing = true;
            ERR_clear_error();
            // SSL_shutdown queues the close notice into the out BIO. Its errors are discarded
            // because the close goes on regardless.
            SSL_shutdown(ssl);
            ERR_clear_error();
            CollectOutput();
            notice = true;
        }
    }
    if (notice) {
        ZAVO_LOG(LOG_DEBUG, "SecureSocket::Close",
                 "SSL接続をクローズ(SSL_shutdown)しました。(ソケット:{%d})", static_cast<int>(h));
        // Best effort: a writer that holds the wire sends the notice with its own bytes; a peer
        // that reads nothing cannot hold the close up for long.
        std::unique_lock<std::mutex> order(sendMutex, std::try_to_lock);
        if (order.owns_lock()) {
            std::string chunk;
            {
                MutexLock lock(tlsMutex);
                if (!sendFailed) chunk.swap(outbound);
            }
            if (!chunk.empty()) {
                // The 1000 ms send limit bounds how long a peer that reads nothing can delay the
                // close.
                SetSendTimeout(h, 1000);
                int err = 0;
                SendAll(h, chunk.data(), chunk.size(), err);
            }
        }
    }
    // The exchange lets only one of several concurrent closes close the handle; the others return
    // true.
    h = handle.exchange(0);
    if (h == 0) return true;
    Unregister(h);
    if (platform::closesocket(h) == 0) {
        ZAVO_LOG(LOG_DEBUG, "SecureSocket::Close",
                 "接続をクローズ(closesocket)しました。(ソケット:{%d})", static_cast<int>(h));
        return true;
    }
    error = WSAGetLastError();
    ZAVO_LOG(LOG_TRACE, "SecureSocket::Close",
             "クローズ(closesocket)に失敗しました。(ソケット:{%d} エラーコード:{%d})",
             static_cast<int>(h), error.load());
    return false;
}
