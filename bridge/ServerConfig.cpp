/*
 * Implements the server-side configuration's lookups, its key helpers and the controls of its
 * reload thread. Add collects the addresses before Start; Pause and Reload only set flags and wake
 * the thread, which decides what to fetch. Every lookup takes mapLock shared and returns a copy.
 * Refill takes it exclusively and swaps the whole map, so a reader sees either the old keys or the
 * new ones.
 */
#include "bridge/ServerConfig.h"

#include <cstring>
#include <mutex>

#include "core/Logger.h"
#include "net/HttpClient.h"

ServerConfig* ServerConfig::Instance = nullptr;

namespace {
constexpr const char* kFile = "ServerConfig";
}  // namespace

namespace ServerKeys {

std::string Hall(std::string_view hall, std::string_view suffix) {
    std::string key(hall);
    key.append(suffix);
    return key;
}

std::string HallAddress(std::string_view hall, std::string_view host) {
    std::string key(hall);
    // Example: hall "A" and host "dist1" give "A.address[dist1]".
    key.append(".address[").append(host).append("]");
    return key;
}

std::string ApplicationFileUrl(int index) { return Config::ListKey(kApplicationFileUrls, index); }

bool NeedsVerifiedSource(std::string_view key) {
    // Every key of the address list's form, whatever stands between its brackets.
    const std::string_view urls = kApplicationFileUrls;
    // "application.file.url[2]" and "application.file.url[x]" match. "application.file.url" alone
    // and "application.file.urls" do not, because the text after the prefix must begin with '['.
    return key == kApplicationVersion || key == kApplicationFileHash ||
           (key.starts_with(urls) && key.substr(urls.size()).starts_with('['));
}

}  // namespace ServerKeys

ServerConfig::ServerConfig() : buffer(new char[kBodyLimit + 1]) {
    // The extra byte past kBodyLimit is what lets a fetch tell a body that is too long from one
    // that just fits.
    std::memset(buffer.get(), 0, kBodyLimit + 1);
    // The local configuration is Config::Instance; the server's never stands in for it.
    if (Config::Instance == this) Config::Instance = nullptr;
    if (Instance == nullptr) Instance = this;
}

ServerConfig::~ServerConfig() {
    Stop();
    // Only the registered instance clears the pointer; any later ServerConfig leaves it alone.
    if (Instance == this) Instance = nullptr;
}

bool ServerConfig::Add(const char* url) {
    // A null url is kept as empty text and takes part in the duplicate check like any other
    // address.
    const std::string text = url != nullptr ? url : "";
    for (const std::string& u : urls) {
        if (u == text) {
            ZAVO_LOG(LOG_WARN, "ServerConfig::Add", "サーバーURLは登録済みです:{%s}",
                     HttpClient::WithoutUserInfo(text));
            return false;
        }
    }
    urls.push_back(text);
    ZAVO_LOG(LOG_DEBUG, "ServerConfig::Add", "サーバーURLを追加:{%s}",
             HttpClient::WithoutUserInfo(text));
    return true;
}

void ServerConfig::Stop() {
    // The cut runs as the thread is told to stop, so a fetch under way ends at once instead of at
    // its deadline.
    reloadThread.Stop([this] { fetchCut.Cut(); });
}

void ServerConfig::Pause(bool pause) {
    if (pause) {
        pauseFetch.exchange(true);
        paused.exchange(true);
        ZAVO_LOG(LOG_DEBUG, "ServerConfig::Pause", "サーバー設定情報を更新後、取得を停止します。");
    } else {
        // Resuming also drops a reload that was asked for and not yet made.
        reloadNow.exchange(false);
        pauseFetch.exchange(false);
        paused.exchange(false);
        ZAVO_LOG(LOG_DEBUG, "ServerConfig::Pause", "サーバー設定情報の取得を再開します。");
    }
    // The thread sleeps until its next fetch is due: the change is its next turn.
    reloadThread.Signal().Wake();
}

void ServerConfig::Reload() {
    reloadNow.exchange(true);
    ZAVO_LOG(LOG_DEBUG, "ServerConfig::Reload", "サーバー設定情報を更新します。");
    reloadThread.Signal().Wake();
}

std::optional<std::string> ServerConfig::GetString(const char* key) const {
    std::shared_lock<std::shared_mutex> lock(mapLock);
    // The copy is made while the shared lock is held, so no caller keeps a reference into the map.
    return Config::GetString(key);
}

int ServerConfig::GetInt(const char* key, int def) const {
    std::shared_lock<std::shared_mutex> lock(mapLock);
    return Config::GetInt(key, def);
}

std::vector<std::string> ServerConfig::GetList(std::string_view name) const {
    std::shared_lock<std::shared_mutex> lock(mapLock);
    return Config::GetList(name);
}

bool ServerConfig::LoadFromText(std::string_view text) {
    int withheld = 0;
    // Local text counts as verified, so even the program-choosing keys are taken; the withheld
    // count is not needed here.
    return Refill(text, true, withheld);
}

bool ServerConfig::Refill(std::string_view text, bool verified, int& withheld) {
    std::unique_lock<std::shared_mutex> lock(mapLock);
    // The keys in force are kept aside so they can be put back if the new text yields nothing.
    auto previous = std::move(values);
    values.clear();
    lineCount = 0;
    Config::LoadFromText(text);
    withheld = 0;
    if (!verified) {
        withheld = static_cast<int>(std::erase_if(
            values, [](const auto& v) { return ServerKeys::NeedsVerifiedSource(v.first); }));
    }
    // The test comes after the withholding, so an unverified text that holds only program keys
    // also leaves the map unchanged, while withheld still reports how many were dropped.
    if (values.empty()) {
        // A page that is no configuration file (a captive network's login page) must not wipe
        // the keys in force.
        values = std::move(previous);
        return false;
    }
    return true;
}
