#pragma once
// The server-side configuration: a Config whose keys come from a text file that its own thread
// fetches over HTTP or HTTPS from a list of addresses, first shortly after Start and then at a
// long interval, and replaces as a whole on every successful fetch. The page clients, the audio
// streams and the command thread read it at the same time: every lookup takes the map's lock
// shared and hands back a copy, so no reader sees a half-loaded map or keeps a pointer into it.
//
// The first ServerConfig constructed is ServerConfig::Instance; its destructor clears it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/AppLink.h"
#include "core/Config.h"
#include "core/Worker.h"
#include "net/ConnectionCut.h"
#include "platform/system/clock.h"

// Keys of the server-side file. A per-hall key is the hall name followed by its suffix, with
// nothing between ("A" and ".sip.port" give "A.sip.port").
namespace ServerKeys {
inline constexpr const char* kSipHostname = ".sip.hostname";
inline constexpr const char* kSipPort = ".sip.port";
inline constexpr const char* kKeepAliveHostname = ".keepalive.hostname";
inline constexpr const char* kKeepAlivePort = ".keepalive.port";
inline constexpr const char* kKeepAliveInterval = ".keepalive.interval";  // seconds
inline constexpr const char* kHolePunchPort = ".holepunch.port";
inline constexpr const char* kHolePunchInterval = ".holepunch.interval";  // seconds
// The keys that decide which program is downloaded and started: taken only from a fetch over
// HTTPS with a verified certificate.
inline constexpr const char* kApplicationVersion = "application.version";
inline constexpr const char* kApplicationFileHash = "application.file.hash";
inline constexpr const char* kApplicationFileUrls = "application.file.url";  // an indexed list

// hall + suffix.
std::string Hall(std::string_view hall, std::string_view suffix);
// hall + ".address[" + host + "]": the replacement address of a hall's DIST host.
std::string HallAddress(std::string_view hall, std::string_view host);
// "application.file.url[" + index + "]".
std::string ApplicationFileUrl(int index);
// One of the keys above that only a verified HTTPS fetch may set.
bool NeedsVerifiedSource(std::string_view key);
}  // namespace ServerKeys

// The local configuration's keys that start the polling, read by the application at start-up.
// Times are seconds, bounded so that they fit in milliseconds; a retry of 0 or less means the
// interval.
struct ServerConfigSettings {
    // The indexed list "server.config.url[0]", "[1]" ... (Config::GetList); no default.
    static constexpr const char* urls = "server.config.url";
    static constexpr int kMaxSeconds = 2147483;
    static constexpr IntSetting reloadInitial{"server.config.reload.initial", 30, 0, kMaxSeconds};
    static constexpr IntSetting reloadInterval{"server.config.reload.interval", 3600, 0,
                                               kMaxSeconds};
    static constexpr IntSetting reloadRetry{"server.config.reload.retry", 30, -kMaxSeconds,
                                            kMaxSeconds};
};

class ServerConfig : public Config {
public:
    static ServerConfig* Instance;
    // Bytes of a body that are used; a longer body is a failed fetch, never a cut file.
    static constexpr int kBodyLimit = 65535;
    // One fetch (connect, request, head and body) ends within this, however the server trickles.
    static constexpr int kFetchLimitMs = 30000;

    // What the owner hands the polling with its Start.
    struct Limits {
        // The deadline of one whole fetch.
        int fetchMs = kFetchLimitMs;
    };

    ServerConfig();
    ~ServerConfig() override;

    // Before Start: false (with a WARN line) when the same text is already listed.
    bool Add(const char* url);
    // Starts the reload thread; the first fetch comes initialMs after, later ones intervalMs
    // after a success and retryMs (intervalMs when 0 or less) after a failure. The thread asks app
    // for the proxy and posts the loads to it; app outlives the thread. Always true.
    bool Start(AppLink& app, int initialMs, int intervalMs, int retryMs, const Limits& limits);
    // The same with the default limits.
    bool Start(AppLink& app, int initialMs, int intervalMs, int retryMs);
    // Ends the thread, cutting a fetch under way; the map keeps its keys. Any thread, also the
    // reload thread itself.
    void Stop();
    // Pause: one more fetch, then no periodic fetch and no command from the first success on.
    // That fetch comes at once, but not more often than once per retry period (the interval when
    // the retry is 0 or less): after a fetch that succeeded within it, none (it is fresh enough);
    // after a failed one, when the period ends. Resume: periodic fetches again, an overdue one at
    // once.
    void Pause(bool pause);
    // A fetch at once, paused or not.
    void Reload();
    // Any thread: a page is connected, and polling waits for it to go.
    bool Paused() const { return paused.load(); }

    // A copy of the value, or absent.
    std::optional<std::string> GetString(const char* key) const;
    // The value as Config::GetInt reads it; def when absent.
    int GetInt(const char* key, int def) const;
    // The indexed list as Config::GetList reads it, all under one lock.
    std::vector<std::string> GetList(std::string_view name) const;

    // Replaces the whole map with the keys of text under the lock (every key taken). False, with
    // the map unchanged, when the text yields no key at all.
    bool LoadFromText(std::string_view text);

    // Body of the reload thread.
    void ReloadThread();

    // Turns the reload thread has finished since Start (tests wait on it).
    int TurnsForTest() const { return turns.load(); }
    // The reload thread's wait, as the tests watch it.
    platform::StopSignal& WaitForTest() { return reloadThread.Signal(); }

protected:
    // The clear-and-refill of a fetch. Without verified, the keys that choose the program are
    // left out and counted in withheld. False, with the map unchanged, when no key is left.
    bool Refill(std::string_view text, bool verified, int& withheld);
    // One fetch from the address at currentIndex; now is the time taken at the start of the turn.
    void Fetch(std::int64_t now);
    // A failed fetch: the next address, and the retry period.
    void Failed(std::int64_t now);
    // When the thread looks again: at once for a reload, never while a pause holds every fetch
    // back, else when the next fetch is due (the pause's own included).
    std::int64_t NextTurnMs() const;
    // The pause's fetch is to be made now; one that a fresh fetch makes needless is dropped.
    bool PauseFetchDue(std::int64_t now);
    std::int64_t RetryPeriodMs() const { return retryMs > 0 ? retryMs : intervalMs; }

    std::unique_ptr<char[]> buffer;  // kBodyLimit + 1 bytes: the body and one byte beyond
    AppLink* app = nullptr;          // from Start on, for the reload thread
    Limits limits;                   // from Start on
    std::vector<std::string> urls;
    std::atomic<bool> paused{false};
    std::atomic<bool> reloadNow{false};
    std::atomic<bool> pauseFetch{false};  // the pause's one fetch is wanted
    Worker reloadThread;                  // its run flag is the polling's `running`
    int initialMs = 0;
    int intervalMs = 0;
    int retryMs = 0;
    int lastGoodIndex = -1;
    int currentIndex = 0;
    std::int64_t dueMs = 0;
    std::int64_t lastFetchMs = -1;  // when the last fetch began; -1: none since Start
    bool lastFetchOk = false;
    mutable std::shared_mutex mapLock;
    ConnectionCut fetchCut;  // the connection of a fetch under way, cut by Stop
    std::atomic<int> turns{0};
};
