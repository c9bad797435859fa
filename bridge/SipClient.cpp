#include "bridge/SipClient.h"

#include <algorithm>

#include "core/Logger.h"
#include "platform/files/settings.h"

#ifndef ZAVO_SIP_SERVICE_URI
#define ZAVO_SIP_SERVICE_URI "sip:audio@zavo3.invalid"
#endif
#ifndef ZAVO_SIP_VIA_HOST
#define ZAVO_SIP_VIA_HOST "zavo3.invalid"
#endif

const char* const SipClient::kServiceUri = ZAVO_SIP_SERVICE_URI;
const char* const SipClient::kViaHost = ZAVO_SIP_VIA_HOST;

namespace {

constexpr const char* kFile = "SipClient";
constexpr int kLastPort = 65535;

// While the program ends, a BYE begun after the end's deadline still gets this long.
constexpr std::int64_t kEndingFloorMs = 300;

// The end of a stream whose owner never ends it early.
const SipClient::Ending kNoEnding;

}  // namespace

// The platform settings can move it, so that two copies on one machine (or a test and the user's
// own copy) do not share their streams' ports.
int SipClient::FirstPort() {
    return platform::SettingNumber(platform::Setting::kAudioPortFirst).value();
}

SipClient::SipClient() : SipClient(Limits{}, kNoEnding) {}

SipClient::SipClient(const Limits& limits, const Ending& ending) : limits(limits), ending(ending) {
    ReadSoundSettings();
    // The hole punch's lookup of the DIST host ends with the stream threads.
    dataSocket.BoundLookups(&streamCut, limits.exchangeMs);
    OpenDevice("SipClient::SipClient", false);
    openFailureLogged = !waveOut;
    ZAVO_LOG(LOG_DEBUG, "SipClient::SipClient", "SIPクライアントが作成されました。");
}

SipClient::~SipClient() {
    Stop();
    CloseDevice();
    ZAVO_LOG(LOG_DEBUG, "SipClient::~SipClient", "SIPクライアントが解放されました。");
    CloseDataSocket();
}

std::string SipClient::Lookup(const char* suffix) const {
    if (serverConfig == nullptr) return {};
    return serverConfig->GetString(ServerKeys::Hall(venue, suffix).c_str()).value_or("");
}

int SipClient::LookupInt(const char* suffix) const {
    if (serverConfig == nullptr) return 0;
    return serverConfig->GetInt(ServerKeys::Hall(venue, suffix).c_str(), 0);
}

bool SipClient::Invite(const std::string& venueName, const std::string& channelName,
                       const std::string& userIdentity) {
    ServerConfig* config = ServerConfig::Instance;
    Stop();
    serverConfig = config;
    venue = venueName;
    channel = channelName;
    identity = userIdentity;
    const int firstPort = limits.firstPort != 0 ? limits.firstPort : FirstPort();
    localPort = firstPort;
    holePunchTag = "holepunch";
    cia.clear();
    dis.clear();
    distHost.clear();
    sipHost = Lookup(ServerKeys::kSipHostname);
    sipPort = LookupInt(ServerKeys::kSipPort);
    keepAliveHost = Lookup(ServerKeys::kKeepAliveHostname);
    keepAlivePort = LookupInt(ServerKeys::kKeepAlivePort);
    keepAliveInterval = LookupInt(ServerKeys::kKeepAliveInterval);
    holePunchPort = LookupInt(ServerKeys::kHolePunchPort);
    holePunchInterval = LookupInt(ServerKeys::kHolePunchInterval);
    inviteUnanswered = false;
    {
        std::lock_guard<std::mutex> lock(leaveLock);
        leaving = false;
    }
    // A device that could not be opened is tried again with every new join; a failure the
    // constructor logged for this same join is not logged twice.
    if (!waveOut) {
        MutexLock lock(soundLock);
        OpenDevice("SipClient::Invite", openFailureLogged);
    }
    openFailureLogged = false;
    if (!BindDataSocket(firstPort)) return false;
    if (StartSignalling(Job::kInvite, "SipClient::Invite")) return true;
    CloseDataSocket();
    return false;
}

