/*
 * Downloads the program's update on a worker thread, from a list of URLs, into a file inside the
 * update folder. Start checks the URLs and the target, fills the fields the thread reads and
 * starts the thread. Stop, which the destructor also calls, cuts any transfer through the shared
 * cut and stops the thread. The thread retries on a timer, moving to the next URL after each
 * failure. It ends after a saved download, a save error or a stop, and a saved file is posted to
 * the application as COMMAND_UPDATE_DOWNLOADED with its size and path.
 */
#include "setup/Downloader.h"

#include "bridge/AppLink.h"
#include "bridge/ServerConfig.h"
#include "core/Logger.h"
#include "net/HttpClient.h"
#include "net/OpenSSL.h"
#include "platform/files/fs.h"

namespace {

constexpr const char* kFile = "Downloader.cpp";
constexpr const char* kTag = "Downloader::Download";
// One wait of the loop; a due attempt is noticed at most this long after its time.
constexpr std::int64_t kTurnMs = 100;

// A name that stays a file inside its folder.
bool FileNameAllowed(const std::string& name) {
    return !name.empty() && name != "." && name != "..";
}

}  // namespace

// One buffer of kBufferSize bytes, reused by every read of every attempt.
Downloader::Downloader() : buffer(new char[kBufferSize]) {}

Downloader::~Downloader() { Stop(); }

// With updateDir /u, the target /u/v1/app passes; /u/app fails because its folder's parent is /,
// not /u. An empty updateDir rejects every target.
bool Downloader::TargetAllowed(const std::string& target) const {
    // The target's folder is one entry directly inside the update folder.
    const std::string folder = platform::fs::ParentPath(target);
    const std::string name = platform::fs::FileName(folder);
    return !updateDir.empty() &&
           platform::fs::ParentPath(folder) == platform::fs::ToNative(updateDir) && !name.empty() &&
           FileNameAllowed(name) && FileNameAllowed(platform::fs::FileName(target));
}

bool Downloader::Start(AppLink& link, ServerConfig* config, const std::string& target, int interval,
                       int retry) {
    return Start(link, config, target, interval, retry, Limits{});
}

bool Downloader::Start(AppLink& link, ServerConfig* config, const std::string& target, int interval,
                       int retry, const Limits& given) {
    // The fields below belong to the thread while it is held.
    Stop();
    source = config;
    urls.clear();
    // A null config leaves the list empty, so Start fails.
    if (source) urls = source->GetList(ServerKeys::kApplicationFileUrls);
    if (urls.empty()) {
        ZAVO_LOG(LOG_WARN, "Downloader::Start", "ダウンロード対象のURLが指定されていません。");
        return false;
    }
    if (!TargetAllowed(target)) {
        ZAVO_LOG(LOG_WARN, "Downloader::Start",
                 "ダウンロード先が更新フォルダーの中にありません: {%s}", target);
        return false;
    }
    app = &link;
    limits = given;
    path = target;
    intervalMs = interval;
    retryMs = retry;
    urlIndex = 0;
    turns = 0;
    // Allow undoes the Cut of the previous Stop before the new thread starts.
    cut.Allow();
    return thread.Start(
        "zavo-download", [this] { Download(); }, kFile, "Downloader::Start");
}

bool Downloader::Stop() {
    // The lambda cuts the transfer in progress so a blocked request or read can return. Always
    // returns true.
    thread.Stop([this] { cut.Cut(); });
    return true;
}

void Downloader::Download() {
    // If the target's folder cannot be made, the thread ends without any attempt.
    if (!platform::fs::CreateDirectories(platform::fs::ParentPath(path))) return;
    OpenSSL guard;
    // The first attempt is due at once.
    std::int64_t nextMs = platform::SteadyNowMs();
    ZAVO_LOG(LOG_DEBUG, kTag, "最新プログラムの取得を開始します。");
    while (thread.Running()) {
        // Attempt returns false when the thread is to end: the file was saved or could not be
        // saved.
        if (platform::SteadyNowMs() >= nextMs && !Attempt(nextMs)) break;
        // The deadline is fixed before the turn counts, so a test that moves a manual clock once
        // it sees the count always wakes this wait.
        const std::int64_t wake = platform::SteadyNowMs() + kTurnMs;
        ++turns;
        // A true wait means the stop signal came.
        if (thread.Signal().WaitUntil(wake)) break;
    }
    ZAVO_LOG(LOG_DEBUG, kTag, "最新プログラムの取得を終了します。");
    // A last increment follows the end message, so a watcher of turns also sees that the thread
    // ended.
    ++turns;
}

