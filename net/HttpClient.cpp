/*
 * Speaks HTTP over a Socket or SecureSocket. Request splits an http or https URL into host, port
 * and path. It checks the request line and header fields with BuildRequest before any connection
 * is made. Open then connects directly, or through a proxy, using a CONNECT tunnel for https.
 * WriteRequest sends the head and Write an optional body. ReadResponse reads the response head
 * into buffer and parses it. Read hands out the body bytes buffered after the head, then reads
 * from the socket, counting bodyLeft down from Content-Length. A send or receive failure closes
 * and deletes the socket; later calls find it null and return -1 or false. HttpGet runs one whole
 * GET in its constructor.
 */
#include "net/HttpClient.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/Logger.h"
#include "net/ConnectionCut.h"
#include "net/SecureSocket.h"
#include "platform/system/clock.h"

namespace {

constexpr const char* kFile = "HttpClient";

bool HasBreak(std::string_view s) {
    // The view has an explicit length of three so that the NUL is one of the characters searched
    // for.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The Content-Length of a head (its name in any case), -1 when absent or not a number.
long long ContentLength(const HttpHeader& head) {
    for (const auto& [name, value] : head.values) {
        if (strcasecmp(name.c_str(), "Content-Length") != 0) continue;
        // Only plain digits count: "+5", " 12" or an empty value give -1.
        if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return -1;
        // At most 18 digits keeps stoll within the range of long long, so a longer value gives -1
        // and never throws.
        return value.size() > 18 ? -1 : std::stoll(value);
    }
    return -1;
}

// Leading decimal digits; 0 when there are none. Large values saturate above the port range.
long Digits(const char* p) {
    long value = 0;
    while (*p >= '0' && *p <= '9') {
        // Accumulation stops once the value reaches a million, but digits are still skipped.
        // "99999999" gives 9999999, and "8080x" gives 8080, so the result never overflows.
        if (value < 1000000) value = value * 10 + (*p - '0');
        ++p;
    }
    return value;
}

int SendGet(HttpClient& client, const std::string& url, const std::string* proxy,
            ConnectionCut* cut, std::int64_t limitMs) {
    // A null proxy leaves the client's proxy setting as it was.
    if (proxy != nullptr) client.SetProxy(proxy->c_str());
    client.SetCut(cut);
    // The deadline is absolute steady time, limitMs from now.
    client.SetDeadline(platform::SteadyNowMs() + limitMs);
    return client.Request(url.c_str(), "GET", nullptr, 0);
}

// A new connection object with the client's limits, deadline and cut.
Socket* Limited(Socket* socket, const Socket::Limits& limits, std::int64_t deadline,
                ConnectionCut* cut) {
    // Applies the client's settings to every new connection object, including the tunnel's inner
    // connection.
    socket->SetTimeouts(limits.connectMs, limits.ioMs);
    socket->SetDeadline(deadline);
    socket->SetCut(cut);
    return socket;
}

}  // namespace

HttpClient::HttpClient(const char* v, const Socket::Limits& given)
    : version(v != nullptr ? v : ""), limits(given) {
    // One byte more than bufferSize is kept zero, so strstr on the buffer always finds a
    // terminator.
    buffer = new char[static_cast<std::size_t>(bufferSize) + 1];
    std::memset(buffer, 0, static_cast<std::size_t>(bufferSize) + 1);
}

HttpClient::~HttpClient() {
    delete socket;
    delete[] buffer;
}

bool HttpClient::SetProxy(const char* proxy) {
    // Clearing sets the port to 0, which Open reads as connecting directly.
    if (proxy == nullptr) {
        proxyHost.clear();
        proxyPort = 0;
        return true;
    }
    const char* colon = std::strchr(proxy, ':');
    if (colon == nullptr) {
        proxyHost = proxy;
        // With no colon the proxy port is 8080.
        proxyPort = 8080;
    } else {
        proxyHost.assign(proxy, static_cast<std::size_t>(colon - proxy));
        // "proxy:3128" gives 3128, while "proxy:abc" gives 0, which makes Open connect directly.
        proxyPort = static_cast<int>(Digits(colon + 1));
    }
    return true;
}

void HttpClient::Close() {
    if (socket == nullptr) return;
    socket->Close();
    delete socket;
    socket = nullptr;
}

void HttpClient::SetDeadline(std::int64_t steadyMs) {
    // A non-positive deadline becomes 0, and a socket already open gets the new value.
    deadline = steadyMs > 0 ? steadyMs : 0;
    if (socket != nullptr) socket->SetDeadline(deadline);
}

bool HttpClient::Open(const char* host, int port, bool secure) {
    Close();
    // Resets the body state of the previous response before a new connection.
    bodyLeft = -1;
    headComplete = false;
    if (proxyPort < 1) {
        if (secure)
            socket = Limited(new SecureSocket(), limits, deadline, cut);
        else
            socket = Limited(new Socket(), limits, deadline, cut);
        if (socket->Open(host, port)) return true;
        lastError = socket->GetError();
        return false;
    }

    socket = Limited(new Socket(), limits, deadline, cut);
    if (!socket->Open(proxyHost.c_str(), proxyPort)) {
        lastError = socket->GetError();
        return false;
    }
    // Plain HTTP through a proxy uses the proxy connection as it is; Request has already made the
    // target absolute.
    if (!secure) return true;

    // The authority is "host:port", for example "example.org:443".
    std::string authority = std::string(host != nullptr ? host : "") + ":" + std::to_string(port);
    if (!WriteRequest("CONNECT", authority.c_str())) return false;
    // Any status other than 200 fails, including -1 when ReadResponse has already closed the
    // socket.
    if (ReadResponse() != 200) return false;

    auto* tunnel = new SecureSocket();
    // The TLS session runs over the open proxy connection; leftover bytes of the CONNECT reply are
    // dropped by clearing buffered.
    if (tunnel->Open(socket, host, port)) {
        delete socket;
        socket = tunnel;
        buffered = 0;
        return true;
    }
    lastError = tunnel->GetError();
    // When the tunnel fails, the plain proxy connection stays held until the next Close or Open.
    delete tunnel;
    return false;
}

std::string HttpClient::WithoutUserInfo(std::string_view url) {
    const std::size_t scheme = url.find("://");
    const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
    const std::size_t end = std::min(url.find('/', start), url.size());
    const std::size_t at = url.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    std::string shown(url.substr(0, start));
    shown.append(url.substr(start + at + 1));
    return shown;
}

bool HttpClient::BuildRequest(const char* method, const char* target, const std::string& version,
                              HttpHeader& fields, std::string& text, std::string& bad) {
    std::string_view m = method != nullptr ? method : "";
    // A method that is empty or holds a space, CR, LF or NUL is refused, since it would break the
    // request line.
    if (m.empty() || HasBreak(m) || m.find(' ') != std::string_view::npos) {
        bad = "method";
        return false;
    }
    // A null target leaves it out, giving a line such as "CONNECT HTTP/1.1" only when the caller
    // passes one.
    if (target != nullptr) {
        std::string_view t = target;
        if (HasBreak(t) || t.find(' ') != std::string_view::npos) {
            bad = "target";
            return false;
        }
    }
    if (HasBreak(version)) {
        bad = "version";
        return false;
    }
    text.assign(m);
    if (target != nullptr) text.append(" ").append(target);
    // An empty version is left out of the line.
    if (!version.empty()) text.append(" ").append(version);
    text.append("\r\n");
    // Each field by the map's own key, so that a name holding a NUL is seen whole and refused.
    for (const auto& [name, value] : fields.values) {
        // A colon in a name would split it, so such a name is refused like a line break.
        if (HasBreak(name) || name.find(':') != std::string::npos) {
            bad = "field name";
            return false;
        }
        if (HasBreak(value)) {
            // The error names the field whose value is bad.
            bad = "field " + name;
            return false;
        }
        text.append(name).append(": ").append(value).append("\r\n");
    }
    text.append("\r\n");
    return true;
}

bool HttpClient::WriteRequest(const char* method, const char* target) {
    const char* tag = "HttpClient::WriteRequest";
    if (socket == nullptr) {
        ZAVO_LOG(LOG_DEBUG, tag, "サーバーに接続していません。");
        return false;
    }
    std::string text, bad;
    // The head is rebuilt here from the request fields, with the same checks Request already ran.
    if (!BuildRequest(method, target, version, request, text, bad)) {
        // Outside text must never start a new line or a new request.
        ZAVO_LOG(LOG_ERROR, tag, "リクエストに使用できない文字が含まれています。({%s})",
                 bad.c_str());
        // The connection is closed so that nothing half-built follows on it.
        Close();
        return false;
    }
    ZAVO_LOG(LOG_DEBUG, tag, "リクエストを送信:{%s} {%s}", method,
             target != nullptr ? target : "(none)");
    if (ZAVO_LOG(LOG_TRACE, tag, "送信データ:{%d}バイト", static_cast<int>(text.size())))
        ZAVO_DUMP(text.data(), static_cast<int>(text.size()));
    // Only a negative result counts as a failure here; the connection is then closed.
    if (socket->Write(text.data(), static_cast<int>(text.size())) < 0) {
        Close();
        return false;
    }
    return true;
}

int HttpClient::Write(const char* data, int length) {
    const char* tag = "HttpClient::Write";
    if (socket == nullptr) {
        ZAVO_LOG(LOG_DEBUG, tag, "サーバーに接続していません。");
        return -1;
    }
    // Null data sends 0 bytes, and a negative length takes the length of the C string.
    int count = data == nullptr ? 0 : (length < 0 ? static_cast<int>(std::strlen(data)) : length);
    int sent = socket->Write(data, count);
    if (sent <= 0) {
        ZAVO_LOG(LOG_DEBUG, tag, "送信に失敗しました。(エラーコード:{%d})", socket->GetError());
        Close();
        return -1;
    }
    // A short send counts as a failure and closes, so a caller never has to resend the rest.
    if (sent < count) {
        ZAVO_LOG(LOG_DEBUG, tag, "送信に失敗しました。(完了/全体:{%d}/{%d}バイト)", sent, count);
        Close();
        return -1;
    }
    if (ZAVO_LOG(LOG_TRACE, tag, "送信データ:{%d}バイト", sent)) ZAVO_DUMP(data, sent);
    return sent;
}

int HttpClient::ReadResponse() {
    const char* tag = "HttpClient::ReadResponse";
    if (socket == nullptr) {
        ZAVO_LOG(LOG_DEBUG, tag, "サーバーに接続していません。");
        return -1;
    }
    // The buffer is cleared so that strstr sees only this response's bytes.
    buffered = 0;
    std::memset(buffer, 0, static_cast<std::size_t>(bufferSize) + 1);
    for (;;) {
        // Reads into the space left, never past bufferSize, so the extra last byte stays zero.
        int n = socket->Read(buffer + buffered, bufferSize - buffered);
        if (n < 0) {
            ZAVO_LOG(LOG_DEBUG, tag, "受信に失敗しました。(エラーコード:{%d})", socket->GetError());
            Close();
            return -1;
        }
        buffered += n;
        const char* end = std::strstr(buffer, "\r\n\r\n");
        // n of 0 means the peer closed: everything received is parsed as the head, and
        // headComplete stays false.
        if (end != nullptr || n == 0) {
            // The head length includes the blank line, end minus buffer plus 4.
            int head = end != nullptr ? static_cast<int>(end - buffer) + 4 : buffered;
            if (ZAVO_LOG(LOG_TRACE, tag, "受信データ:{%d}バイト", head)) ZAVO_DUMP(buffer, head);
            response.Parse(buffer, head);
            headComplete = end != nullptr;
            // bodyLeft is -1 when the head has no usable Content-Length.
            bodyLeft = ContentLength(response);
            int rest = buffered - head;
            // Bytes past the head are the start of the body; they move to the front for Read.
            if (rest > 0) std::memmove(buffer, buffer + head, static_cast<std::size_t>(rest));
            buffered = rest > 0 ? rest : 0;
            // Zeroes everything from the kept bytes to the end, terminator byte included, since
            // the clear length is bufferSize plus 1 minus buffered.
            std::memset(buffer + buffered, 0, static_cast<std::size_t>(bufferSize + 1 - buffered));
            // The leading digits of the value Parse stored under "$2" are the result; 0 when it is
            // missing.
            const std::string* status = response.Find("$2");
            return status != nullptr ? static_cast<int>(Digits(status->c_str())) : 0;
        }
        // A head that fills the buffer without a blank line fails as WSAENOBUFS.
        if (buffered >= bufferSize) {
            lastError = platform::WSAENOBUFS;
            Close();
            return -1;
        }
    }
}

int HttpClient::Read(char* data, int length) {
    const char* tag = "HttpClient::Read";
    if (socket == nullptr) {
        ZAVO_LOG(LOG_DEBUG, tag, "サーバーに接続していません。");
        return -1;
    }
    int count = 0;
    if (buffered > 0) {
        count = length < buffered ? length : buffered;
        if (count > 0) std::memcpy(data, buffer, static_cast<std::size_t>(count));
        // A request smaller than the buffered bytes is served from the buffer alone, without a
        // socket read.
        if (count < buffered) {
            std::memmove(buffer, buffer + count, static_cast<std::size_t>(buffered - count));
            buffered -= count;
            if (bodyLeft > 0) bodyLeft -= count;
            if (ZAVO_LOG(LOG_TRACE, tag, "受信データ:{%d}バイト", count)) ZAVO_DUMP(data, count);
            return count;
        }
        buffered = 0;
    }
    int n = 0;
    // Keeps reading until length is filled or a read returns 0 or fails.
    while (count < length) {
        n = socket->Read(data + count, length - count);
        if (n <= 0) break;
        count += n;
    }
    // Example: bodyLeft 100 and count 60 leave 40; a count at or past it leaves 0.
    if (bodyLeft > 0) bodyLeft = count < bodyLeft ? bodyLeft - count : 0;
    // Only a known Content-Length can show that the stream ended early; without one, end of stream
    // is a normal end.
    if (n == 0 && count < length && bodyLeft > 0) {
        // The stream ended before the body did: the connection was cut.
        lastError = platform::WSAECONNRESET;
        ZAVO_LOG(LOG_DEBUG, tag, "受信に失敗しました。(エラーコード:{%d})", lastError.load());
        Close();
        return -1;
    }
    if (n < 0) {
        ZAVO_LOG(LOG_DEBUG, tag, "受信に失敗しました。(エラーコード:{%d})", socket->GetError());
        Close();
        return -1;
    }
    if (ZAVO_LOG(LOG_TRACE, tag, "受信データ:{%d}バイト", count)) ZAVO_DUMP(data, count);
    return count;
}

int HttpClient::Request(const char* url, const char* method, const char* body, int bodyLength) {
    const char* tag = "HttpClient::Request";
    std::string_view u = url != nullptr ? url : "";
    bool secure;
    int port;
    // The scheme fixes TLS and the default port, 80 or 443.
    if (u.starts_with("http://")) {
        secure = false;
        port = 80;
        u.remove_prefix(7);
    } else if (u.starts_with("https://")) {
        secure = true;
        port = 443;
        u.remove_prefix(8);
    } else {
        ZAVO_LOG(LOG_ERROR, tag, "不明なスキーマ:{%s}", WithoutUserInfo(u));
        return -1;
    }
    // CR, LF or NUL anywhere after the scheme is refused before parsing.
    if (HasBreak(u)) {
        ZAVO_LOG(LOG_ERROR, tag, "リクエストに使用できない文字が含まれています。({%s})", "url");
        return -1;
    }
    std::size_t pathStart = u.find('/');
    if (pathStart == std::string_view::npos) pathStart = u.size();
    std::string_view hostPart = u.substr(0, pathStart);
    std::string path(u.substr(pathStart));
    // User info ends at the last '@' in the authority and is dropped from the host.
    std::size_t at = hostPart.rfind('@');
    if (at != std::string_view::npos) hostPart.remove_prefix(at + 1);
    std::string host;
    std::size_t colon = hostPart.find(':');
    if (colon != std::string_view::npos) {
        host.assign(hostPart.substr(0, colon));
        // "host:" or "host:abc" gives 0 and is refused; "host:80abc" gives 80.
        long p = Digits(std::string(hostPart.substr(colon + 1)).c_str());
        if (p < 1 || p > 65535) {
            lastError = platform::WSAEINVAL;
            ZAVO_LOG(LOG_ERROR, tag, "不正なポート番号:{%s}", WithoutUserInfo(url));
            return -1;
        }
        port = static_cast<int>(p);
    } else {
        host.assign(hostPart);
    }

    // The Host field carries the host name alone, without the port.
    request["Host"] = host;
    std::string target = path.empty() ? "/" : path;
    // A proxy needs the whole address of a plain request; the short form is refused.
    if (!secure && proxyPort >= 1) {
        std::string whole = "http://" + host;
        if (port != 80) whole.append(":").append(std::to_string(port));
        target = whole + target;
    }
    // Checked before anything is sent, the proxy's CONNECT included.
    std::string text, bad;
    // Only the check matters here: text is thrown away and WriteRequest builds the head again.
    if (!BuildRequest(method, target.c_str(), version, request, text, bad)) {
        ZAVO_LOG(LOG_ERROR, tag, "リクエストに使用できない文字が含まれています。({%s})",
                 bad.c_str());
        return -1;
    }

    if (!Open(host.c_str(), port, secure)) return -1;
    if (!WriteRequest(method, target.c_str())) return -1;
    if (body != nullptr && Write(body, bodyLength) < 0) return -1;
    return ReadResponse();
}

// The whole request runs in the constructor: status holds the result of ReadResponse, or -1 on
// failure, and shown holds the URL without its user info.
HttpGet::HttpGet(const std::string& url, const std::string* proxy, ConnectionCut* cut,
                 std::int64_t limitMs)
    : shown(HttpClient::WithoutUserInfo(url)), status(SendGet(client, url, proxy, cut, limitMs)) {}
