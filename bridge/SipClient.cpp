#include "bridge/SipClient.h"

#include <system_error>

#include "core/Exception.h"
#include "core/Logger.h"
#include "platform/shell.h"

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
constexpr int kFirstPort = 3000;
constexpr int kLastPort = 65535;
// A platform setting that moves the first port, so that two copies on one machine (or a test
// and the user's own copy) do not share their streams' ports.
constexpr const char* kFirstPortSetting = "audio.port.first";

std::atomic<int> gFirstPortForTest{0};

}  // namespace

int SipClient::FirstPort() {
    if (const int port = gFirstPortForTest.load()) return port;
    const std::string text = platform::PlatformSetting(kFirstPortSetting);
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return kFirstPort;
    const int port = std::stoi(text);
    return port >= 1 && port <= kLastPort ? port : kFirstPort;
}

void SipClient::SetFirstPortForTest(int port) { gFirstPortForTest = port; }

bool SipClient::Exchanges::Add(platform::SOCKET handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (cut_) return false;
    open_.insert(handle);
    return true;
}

void SipClient::Exchanges::Remove(platform::SOCKET handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(handle);
}

void SipClient::Exchanges::Cut() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = true;
    // A shutdown ends a read or write under way on the owner's thread, which then fails its
    // exchange and closes the connection itself.
    for (platform::SOCKET h : open_) platform::shutdown(h, platform::SD_BOTH);
}

void SipClient::Exchanges::Allow() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = false;
}

SipClient::SipClient() {
    ReadSoundSettings();
    OpenDevice("SipClient::SipClient");
    ZAVO_LOG(LOG_DEBUG, kFile, __LINE__, "SipClient::SipClient",
             "SIPクライアントが作成されました。");
}

SipClient::~SipClient() {
    Stop();
    CloseDevice();
    ZAVO_LOG(LOG_DEBUG, kFile, __LINE__, "SipClient::~SipClient",
             "SIPクライアントが解放されました。");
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
    const int firstPort = FirstPort();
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
    // A device that could not be opened is tried again with every new join.
    if (!waveOut) {
        std::lock_guard<std::mutex> lock(soundLock);
        OpenDevice("SipClient::Invite");
    }
    if (!BindDataSocket(firstPort)) return false;
    if (StartWorker(signallingThread, &SipClient::InviteThread, "SipClient::Invite")) return true;
    CloseDataSocket();
    return false;
}

// The first port from localPort up that binds; never beyond the last port.
bool SipClient::BindDataSocket(int firstPort) {
    for (;;) {
        if (dataSocket.Open(localPort, nullptr)) return true;
        if (localPort >= kLastPort) break;
        ZAVO_LOG(LOG_DEBUG, kFile, __LINE__, "SipClient::Invite",
                 "データソケットの作成(ポート:{%d})に失敗しました。"
                 "対象ポートを変えて再試行します。(エラーコード:{%d})",
                 localPort, dataSocket.GetError());
        ++localPort;
    }
    ZAVO_LOG(LOG_ERROR, kFile, __LINE__, "SipClient::Invite",
             "データソケットの作成(ポート:{%d}～{%d})に失敗しました。"
             "使用できるポートがありません。(エラーコード:{%d})",
             firstPort, kLastPort, dataSocket.GetError());
    return false;
}

bool SipClient::Bye() {
    if (serverConfig == nullptr) return false;
    Exception::StopThread(signallingThread);
    StopWorker(keepAliveRunning, keepAliveStop, keepAliveThread);
    CloseDataSocket();
    StopWorker(receiveRunning, receiveStop, receiveThread);
    StopWorker(holePunchRunning, holePunchStop, holePunchThread);
    if (dis.empty()) return false;
    return StartWorker(signallingThread, &SipClient::ByeThread, "SipClient::Bye");
}

void SipClient::Stop() {
    ResetOutput();
    exchanges.Cut();
    Exception::StopThread(signallingThread);
    StopWorker(keepAliveRunning, keepAliveStop, keepAliveThread);
    CloseDataSocket();
    StopWorker(receiveRunning, receiveStop, receiveThread);
    StopWorker(holePunchRunning, holePunchStop, holePunchThread);
    exchanges.Allow();
    if (!dis.empty()) {
        Bye();
        Exception::StopThread(signallingThread);
    }
}

void SipClient::JoinSignallingForTest() { Exception::StopThread(signallingThread); }

bool SipClient::StartWorker(std::thread*& slot, void (SipClient::*body)(), const char* tag) {
    try {
        slot = Exception::StartThread([this, body] { (this->*body)(); });
        return true;
    } catch (const std::system_error& e) {
        ZAVO_LOG(LOG_ERROR, kFile, __LINE__, tag,
                 "スレッドの作成に失敗しました。(エラーコード:{%d})", e.code().value());
        return false;
    }
}

void SipClient::StopWorker(std::atomic<bool>& running, platform::StopSignal& stop,
                           std::thread*& thread) {
    if (thread == nullptr) return;
    running.exchange(false);
    stop.Stop();
    Exception::StopThread(thread);
}

// Closed only when open: a second close would only log its own failure.
void SipClient::CloseDataSocket() {
    if (dataSocket.GetHandle() != 0) dataSocket.Close();
}
