#include "bridge/ZAVO3Session.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include "core/Config.h"
#include "core/Logger.h"
#include "net/WebSocket.h"

namespace {
constexpr const char* kFile = "ZAVO3Session";
}  // namespace

namespace {

const char OK_BODY[] = "OK\r\n";
const char UPDATING_BODY[] = "UPDATING\r\n";

// The local configuration's list of the allowed page origins.
constexpr const char* kOrigins = "websocket.origin";

// A refused origin is told again after this period; at most this many origins are told in one.
constexpr std::int64_t kRefusedOriginPeriodMs = 60000;
constexpr std::size_t kRefusedOriginsTold = 16;

// "/zavo3" alone or followed by "?" and a query.
bool Target(const char* target, const char* path) {
    std::size_t n = std::strlen(path);
    return std::strncmp(target, path, n) == 0 && (target[n] == 0 || target[n] == '?');
}

// Scheme and host in lower case, the rest (port, anything else) as it stands.
std::string OriginKey(const std::string& origin) {
    std::string key = origin;
    std::size_t scheme = key.find("://");
    if (scheme == std::string::npos) return key;
    std::size_t host = key.find_first_of(":/?#", scheme + 3);
    if (host == std::string::npos) host = key.size();
    for (std::size_t i = 0; i < host; ++i)
        key[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[i])));
    return key;
}

// Every value of the request's fields named `name` in any letter case.
std::vector<std::string> Fields(WebSocket* connection, const char* name) {
    std::vector<std::string> values;
    for (const auto& field : connection->Request().values)
        if (strcasecmp(field.first.c_str(), name) == 0) values.push_back(field.second);
    return values;
}

}  // namespace

ZAVO3Session::ZAVO3Session(AppLink& app) : app(app) {}

ZAVO3Session::~ZAVO3Session() {
    Stop();
    std::map<WebSocket*, std::unique_ptr<ZAVO3Client>> ended;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ended.swap(clients);
    }
    ended.clear();
}

bool ZAVO3Session::Start(int devicesMs, int buttonsMs) {
    if (running) {
        ZAVO_LOG(LOG_DEBUG, "ZAVO3Session::Start", "ZAVO3Session は既に開始されています。");
        return false;
    }
    running = true;
    const bool devices = deviceThread.Start(
        "zavo-devices", [this, devicesMs] { DeviceThread(devicesMs); }, kFile,
        "ZAVO3Session::Start");
    const bool buttons = buttonThread.Start(
        "zavo-buttons", [this, buttonsMs] { ButtonThread(buttonsMs); }, kFile,
        "ZAVO3Session::Start");
    ZAVO_LOG(LOG_INFO, "ZAVO3Session::Start", "ZAVO3Session 開始します。");
    return devices && buttons;
}

bool ZAVO3Session::Stop() {
    if (running.exchange(false)) {
        deviceThread.Stop();
        buttonThread.Stop();
    }
    ZAVO_LOG(LOG_INFO, "ZAVO3Session::Stop", "ZAVO3Session 終了します。");
    return true;
}

bool ZAVO3Session::OriginAllowed(const std::string& origin) {
    if (!Config::Instance) return false;
    const std::string key = OriginKey(origin);
    // An empty entry keeps its place in the list and allows nothing.
    for (const std::string& entry : Config::Instance->GetList(kOrigins))
        if (!entry.empty() && OriginKey(entry) == key) return true;
    return false;
}

int ZAVO3Session::NextOriginIndex() {
    return Config::Instance ? static_cast<int>(Config::Instance->GetList(kOrigins).size()) : 0;
}

bool ZAVO3Session::WarnRefusedOrigin(const char* tag, const std::string& origin) {
    const std::int64_t now = platform::SteadyNowMs();
    {
        std::lock_guard<std::mutex> lock(refusedLock);
        auto it = refusedOrigins.find(origin);
        if (it != refusedOrigins.end() && now - it->second < kRefusedOriginPeriodMs) return false;
        if (it == refusedOrigins.end()) {
            // Origins come from outside: a client that sends ever new ones gets no more lines
            // at this level than the bound, nor more memory.
            std::erase_if(refusedOrigins,
                          [&](const auto& e) { return now - e.second >= kRefusedOriginPeriodMs; });
            if (refusedOrigins.size() >= kRefusedOriginsTold) return false;
            it = refusedOrigins.emplace(origin, now).first;
        }
        it->second = now;
    }
    ZAVO_LOG(LOG_WARN, tag,
             "オリジン({%s})が許可されていないため、接続を拒否します。"
             "許可する場合は設定 websocket.origin[{%d}] にこのオリジンを追加してください。",
             origin.c_str(), NextOriginIndex());
    return true;
}