void Downloader::Failed(std::int64_t& nextMs) {
    // With three URLs, index 2 wraps to 0. The next attempt waits retryMs, or intervalMs when
    // retryMs is 0 or less. urls is never empty here, because Start refused an empty list.
    urlIndex = (urlIndex + 1) % static_cast<int>(urls.size());
    nextMs = platform::SteadyNowMs() + (retryMs > 0 ? retryMs : intervalMs);
}

bool Downloader::Attempt(std::int64_t& nextMs) {
    const std::string& url = urls[static_cast<std::size_t>(urlIndex)];
    const std::string shown = HttpClient::WithoutUserInfo(url);
    HttpClient client("HTTP/1.0");
    if (std::unique_ptr<std::string> proxy = app->GetProxy()) client.SetProxy(proxy->c_str());
    client.SetCut(&cut);
    // This deadline covers the request, headLimitMs from now; ReadBody sets its own deadlines for
    // the body.
    client.SetDeadline(platform::SteadyNowMs() + limits.headLimitMs);
    const int status = client.Request(url.c_str(), "GET", nullptr, 0);
    if (status != 200) {
        Failed(nextMs);
        ZAVO_LOG(LOG_WARN, kTag, "最新プログラム取得失敗({%d}): GET {%s}", status, shown);
        return true;
    }

    // The body goes to path plus kWorkingSuffix and is renamed only once it is complete, so path
    // never holds a partial download.
    const std::string working = path + kWorkingSuffix;
    const std::string folder = platform::fs::ParentPath(path);
    auto saveFailed = [&] {
        // A failed open, write or close removes the whole target folder and ends the thread
        // without a retry.
        platform::fs::RemoveTree(folder);
        ZAVO_LOG(LOG_WARN, kTag, "最新プログラムを保存できません: {%s}", path);
        return false;
    };
    platform::fs::OutputFile file;
    if (!file.Open(working)) return saveFailed();

    std::int64_t total = 0;
    bool written = true;
    const int n = ReadBody(client, file, total, written);
    if (!file.Close() || !written) return saveFailed();
    // The size is checked before the read's result; an oversized body removes only the working
    // file and counts as a failure to retry.
    if (total > limits.sizeLimit) {
        platform::fs::RemoveFile(working);
        Failed(nextMs);
        ZAVO_LOG(LOG_WARN, kTag,
                 "最新プログラム取得失敗(サイズが{%d}バイトを超えています): GET {%s}",
                 static_cast<int>(limits.sizeLimit), shown);
        return true;
    }
    if (n < 0) {
        Failed(nextMs);
        ZAVO_LOG(LOG_WARN, kTag, "最新プログラム取得失敗(Read): GET {%s}", shown);
        return true;
    }

    // A failed rename ends the thread without a log entry.
    if (!platform::fs::Rename(working, path)) return false;
    ZAVO_LOG(LOG_INFO, kTag, "最新プログラム取得完了({%d}): GET {%s} [{%d} bytes]", 200, shown,
             static_cast<int>(total));
    app->PostCommand(COMMAND_UPDATE_DOWNLOADED, static_cast<int>(total), path.c_str());
    return false;
}

int Downloader::ReadBody(HttpClient& client, platform::fs::OutputFile& file, std::int64_t& total,
                         bool& written) {
    // Each window must bring the floor: a server that trickles fails the read at the window's end.
    std::int64_t windowBytes = 0;
    client.SetDeadline(platform::SteadyNowMs() + limits.rateWindowMs);
    int n;
    while ((n = client.Read(buffer.get(), kBufferSize)) > 0) {
        total += n;
        // The read that passes the limit is not written, and total keeps its bytes so the caller
        // sees the excess.
        if (total > limits.sizeLimit) break;
        if (!file.Write(buffer.get(), static_cast<std::size_t>(n))) {
            written = false;
            break;
        }
        windowBytes += n;
        if (windowBytes >= limits.rateFloorBytes) {
            windowBytes = 0;
            client.SetDeadline(platform::SteadyNowMs() + limits.rateWindowMs);
        }
    }
    return n;
}
