#pragma once
// Fetches a new version of the program file in the background: its own thread tries the
// server configuration's "application.file.url[N]" addresses in turn, waits between failed
// attempts, streams the body into "<path>.downloading" and gives it the name `path` once the whole
// body has arrived; then it posts COMMAND_UPDATE_DOWNLOADED (byte count, path) and ends.
//
// Neither the size nor the hash of the file is checked here beyond a ceiling on the size: the
// command thread checks the hash of what arrives. A body cut short by the server's close counts as
// complete (HTTP/1.0 ends at the close); its hash tells it apart.
//
// Every attempt is bounded: the connect, the request and the answer's head within the head limit
// (kHeadLimitMs), then the body at a floor rate (at least kRateFloorBytes in every kRateWindowMs),
// so a server that trickles fails its attempt instead of holding the thread. Stop cuts the
// connection of an attempt under way and returns at once; a cut attempt leaves no target and posts
// nothing.
//
// Only the command thread calls Start and Stop (the exit calls Stop once that thread has ended).
// After the thread ends by itself, it stays held until the next Stop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/Worker.h"
#include "net/ConnectionCut.h"

class AppLink;
class HttpClient;
class ServerConfig;

namespace platform::fs {
class OutputFile;
}

class Downloader {
public:
    static constexpr int kBufferSize = 4096;
    // A body longer than this is a failed attempt, never a file.
    static constexpr std::int64_t kSizeLimit = 256 * 1024 * 1024;
    static constexpr const char* kWorkingSuffix = ".downloading";
    static constexpr int kHeadLimitMs = 30000;
    static constexpr int kRateWindowMs = 30000;
    static constexpr std::int64_t kRateFloorBytes = 32 * 1024;

    // What the owner hands the download with its Start.
    struct Limits {
        std::int64_t sizeLimit = kSizeLimit;
        int headLimitMs = kHeadLimitMs;
        // The rate floor: at least rateFloorBytes in every rateWindowMs.
        std::int64_t rateFloorBytes = kRateFloorBytes;
        int rateWindowMs = kRateWindowMs;
    };

    Downloader();
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // The folder under which every download goes: a target must lie in a folder directly inside
    // it. Set once at start-up, before the first Start.
    void SetUpdateDir(const std::string& dir) { updateDir = dir; }

    // Reads the addresses anew and starts the thread; the first attempt is immediate, later ones
    // come retryMs (intervalMs when retryMs <= 0) after a failure. The thread asks app for the
    // proxy and posts the download to it; app outlives the thread. False, with a WARN line and no
    // thread, when there is no address at index 0 or the target lies elsewhere. A thread still
    // held is stopped first.
    bool Start(AppLink& app, ServerConfig* source, const std::string& path, int intervalMs,
               int retryMs, const Limits& limits);
    // The same with the default limits.
    bool Start(AppLink& app, ServerConfig* source, const std::string& path, int intervalMs,
               int retryMs);
    // Ends and joins the thread, cutting an attempt under way; always true.
    bool Stop();

    // Turns the thread has finished since Start (tests wait on it).
    int TurnsForTest() const { return turns.load(); }
    bool RunningForTest() const { return thread.Running(); }

private:
    void Download();
    // One attempt; false when the thread is to end.
    bool Attempt(std::int64_t& nextMs);
    // Streams the body into file within the rate floor; the last count read (negative: failed).
    int ReadBody(HttpClient& client, platform::fs::OutputFile& file, std::int64_t& total,
                 bool& written);
    // A failed attempt: the next address, and the wait.
    void Failed(std::int64_t& nextMs);
    bool TargetAllowed(const std::string& target) const;

    std::unique_ptr<char[]> buffer;
    AppLink* app = nullptr;
    ServerConfig* source = nullptr;
    std::string path;
    std::vector<std::string> urls;
    int intervalMs = 0;
    int retryMs = 0;
    int urlIndex = 0;
    std::string updateDir;
    Limits limits;
    std::atomic<int> turns{0};
    // The attempt's connection, cut by Stop.
    ConnectionCut cut;
    Worker thread;
};
