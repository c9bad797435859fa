// The reload thread of the server configuration: when to fetch, the fetch, the address choice.
#include <algorithm>
#include <cstring>

#include "bridge/ServerConfig.h"
#include "core/Logger.h"
#include "net/HttpClient.h"
#include "net/OpenSSL.h"

namespace {

constexpr const char* kFile = "ServerConfig";
constexpr const char* kTag = "ServerConfig::ReloadThread";

}  // namespace

bool ServerConfig::Start(AppLink& link, int initial, int interval, int retry) {
    return Start(link, initial, interval, retry, Limits{});
}

bool ServerConfig::Start(AppLink& link, int initial, int interval, int retry, const Limits& given) {
    Stop();  // a second Start replaces the thread instead of leaking it
    app = &link;
    limits = given;
    paused.exchange(false);
    reloadNow.exchange(false);
    pauseFetch.exchange(false);
    lastFetchMs = -1;
    lastFetchOk = false;
    initialMs = initial;
    intervalMs = interval;
    retryMs = retry;
    currentIndex = 0;
    lastGoodIndex = -1;
    turns = 0;
    fetchCut.Allow();
    reloadThread.Start(
        "zavo-config", [this] { ReloadThread(); }, kFile, "ServerConfig::Start");
    return true;
}

void ServerConfig::ReloadThread() {
    OpenSSL guard;
    dueMs = platform::SteadyNowMs() + initialMs;
    ZAVO_LOG(LOG_DEBUG, kTag, "サーバー設定情報の取得を開始します。");
    if (urls.empty()) {
        // No address can ever be fetched (the list is fixed before Start): wait for the stop.
        ZAVO_LOG(LOG_DEBUG, kTag, "サーバー設定情報の取得先がありません。");
        reloadThread.Signal().WaitUntil(platform::StopSignal::kNoDeadline);
    }
    while (reloadThread.Running()) {
        const std::int64_t now = platform::SteadyNowMs();
        bool fetch;
        if (reloadNow.load() || PauseFetchDue(now))
            fetch = true;
        else if (now < dueMs)
            fetch = false;
        else if (lastGoodIndex < 0)
            fetch = true;
        else
            fetch = !paused.load();  // a held-back fetch stays due until the pause ends
        if (fetch) Fetch(now);
        ++turns;
        // Asleep until the next fetch is due; Reload, Pause and Stop wake it.
        if (reloadThread.Signal().WaitUntil(NextTurnMs())) break;
    }
    ZAVO_LOG(LOG_DEBUG, kTag, "サーバー設定情報の取得を終了します。");
}

std::int64_t ServerConfig::NextTurnMs() const {
    if (reloadNow.load()) return 0;
    // Paused after a success, no periodic fetch is due until the pause ends.
    std::int64_t next =
        lastGoodIndex >= 0 && paused.load() ? platform::StopSignal::kNoDeadline : dueMs;
    if (pauseFetch.load())
        next = std::min(next, lastFetchMs < 0 ? 0 : lastFetchMs + RetryPeriodMs());
    return next;
}

// Pages that connect and leave in a loop must not make the program hammer its servers: the
// pause's fetch, which lets the first page see fresh keys, comes once per retry period at most.
bool ServerConfig::PauseFetchDue(std::int64_t now) {
    if (!pauseFetch.load()) return false;
    if (lastFetchMs < 0 || now >= lastFetchMs + RetryPeriodMs()) return true;
    if (lastFetchOk) pauseFetch.exchange(false);
    return false;
}

void ServerConfig::Failed(std::int64_t now) {
    currentIndex = (currentIndex + 1) % static_cast<int>(urls.size());
    dueMs = now + RetryPeriodMs();
}

void ServerConfig::Fetch(std::int64_t now) {
    reloadNow.exchange(false);
    // Any fetch serves the pause's page.
    pauseFetch.exchange(false);
    lastFetchMs = now;
    lastFetchOk = false;
    const std::string& url = urls[static_cast<std::size_t>(currentIndex)];
    const std::string shown = HttpClient::WithoutUserInfo(url);

    HttpClient client("HTTP/1.0");
    if (std::unique_ptr<std::string> proxy = app->GetProxy()) client.SetProxy(proxy->c_str());
    client.SetCut(&fetchCut);
    client.SetDeadline(platform::SteadyNowMs() + limits.fetchMs);
    const int status = client.Request(url.c_str(), "GET", nullptr, 0);
    if (status != 200) {
        Failed(now);
        ZAVO_LOG(LOG_WARN, kTag, "サーバー設定情報取得失敗({%d}): GET {%s}", status, shown);
        return;
    }

    // One byte beyond the limit tells a body that is too long from one that fits.
    std::memset(buffer.get(), 0, kBodyLimit + 1);
    const int read = client.Read(buffer.get(), kBodyLimit + 1);
    if (read <= 0) {
        Failed(now);
        ZAVO_LOG(LOG_WARN, kTag, "サーバー設定情報取得失敗(Read): GET {%s}", shown);
        return;
    }
    if (read > kBodyLimit) {
        Failed(now);
        ZAVO_LOG(LOG_WARN, kTag,
                 "サーバー設定情報取得失敗(サイズが{%d}バイトを超えています): GET {%s}", kBodyLimit,
                 shown);
        return;
    }

    // The text ends at its first NUL byte. A fetch that succeeded over HTTPS had its
    // certificate and host name verified by the client.
    const std::string_view text(buffer.get(), ::strnlen(buffer.get(), static_cast<size_t>(read)));
    const bool verified = url.starts_with("https://");
    int withheld = 0;
    if (!Refill(text, verified, withheld)) {
        Failed(now);
        ZAVO_LOG(LOG_WARN, kTag, "サーバー設定情報取得失敗(設定がありません): GET {%s}", shown);
        return;
    }
    dueMs = now + intervalMs;
    lastFetchOk = true;
    ZAVO_LOG(LOG_INFO, kTag, "サーバー設定情報取得完了({%d}): GET {%s}", status, shown);
    if (withheld > 0) {
        ZAVO_LOG(LOG_WARN, kTag,
                 "HTTPSで取得していないため、更新情報({%d}件)を使用しません: GET {%s}", withheld,
                 shown);
    }
    if (!paused.load()) {
        app->PostCommand(
            lastGoodIndex < 0 ? COMMAND_SERVER_CONFIG_LOADED : COMMAND_SERVER_CONFIG_RELOADED, 0,
            "");
    }
    lastGoodIndex = currentIndex;
}