// The first port from localPort up that binds; never beyond the last port.
bool SipClient::BindDataSocket(int firstPort) {
    for (;;) {
        if (dataSocket.Open(localPort, nullptr)) return true;
        if (localPort >= kLastPort) break;
        ZAVO_LOG(LOG_DEBUG, "SipClient::Invite",
                 "データソケットの作成(ポート:{%d})に失敗しました。"
                 "対象ポートを変えて再試行します。(エラーコード:{%d})",
                 localPort, dataSocket.GetError());
        ++localPort;
    }
    ZAVO_LOG(LOG_ERROR, "SipClient::Invite",
             "データソケットの作成(ポート:{%d}～{%d})に失敗しました。"
             "使用できるポートがありません。(エラーコード:{%d})",
             firstPort, kLastPort, dataSocket.GetError());
    return false;
}

bool SipClient::Bye() {
    if (serverConfig == nullptr) return false;
    // The join's BYE is under way already: it is the one.
    if (signallingJob == Job::kBye && !signallingThread.WaitDone(0)) return false;
    Leave();
    AwaitSignalling();
    if (!ByeOwed()) return false;
    return StartSignalling(Job::kBye, "SipClient::Bye");
}

void SipClient::Stop() {
    ResetOutput();
    Leave();
    // A BYE under way is this join's BYE: waited for, never followed by a second.
    const bool byeUnderWay = signallingJob == Job::kBye && !signallingThread.WaitDone(0);
    AwaitSignalling();
    if (!byeUnderWay && ByeOwed() && StartSignalling(Job::kBye, "SipClient::Bye"))
        AwaitSignalling();
}

void SipClient::Leave() {
    {
        std::lock_guard<std::mutex> lock(leaveLock);
        leaving = true;
    }
    StopStreamThreads();
}

void SipClient::StopStreamThreads() {
    keepAliveThread.Stop([this] { keepAliveCut.Cut(); });
    keepAliveCut.Allow();
    CloseDataSocket();
    receiveThread.Stop([this] { streamCut.Cut(); });
    holePunchThread.Stop([this] { streamCut.Cut(); });
    streamCut.Allow();
}

void SipClient::AwaitSignalling() {
    // The exchange ends by its own deadline; the program's end may come first.
    while (!signallingThread.WaitDone(100)) {
        const std::int64_t end = ending.At();
        if (end != 0 && platform::SteadyNowMs() >= end) break;
    }
    signallingThread.Stop([this] { signallingCut.Cut(); });
    signallingCut.Allow();
    signallingJob = Job::kNone;
}

void SipClient::JoinSignallingForTest() { AwaitSignalling(); }

std::int64_t SipClient::ExchangeEnd(std::int64_t startMs) const {
    std::int64_t end = startMs + limits.exchangeMs;
    const std::int64_t endsAt = ending.At();
    if (endsAt != 0) end = std::min(end, std::max(endsAt, startMs + kEndingFloorMs));
    return end;
}

bool SipClient::StartWorker(Worker& worker, const char* name, void (SipClient::*body)(),
                            const char* tag) {
    return worker.Start(
        name, [this, body] { (this->*body)(); }, kFile, tag);
}

bool SipClient::StartSignalling(Job job, const char* tag) {
    const bool invite = job == Job::kInvite;
    if (!StartWorker(signallingThread, invite ? "zavo-invite" : "zavo-bye",
                     invite ? &SipClient::InviteThread : &SipClient::ByeThread, tag))
        return false;
    signallingJob = job;
    return true;
}

// Closed only when open: a second close would only log its own failure.
void SipClient::CloseDataSocket() {
    if (dataSocket.GetHandle() != 0) dataSocket.Close();
}