bool ZAVO3Session::RequestOriginAllowed(WebSocket* connection, std::string& origin, bool& present) {
    std::vector<std::string> origins = Fields(connection, "Origin");
    present = !origins.empty();
    for (const std::string& o : origins) {
        if (!OriginAllowed(o)) {
            origin = o;
            return false;
        }
    }
    if (present) origin = origins.front();
    return true;
}

bool ZAVO3Session::OnConnect(WebSocket* connection, const char* path, const char* protocol) {
    const char* tag = "ZAVO3Session::OnConnect";
    if (path == nullptr) {
        ZAVO_LOG(LOG_DEBUG, tag, "リクエスト文字列が空のため、接続を拒否します。");
        return false;
    }
    if (!Target(path, PATH)) {
        ZAVO_LOG(LOG_DEBUG, tag,
                 "リクエスト文字列({%s})が管理対象({%s})外のため、接続を拒否します。", path, PATH);
        return false;
    }
    if (protocol != nullptr && std::strcmp(protocol, PROTOCOL) != 0) {
        ZAVO_LOG(LOG_DEBUG, tag,
                 "プロトコル文字列({%s})が管理対象({%s})外のため、接続を拒否します。", protocol,
                 PROTOCOL);
        return false;
    }
    std::string origin;
    bool present = false;
    if (!RequestOriginAllowed(connection, origin, present)) {
        if (!WarnRefusedOrigin(tag, origin))
            ZAVO_LOG(LOG_DEBUG, tag, "オリジン({%s})が許可されていないため、接続を拒否します。",
                     origin.c_str());
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (clients.count(connection)) {
        ZAVO_LOG(LOG_DEBUG, tag, "クライアントは既に接続済みのため、要求を無視します。");
        return false;
    }
    if (clients.empty()) Post(COMMAND_SERVER_CONFIG_PAUSE, 1);
    auto client = std::make_unique<ZAVO3Client>();
    // A page that could never get an answer is refused (the failed start is logged).
    if (!client->Start(this, connection)) {
        if (clients.empty()) Post(COMMAND_SERVER_CONFIG_PAUSE, 0);
        return false;
    }
    clients.emplace(connection, std::move(client));
    return true;
}

void ZAVO3Session::OnClose(WebSocket* connection) {
    std::unique_ptr<ZAVO3Client> client;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = clients.find(connection);
        if (it == clients.end()) return;
        client = std::move(it->second);
        clients.erase(it);
        if (clients.empty()) Post(COMMAND_SERVER_CONFIG_PAUSE, 0);
    }
    // Ends the sender thread and every stream before the connection object goes.
    client.reset();
}

bool ZAVO3Session::OnRequest(WebSocket* connection, const char* method, const char* target,
                             const char* version) {
    (void)version;
    if (target == nullptr || method == nullptr) return false;
    bool apply = Target(target, PATH);
    bool update = !apply && Target(target, "/zavo3/update");
    if (!apply && !update) return false;
    // Only what a page of an allowed origin, or a client that is not a browser, asks.
    std::string origin;
    bool present = false;
    bool allowed = RequestOriginAllowed(connection, origin, present);
    bool fetchSite = !Fields(connection, "Sec-Fetch-Site").empty();
    if (std::strcmp(method, "GET") != 0 || !allowed || (!present && fetchSite)) {
        ZAVO_LOG(LOG_DEBUG, "ZAVO3Session::OnRequest",
                 "要求({%s} {%s})は許可されていないため、応答しません。(オリジン:{%s})", method,
                 target, present ? origin.c_str() : "-");
        if (!allowed) WarnRefusedOrigin("ZAVO3Session::OnRequest", origin);
        return false;
    }
    const char* body = OK_BODY;
    if (apply) {
        Post(COMMAND_APPLY_INTERNET_SETTINGS, 1);
    } else if (app.RequestUpdate()) {
        body = UPDATING_BODY;
    }
    std::string answer = "HTTP/1.1 200 OK\r\n";
    answer += "Access-Control-Allow-Origin: *\r\n";
    answer += "Connection: Close\r\n";
    answer += "Content-Length: " + std::to_string(std::strlen(body)) + "\r\n";
    answer += "\r\n";
    answer += body;
    connection->Write(answer.data(), static_cast<int>(answer.size()));
    if (ZAVO_LOG(LOG_TRACE, "ZAVO3Session::OnRequest", "送信データ:{%d}バイト",
                 static_cast<int>(answer.size())))
        ZAVO_DUMP(answer.data(), answer.size());
    return true;
}

