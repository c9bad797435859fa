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

std::int64_t Seconds(int s) { return std::int64_t(s) * 1000; }

}  // namespace

std::string SipClient::ToField() const {
    return "Tirsel2(" + sipHost + ") < " + kServiceUri + " >";
}

std::string SipClient::FromField(const std::string& localIp) const {
    return zavo_format::Format("{%s} < {%s}:{%d}:{%s}:{%s}:1 >", identity.c_str(), localIp.c_str(),
                               localPort, channel.c_str(), holePunchTag.c_str());
}

// Connects to the SIP server, sends `method` with the stream's fields and reads the answer within
// one deadline: its status (-1 when no whole answer came: a failed read, the deadline, a cut, a
// head without its empty line), or nothing when the connection or the send failed (logged here).
std::optional<int> SipClient::SendRequest(HttpClient& client, const char* method, const char* tag) {
    ZAVO_LOG(LOG_DEBUG, tag, "{%s}コマンド(チャンネル:{%s})をリクエストします。", method,
             channel.c_str());
    client.SetCut(&signallingCut);
    client.SetDeadline(ExchangeEnd(platform::SteadyNowMs()));
    if (!client.Open(sipHost.c_str(), sipPort, false)) {
        ZAVO_LOG(LOG_ERROR, tag, "SIPサーバー({%s}:{%d})への接続に失敗しました。", sipHost.c_str(),
                 sipPort);
        return std::nullopt;
    }
    const std::string local = platform::DottedAddress(client.socket->GetAddress());
    client.request.values.clear();
    if (std::strcmp(method, "INVITE") == 0) {
        client.request["Via"] = std::string("SIP/2.0/UDP ") + kViaHost;
        client.request["Max-Forwords"] = "70";
        client.request["Content-Type"] = "application/sdp PCM";
    }
    client.request["To"] = ToField();
    client.request["From"] = FromField(local);
    if (!client.WriteRequest(method, ("sip:" + local).c_str())) {
        ZAVO_LOG(LOG_ERROR, tag, "{%s}コマンド(チャンネル:{%s})の送信に失敗しました。", method,
                 channel.c_str());
        return std::nullopt;
    }
    const int status = client.ReadResponse();
    // Half a head and the peer's close is no answer.
    return status >= 0 && !client.HeadComplete() ? -1 : status;
}

// False (logged) for an answer other than 200; the connection is closed either way.
bool SipClient::Answered(HttpClient& client, const char* method, const char* tag, int status) {
    client.Close();
    if (status == 200)
        ZAVO_LOG(LOG_INFO, tag,
                 "{%s}コマンド(チャンネル:{%s})のリクエストに成功しました。(応答コード:{%d})",
                 method, channel.c_str(), status);
    else
        ZAVO_LOG(LOG_ERROR, tag,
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
        // The request went out and no answer came: the venue may have joined us all the same.
        inviteUnanswered = *status < 0;
        Answered(client, "INVITE", tag, *status);
        return;
    }
    const std::string* id = client.response.Find("Cia");
    const std::string* host = client.response.Find("Dis");
    cia = id != nullptr ? *id : "";
    dis = host != nullptr ? *host : "";
    TakeDistributionHost();
    {
        // A stream being left (Bye, Stop) gets no threads: its BYE follows instead.
        std::lock_guard<std::mutex> lock(leaveLock);
        if (!leaving) StartStreamThreads();
    }
    Answered(client, "INVITE", tag, *status);
}

// The DIST host of "host" or "host port", translated when the hall names a replacement, and the
// port (0 when the answer names none or no valid one) that the audio must come from.
void SipClient::TakeDistributionHost() {
    const char* tag = "SipClient::InviteThread";
    const std::size_t blank = dis.find(' ');
    distHost = dis.substr(0, blank);
    distPort = 0;
    if (blank != std::string::npos) {
        const std::string port = dis.substr(blank + 1);
        if (!port.empty() && port.size() <= 5 &&
            port.find_first_not_of("0123456789") == std::string::npos) {
            const int n = std::stoi(port);
            distPort = n >= 1 && n <= 65535 ? n : 0;
        }
    }
    if (serverConfig != nullptr) {
        auto replaced = serverConfig->GetString(ServerKeys::HallAddress(venue, distHost).c_str());
        if (replaced) {
            ZAVO_LOG(LOG_DEBUG, tag, "DISTサーバーのアドレスを変換:{%s}->{%s}", distHost.c_str(),
                     replaced->c_str());
            distHost = *replaced;
        }
    }
}

