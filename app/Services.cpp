// The start of the services that the start-up frame hands over to, in their order, and their stop.
#include <openssl/asn1.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

#include "app/ZAVO3.h"
#include "bridge/SipClient.h"
#include "core/Exception.h"
#include "core/Format.h"
#include "net/DataSocket.h"
#include "net/FileHash.h"
#include "net/OpenSSL.h"
#include "platform/net/socket.h"
#include "platform/system/clock.h"
#include "platform/system/resource.h"
#include "resources/UiTables.h"

namespace {

constexpr const char* kFile = "Services.cpp";

// How long the closing pages' streams may take to leave the venue (their BYE exchanges): well
// inside the shutdown's watchdog.
constexpr std::int64_t kStreamEndMs = 3000;
// The frame is loaded as an overlapped window titled from its document (PreCreateWindow
// replaces it).
constexpr unsigned kFrameLoadStyle = 0x00CF8000;

// The text of a resource of type "Certificate"; empty when missing.
std::string CertificateText(const char* name) {
    std::string text;
    platform::HRSRC res = platform::FindResource("Certificate", name);
    if (!res || !LoadResourceText(res, text)) return {};
    return text;
}

}  // namespace

bool ZAVO3::StartServices(const StartOptions& options) {
    if (platform::WSAStartup() != 0) {
        ShowStartMessage(zavo_resources::IDS_SOCKETS_FAILED);
        return false;
    }
    OpenSSL::Initialize();
    exeHash = Sha256File(exePath);
    if (!ReadServerKeys()) return false;
    StartServerConfig();
    // The user's own Internet settings are read first, before a page can ask for its own: a page
    // left open while the program restarts asks the moment the endpoint listens.
    PostCommand(COMMAND_SAVE_INTERNET_SETTINGS, 0, "");
    if (!StartEndpoint()) {
        ShowStartMessage(zavo_resources::IDS_LISTEN_FAILED);
        return false;
    }
    session.Start(Config::Read(SessionSettings::devicesMs),
                  Config::Read(SessionSettings::buttonsMs));
    webSocket.AddSession(&session);

    // The first port the venue's audio streams take: the start checks once that it can be had.
    // A failed bind is logged by the socket; the start goes on either way.
    DataSocket probe;
    probe.Open(SipClient::FirstPort(), nullptr);
    probe.Close();

    CreateFrame();
    if (options.restart && !options.silent) {
        if (MainFrame* frame = Frame())
            frame->ShowBalloon(COMMAND_NOTIFY_ERROR, zavo_resources::IDS_RESTARTED);
    }
    FinishUpdate();
    // Without it no command would ever run: the start ends.
    if (!commandThread.Start(
            "zavo-command", [this] { CommandThread(); }, kFile, "ZAVO3::InitInstance"))
        return false;
    TellStart();
    return true;
}

// One line on the standard output (the terminal of a start by hand): where the page reaches
// the program and where it logs.
void ZAVO3::TellStart() {
    const std::string host = Config::Read(WebSocketSettings::host, exeDir);
    std::string line = "ZAVO3.1 is running: the page's endpoint is wss://" + host + ":" +
                       std::to_string(webSocket.ListeningPort()) + ZAVO3Session::PATH;
    const std::string log = Logger::FileNameNow(Config::Read(LoggerSettings::fileName, exeDir));
    line += log.empty() ? ", without a log file.\n" : ", its log is " + log + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
}

void LogCertificateEnd(const X509* certificate) {
    const ASN1_TIME* end = certificate ? X509_get0_notAfter(certificate) : nullptr;
    std::tm at{};
    if (end == nullptr || ASN1_TIME_to_tm(end, &at) != 1) return;
    char text[32];
    std::strftime(text, sizeof text, "%Y/%m/%d %H:%M:%S UTC", &at);
    // Measured by the program's clock, which tests can set.
    const std::int64_t left = std::int64_t(timegm(&at)) - platform::WallNowUs() / 1000000;
    const int days = static_cast<int>(left / 86400);
    const char* tag = "ZAVO3::InitInstance";
    if (left <= 0)
        ZAVO_LOG(LOG_ERROR, tag,
                 "サーバー証明書の有効期限が切れています。ブラウザから接続できません。"
                 "(有効期限:{%s})",
                 text);
    else if (days < kCertificateWarnDays)
        ZAVO_LOG(LOG_WARN, tag,
                 "サーバー証明書の有効期限が近づいています。(有効期限:{%s} 残り{%d}日)", text,
                 days);
}

bool ZAVO3::ReadServerKeys() {
    serverCertificate = OpenSSL::ReadCertificate(CertificateText("server.crt"));
    if (!serverCertificate) {
        ShowStartMessage(zavo_resources::IDS_NO_CERTIFICATE);
        return false;
    }
    LogCertificateEnd(serverCertificate);
    serverKey = OpenSSL::ReadPrivateKey(CertificateText("server.key"));
    if (!serverKey) {
        ShowStartMessage(zavo_resources::IDS_NO_KEY);
        return false;
    }
    return true;
}

void ZAVO3::StartServerConfig() {
    if (Config::Instance)
        for (const std::string& url : Config::Instance->GetList(ServerConfigSettings::urls))
            serverConfig.Add(url.c_str());
    const int retry = Config::Read(ServerConfigSettings::reloadRetry);
    const int interval = Config::Read(ServerConfigSettings::reloadInterval);
    const int initial = Config::Read(ServerConfigSettings::reloadInitial);
    serverConfig.Start(*this, initial * 1000, interval * 1000, retry * 1000);
}

bool ZAVO3::StartEndpoint() {
    const int messageLimit = Config::Read(WebSocketSettings::messageLimit);
    const int clientLimit = Config::Read(WebSocketSettings::clientLimit);
    const std::string host = Config::Read(WebSocketSettings::host, exeDir);
    const int port = Config::Read(WebSocketSettings::port);
    if (!webSocket.Listen(serverCertificate, serverKey, port, host.c_str(), clientLimit,
                          messageLimit))
        return false;
    // With port 0 the system chose one: the log says which.
    ZAVO_LOG(LOG_INFO, "ZAVO3::InitInstance",
             "WebSocket の待ち受けを開始しました。(ホスト:{%s} ポート:{%d})", host.c_str(),
             webSocket.ListeningPort());
    return true;
}

void ZAVO3::CreateFrame() {
    mainFrame = std::make_unique<MainFrame>(*this);
    mainWnd = mainFrame.get();
    // Its creation is not examined: the rest of the program lives with a null main window.
    if (!mainFrame->LoadFrame(zavo_resources::IDR_MAINFRAME, kFrameLoadStyle)) mainWnd = nullptr;
}

void ZAVO3::StopServices() {
    StopCommandThread();
    if (MainFrame* frame = Frame()) frame->RemoveTrayIcon();
    session.Stop();
    serverConfig.Stop();
    StopDownloader();
    // The pages' streams leave the venue within this, whatever the venue does.
    session.EndStreamsBy(platform::SteadyNowMs() + kStreamEndMs);
    webSocket.Close();
    X509_free(serverCertificate);
    serverCertificate = nullptr;
    EVP_PKEY_free(serverKey);
    serverKey = nullptr;
    OpenSSL::Terminate();
}
