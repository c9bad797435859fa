// The stream's signalling threads: INVITE and BYE over the SIP client, the keep-alive exchanges
// and the hole punch.
#include <algorithm>
#include <cstring>
#include <optional>

#include "bridge/SipClient.h"
#include "core/Format.h"
#include "core/Logger.h"
#include "net/HttpClient.h"
#include "net/Socket.h"

namespace {

constexpr const char* kFile = "SipClient";
constexpr int kReplyLimit = 256;
constexpr int kPunchSize = 21;
constexpr int kPunchIdBytes = 20;
constexpr char kPunchMark = 0x32;

// Connect and every read or write of one exchange; at most 10 s, so a venue that accepts and
// never answers holds a stop for no longer than that.
std::atomic<int> gTimeLimitMs{10000};

std::string Dotted(const sockaddr_in& a) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a.sin_addr);
    return FormatString("{%d}.{%d}.{%d}.{%d}", b[0], b[1], b[2], b[3]);
}

std::int64_t Seconds(int s) { return std::int64_t(s) * 1000; }

}  // namespace

void SipClient::SetTimeLimitForTest(int ms) { gTimeLimitMs = ms; }

std::string SipClient::ToField() const {
    return "Tirsel2(" + sipHost + ") < " + kServiceUri + " >";
}

std::string SipClient::FromField(const std::string& localIp) const {
    return FormatString("{%s} < {%s}:{%d}:{%s}:{%s}:1 >", identity.c_str(), localIp.c_str(),
                        localPort, channel.c_str(), holePunchTag.c_str());
}

// Connects to the SIP server, sends `method` with the stream's fields and reads the answer: its
// status, or nothing when the connection or the send failed (logged here) or the stream is being
// stopped.
std::optional<int> SipClient::SendRequest(HttpClient& client, const char* method, const char* tag) {
    ZAVO_LOG(LOG_DEBUG, kFile, __LINE__, tag, "{%s}コマンド(チャンネル:{%s})をリクエストします。",
             method, channel.c_str());
    if (!client.Open(sipHost.c_str(), sipPort, false)) {
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, tag, "SIPサーバー({%s}:{%d})への接続に失敗しました。",
                 sipHost.c_str(), sipPort);
        return std::nullopt;
    }
    client.socket->SetTimeouts(Socket::DefaultConnectTimeout(), gTimeLimitMs);
    Exchange exchange(exchanges, client.socket->GetHandle());
    if (!exchange.Held()) return std::nullopt;
    const std::string local = Dotted(client.socket->GetAddress());
    client.request.values.clear();
    if (std::strcmp(method, "INVITE") == 0) {
        client.request["Via"] = std::string("SIP/2.0/UDP ") + kViaHost;
        client.request["Max-Forwords"] = "70";
        client.request["Content-Type"] = "application/sdp PCM";
    }
    client.request["To"] = ToField();
    client.request["From"] = FromField(local);
    if (!client.WriteRequest(method, ("sip:" + local).c_str())) {
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, tag,
                 "{%s}コマンド(チャンネル:{%s})の送信に失敗しました。", method, channel.c_str());
        return std::nullopt;
    }
    return client.ReadResponse();
}

// False (logged) for an answer other than 200; the connection is closed either way.
bool SipClient::Answered(HttpClient& client, const char* method, const char* tag, int status) {
    client.Close();
    if (status == 200)
        ZAVO_LOG(LOG_INFO, kFile, __LINE__, tag,
                 "{%s}コマンド(チャンネル:{%s})のリクエストに成功しました。(応答コード:{%d})",
                 method, channel.c_str(), status);
    else
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, tag,
                 "{%s}コマンド(チャンネル:{%s})のリクエストに失敗しました。(応答コード:{%d})",
                 method, channel.c_str(), status);
    return status == 200;
}

void SipClient::InviteThread() {
    const char* tag = "SipClient::InviteThread";
    HttpClient client("SIP/2.0");
    const std::optional<int> status = SendRequest(client, "INVITE", tag);
    if (!status) return;
    if (*status != 200) {
        Answered(client, "INVITE", tag, *status);
        return;
    }
    const std::string* id = client.response.Find("Cia");
    const std::string* host = client.response.Find("Dis");
    cia = id != nullptr ? *id : "";
    dis = host != nullptr ? *host : "";
    // Only the host of "host port" is used.
    distHost = dis.substr(0, dis.find(' '));
    if (serverConfig != nullptr) {
        auto replaced = serverConfig->GetString(ServerKeys::HallAddress(venue, distHost).c_str());
        if (replaced) {
            ZAVO_LOG(LOG_DEBUG, kFile, __LINE__, tag, "DISTサーバーのアドレスを変換:{%s}->{%s}",
                     distHost.c_str(), replaced->c_str());
            distHost = *replaced;
        }
    }
    StartStreamThreads();
    Answered(client, "INVITE", tag, *status);
}