void SipClient::StartStreamThreads() {
    const char* tag = "SipClient::InviteThread";
    if (keepAliveInterval > 0) {
        keepAliveDueMs = platform::SteadyNowMs() + Seconds(keepAliveInterval);
        StartWorker(keepAliveThread, "zavo-keepalive", &SipClient::KeepAliveThread, tag);
    }
    StartWorker(receiveThread, "zavo-receive", &SipClient::DataReceiveThread, tag);
    if (holePunchInterval > 0)
        StartWorker(holePunchThread, "zavo-punch", &SipClient::HolePunchThread, tag);
}

void SipClient::ByeThread() {
    const char* tag = "SipClient::ByeThread";
    HttpClient client("SIP/2.0");
    const std::optional<int> status = SendRequest(client, "BYE", tag);
    if (!status) return;
    if (*status == 200) {
        cia.clear();
        dis.clear();
        inviteUnanswered = false;
    }
    Answered(client, "BYE", tag, *status);
}

void SipClient::KeepAliveThread() {
    const char* tag = "SipClient::KeepAliveThread";
    const std::string message =
        zavo_format::Format("PING,{%s},{%s}", identity.c_str(), cia.c_str());
    ZAVO_LOG(LOG_INFO, tag, "キープアライブ要求を開始します。");
    // The first message one interval after the join, then one per interval counted from the
    // start of each exchange; a failed exchange does not bring the next one forward.
    std::int64_t due = keepAliveDueMs;
    while (keepAliveThread.Running()) {
        if (keepAliveThread.Signal().WaitUntil(due) || !keepAliveThread.Running()) break;
        due = platform::SteadyNowMs() + Seconds(keepAliveInterval);
        ZAVO_LOG(LOG_DEBUG, tag, "キープアライブ要求を送信します。");
        KeepAliveExchange(message);
    }
    ZAVO_LOG(LOG_INFO, tag, "キープアライブ要求を停止します。");
}

void SipClient::KeepAliveExchange(const std::string& message) {
    const char* tag = "SipClient::KeepAliveThread";
    Socket socket;
    // One deadline for the whole exchange; Bye and Stop cut it at once.
    socket.SetCut(&keepAliveCut);
    socket.SetDeadline(ExchangeEnd(platform::SteadyNowMs()));
    if (!socket.Open(keepAliveHost.c_str(), keepAlivePort)) {
        ZAVO_LOG(LOG_WARN, tag, "SIPサーバー({%s}:{%d})への接続に失敗しました。",
                 keepAliveHost.c_str(), keepAlivePort);
        return;
    }
    const int length = int(message.size());
    if (socket.Write(message.data(), length) != length) {
        socket.Close();
        ZAVO_LOG(LOG_WARN, tag, "キープアライブ要求の送信に失敗しました。");
        return;
    }
    if (ZAVO_LOG(LOG_TRACE, tag, "キープアライブ要求を送信:{%d}バイト", length))
        ZAVO_DUMP(message.data(), length);
    char reply[kReplyLimit];
    int held = 0;
    while (held < kReplyLimit) {
        const int n = socket.Read(reply + held, kReplyLimit - held);
        if (n < 0) {
            socket.Close();
            ZAVO_LOG(LOG_WARN, tag, "キープアライブ応答の受信に失敗しました。");
            return;
        }
        if (n == 0) break;
        held += n;
    }
    socket.Close();
    if (ZAVO_LOG(LOG_TRACE, tag, "キープアライブ応答を受信:{%d}バイト)", held))
        ZAVO_DUMP(reply, held);
}

void SipClient::HolePunchThread() {
    const char* tag = "SipClient::HolePunchThread";
    char datagram[kPunchSize] = {};
    std::memcpy(datagram, cia.data(), std::min<std::size_t>(kPunchIdBytes, cia.size()));
    datagram[kPunchIdBytes] = kPunchMark;
    // A host that cannot be resolved closes the data socket: the sends below then fail.
    dataSocket.SetPeer(distHost.c_str(), holePunchPort);
    ZAVO_LOG(LOG_INFO, tag, "ホールパンチ({%d})を開始します。", localPort);
    // The first datagram at once, then one per interval.
    while (holePunchThread.Running()) {
        const std::int64_t due = platform::SteadyNowMs() + Seconds(holePunchInterval);
        const int n = dataSocket.Write(datagram, kPunchSize);
        if (n > 0 && ZAVO_LOG(LOG_TRACE, tag, "ホールパンチ({%d})を送信:{%d}バイト", localPort, n))
            ZAVO_DUMP(datagram, n);
        if (holePunchThread.Signal().WaitUntil(due)) break;
    }
    ZAVO_LOG(LOG_INFO, tag, "ホールパンチ({%d})を終了します。", localPort);
}