bool ZAVO3Session::OnTextMessage(WebSocket* connection, const char* data, int length,
                                 unsigned flags) {
    ZAVO3Client* client = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = clients.find(connection);
        if (it != clients.end()) client = it->second.get();
    }
    // Only this connection's OnClose, later on this same thread, removes the client.
    if (client) client->OnPiece(data, length, flags);
    return true;
}

std::size_t ZAVO3Session::ClientCountForTest() {
    std::lock_guard<std::mutex> lock(mutex);
    return clients.size();
}

ZAVO3Client* ZAVO3Session::ClientForTest(WebSocket* connection) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = clients.find(connection);
    return it == clients.end() ? nullptr : it->second.get();
}

void ZAVO3Session::DevicesChanged() {
    devicesChanged.exchange(1);
    deviceThread.Signal().Wake();
}

void ZAVO3Session::DeviceThread(int devicesMs) {
    platform::StopSignal& signal = deviceThread.Signal();
    while (deviceThread.Running()) {
        bool changed = devicesChanged.exchange(0) != 0;
        if (joyStick.TakeRescanRequest()) changed = true;
        // A device that was there but could not be opened yet (access comes a moment after the
        // node) is tried again at the interval; otherwise only a change is worth a rescan.
        if (changed || joyStick.ReopenPending()) joyStick.PollDevices();
        const std::int64_t until = joyStick.ReopenPending() ? platform::SteadyNowMs() + devicesMs
                                                            : platform::StopSignal::kNoDeadline;
        if (signal.WaitUntil(until)) break;
    }
}

bool ZAVO3Session::ButtonTurn() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (std::none_of(clients.begin(), clients.end(),
                         [](const auto& entry) { return entry.second->Subscribed(); }))
            return false;
    }
    joyStick.PollButtons();
    if (joyStick.RescanRequested()) deviceThread.Signal().Wake();
    std::lock_guard<std::mutex> lock(mutex);
    for (int i = 0; i < JoyStick::SLOTS; ++i) {
        std::uint32_t data1 = 0, mask = 0;
        if (!joyStick.Slot(i, data1, mask)) continue;
        std::string id = JoyStick::DeviceId(data1);
        std::string text = JoyStick::EventText(data1, mask);
        for (auto& entry : clients) entry.second->OnPos(id.c_str(), text.c_str());
    }
    return true;
}

void ZAVO3Session::ButtonThread(int buttonsMs) {
    platform::StopSignal& signal = buttonThread.Signal();
    // The schedule divides by the period: a caller's 0 is the shortest one.
    if (buttonsMs < 1) buttonsMs = 1;
    bool stopped = false;
    while (!stopped && buttonThread.Running()) {
        // Turn n comes at origin + n x buttonsMs: a late turn does not move the next, and turns
        // missed altogether are skipped, not made up in a burst.
        const std::int64_t origin = platform::SteadyNowMs();
        for (;;) {
            const std::int64_t started = platform::SteadyNowMs();
            if (!ButtonTurn()) break;
            const std::int64_t next = origin + ((started - origin) / buttonsMs + 1) * buttonsMs;
            // Another page's subscription wakes this wait early: no turn before its time.
            while (!(stopped = signal.WaitUntil(next)) && platform::SteadyNowMs() < next) {}
            if (stopped) break;
        }
        // Nobody wants the buttons: sleep until a page subscribes; its first turn comes at once.
        if (!stopped) stopped = signal.WaitUntil(platform::StopSignal::kNoDeadline);
    }
}