void SipClient::StartStreamThreads() {
    const char* tag = "SipClient::InviteThread";
    if (keepAliveInterval > 0) {
        keepAliveDueMs = platform::SteadyNowMs() + Seconds(keepAliveInterval);
        keepAliveStop.Reset();
        keepAliveRunning.exchange(true);
        if (!StartWorker(keepAliveThread, &SipClient::KeepAliveThread, tag))
            keepAliveRunning.exchange(false);
    }
    receiveStop.Reset();
    receiveRunning.exchange(true);
    if (!StartWorker(receiveThread, &SipClient::DataReceiveThread, tag))
        receiveRunning.exchange(false);
    if (holePunchInterval > 0) {
        holePunchStop.Reset();
        holePunchRunning.exchange(true);
        if (!StartWorker(holePunchThread, &SipClient::HolePunchThread, tag))
            holePunchRunning.exchange(false);
    }
}

void SipClient::ByeThread() {
    const char* tag = "SipClient::ByeThread";
    HttpClient client("SIP/2.0");
    const std::optional<int> status = SendRequest(client, "BYE", tag);
    if (!status) return;
    if (*status == 200) {
        cia.clear();
        dis.clear();
    }
    Answered(client, "BYE", tag, *status);
}

void SipClient::KeepAliveThread() {
    const char* tag = "SipClient::KeepAliveThread";
    const std::string message = FormatString("PING,{%s},{%s}", identity.c_str(), cia.c_str());
    ZAVO_LOG(LOG_INFO, kFile, __LINE__, tag, "キープアライブ要求を開始します。");
    // The first message one interval after the join, then one per interval counted from the
    // start of each exchange; a failed exchange does not bring the next one forward.
    std::int64_t due = keepAliveDueMs;
    while (keepAliveRunning.load()) {
        if (keepAliveStop.WaitUntil(due) || !keepAliveRunning.load()) break;
        due = platform::SteadyNowMs() + Seconds(keepAliveInterval);
        ZAVO_LOG(LOG_DEBUG, kFile, __LINE__, tag, "キープアライブ要求を送信します。");
        KeepAliveExchange(message);
    }
    ZAVO_LOG(LOG_INFO, kFile, __LINE__, tag, "キープアライブ要求を停止します。");
}

void SipClient::KeepAliveExchange(const std::string& message) {
    const char* tag = "SipClient::KeepAliveThread";
    Socket socket;
    socket.SetTimeouts(gTimeLimitMs, gTimeLimitMs);
    if (!socket.Open(keepAliveHost.c_str(), keepAlivePort)) {
        ZAVO_LOG(LOG_WARN, kFile, __LINE__, tag, "SIPサーバー({%s}:{%d})への接続に失敗しました。",
                 keepAliveHost.c_str(), keepAlivePort);
        return;
    }
    Exchange exchange(exchanges, socket.GetHandle());
    if (!exchange.Held()) {
        socket.Close();
        return;
    }
    const int length = int(message.size());
    if (socket.Write(message.data(), length) != length) {
        socket.Close();
        ZAVO_LOG(LOG_WARN, kFile, __LINE__, tag, "キープアライブ要求の送信に失敗しました。");
        return;
    }
    if (ZAVO_LOG(LOG_TRACE, kFile, __LINE__, tag, "キープアライブ要求を送信:{%d}バイト", length))
        ZAVO_DUMP(message.data(), length);
    char reply[kReplyLimit];
    int held = 0;
    while (held < kReplyLimit) {
        const int n = socket.Read(reply + held, kReplyLimit - held);
        if (n < 0) {
            socket.Close();
            ZAVO_LOG(LOG_WARN, kFile, __LINE__, tag, "キープアライブ応答の受信に失敗しました。");
            return;
        }
        if (n == 0) break;
        held += n;
    }
    socket.Close();
    if (ZAVO_LOG(LOG_TRACE, kFile, __LINE__, tag, "キープアライブ応答を受信:{%d}バイト)", held))
        ZAVO_DUMP(reply, held);
}

void SipClient::HolePunchThread() {
    const char* tag = "SipClient::HolePunchThread";
    char datagram[kPunchSize] = {};
    std::memcpy(datagram, cia.data(), std::min<std::size_t>(kPunchIdBytes, cia.size()));
    datagram[kPunchIdBytes] = kPunchMark;
    // A host that cannot be resolved closes the data socket: the sends below then fail.
    dataSocket.SetPeer(distHost.c_str(), holePunchPort);
    ZAVO_LOG(LOG_INFO, kFile, __LINE__, tag, "ホールパンチ({%d})を開始します。", localPort);
    // The first datagram at once, then one per interval.
    while (holePunchRunning.load()) {
        const std::int64_t due = platform::SteadyNowMs() + Seconds(holePunchInterval);
        const int n = dataSocket.Write(datagram, kPunchSize);
        if (n > 0 && ZAVO_LOG(LOG_TRACE, kFile, __LINE__, tag,
                              "ホールパンチ({%d})を送信:{%d}バイト", localPort, n))
            ZAVO_DUMP(datagram, n);
        if (holePunchStop.WaitUntil(due)) break;
    }
    ZAVO_LOG(LOG_INFO, kFile, __LINE__, tag, "ホールパンチ({%d})を終了します。", localPort);
}
