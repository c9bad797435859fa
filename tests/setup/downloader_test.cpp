// The download thread against local servers, turn by turn on the manual clock: which address each
// attempt uses, when it retries, what it leaves on disk, what it logs and what it posts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridge/AppLink.h"
#include "bridge/ServerConfig.h"
#include "fakes/ConfigServer.h"
#include "fakes/LogCapture.h"
#include "fakes/RefusingPort.h"
#include "platform/files/fs.h"
#include "platform/system/clock.h"
#include "setup/Downloader.h"

namespace {

using zavo_test::ConfigServer;
using zavo_test::LogCapture;
using zavo_test::TempDir;

// Starting reading of the manual clock, and the base for At(): At({0, 500}) gives {kT0, kT0 +
// 500}, the absolute times the server records for its requests.
constexpr std::int64_t kT0 = 5'000'000;

// Records each command the downloader posts and lets a test block until the first one arrives.
// PostCommand is called from the download thread while the test reads, so every access to posted
// goes through mutex.
class PostedCommands : public AppLink {
public:
    struct Posted {
        int code;
        int param;
        std::string text;
    };
    // A null text is stored as an empty string, so the tests can compare text with target without
    // a null check.
    void PostCommand(int code, int param, const char* text) override {
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back({code, param, text ? text : ""});
        changed.notify_all();
    }
    std::unique_ptr<std::string> GetProxy() override { return nullptr; }
    bool RequestUpdate() override { return false; }
    // Returns a copy taken under the lock, so a test can index the result while the download
    // thread may still post.
    std::vector<Posted> All() {
        std::lock_guard<std::mutex> lock(mutex);
        return posted;
    }
    // Waits up to 30 seconds for at least one post and returns false on timeout. The predicate
    // also covers a post that landed before the wait began, and spurious wakeups.
    bool WaitForOne() {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return !posted.empty(); });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Posted> posted;
};

// Polls the turn counter every 2 ms until it reaches n or 30 seconds pass. The ASSERT only leaves
// this helper, so a caller that times out goes on with a failed test rather than stopping.
void WaitForTurns(const Downloader& d, int n) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (d.TurnsForTest() < n && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_GE(d.TurnsForTest(), n) << "the download thread did not finish its turn";
}

class DownloaderTest : public ::testing::Test {
protected:
    // The manual clock is set before any downloader turn can read it. target sits one folder below
    // the update folder, the only shape of target that Start accepts in
    // StartRefusesATargetNotDirectlyInAFolderOfTheUpdateFolder.
    void SetUp() override {
        platform::UseManualClockForTest(kT0, 1'600'000'000'000'000);
        updateDir = dir / ".update";
        target = updateDir + "/abc/ZAVO3.1.exe";
        downloader.SetUpdateDir(updateDir);
    }
    // Stops and joins the thread first, then puts the real clock back for the next test.
    void TearDown() override {
        downloader.Stop();
        platform::UseRealClockForTest();
    }

    // The server configuration with these download addresses from index 0.
    void Addresses(const std::vector<std::string>& urls) {
        // Each address becomes its own line keyed by its index, so {"/a", "/b"} gives the keys for
        // indices 0 and 1 after the leading "other" line.
        std::string text = "other: 1\n";
        for (std::size_t i = 0; i < urls.size(); ++i)
            text += ServerKeys::ApplicationFileUrl(static_cast<int>(i)) + ": \"" + urls[i] + "\"\n";
        ASSERT_TRUE(source.LoadFromText(text));
    }
    // Waiting for the first turn makes sure the attempt at kT0 has been made before a test moves
    // the clock.
    void Start(int intervalMs, int retryMs, const Downloader::Limits& limits = {}) {
        ASSERT_TRUE(downloader.Start(app, &source, target, intervalMs, retryMs, limits));
        WaitForTurns(downloader, 1);
    }
    // Moves the manual clock on by turns of 100 ms.
    void Advance(int ms) {
        // Steps of 100 ms, each followed by a wait for one more turn, so the thread sees every
        // step. A count that is not a multiple of 100 rounds up: 150 makes two steps, 200 ms.
        for (int done = 0; done < ms; done += 100) {
            const int turns = downloader.TurnsForTest();
            platform::AdvanceClockForTest(100);
            WaitForTurns(downloader, turns + 1);
        }
    }
    std::vector<std::int64_t> At(std::initializer_list<std::int64_t> offsets) {
        std::vector<std::int64_t> out;
        for (auto o : offsets) out.push_back(kT0 + o);
        return out;
    }
    std::string Read(const std::string& path) {
        std::string data;
        // A missing file fails the test, names the path, and returns an empty string.
        EXPECT_TRUE(platform::fs::ReadFile(path, data)) << path;
        return data;
    }
    // The downloads that end by themselves: waits for the post, then for the thread.
    void WaitForEnd() {
        // Only for runs that post: with no post in 30 seconds the test stops here. The thread
        // stays held after posting, so Stop is still needed to end it.
        ASSERT_TRUE(app.WaitForOne());
        downloader.Stop();
    }

    // The function and level prefixes are part of every expected line below, for example
    // "Downloader::Start [WARN] : ".
    LogCapture log{ADD_FUNCTION | ADD_LEVEL, 0x00FFFF00};
    PostedCommands app;
    ConfigServer server;
    ServerConfig source;
    TempDir dir;
    std::string updateDir;
    std::string target;
    // Declared last, so it is destroyed first, before the app, server and configuration it was
    // started with.
    Downloader downloader;
};

// An address at index 1 alone is not enough. Start fails, no thread runs, and Stop on the idle
// downloader still returns true. No request is made, and one WARN line is logged.
TEST_F(DownloaderTest, StartNeedsAnAddressAtIndexZero) {
    ASSERT_TRUE(source.LoadFromText(ServerKeys::ApplicationFileUrl(1) + ": " + server.Url("/a")));
    EXPECT_FALSE(downloader.Start(app, &source, target, 1000, 1000));
    EXPECT_FALSE(downloader.RunningForTest());
    EXPECT_TRUE(downloader.Stop());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_NE(
        log.Text().find("Downloader::Start [WARN] : ダウンロード対象のURLが指定されていません。"),
        std::string::npos);
}

// Each target is refused: one directly in the update folder, one two levels down, one outside it,
// ones with "." or ".." parts, and ones with no file name. None of them makes a request or even
// creates the update folder.
TEST_F(DownloaderTest, StartRefusesATargetNotDirectlyInAFolderOfTheUpdateFolder) {
    Addresses({server.Url("/a")});
    for (const std::string& t :
         {updateDir + "/ZAVO3.1.exe", updateDir + "/a/b/ZAVO3.1.exe", dir / "x/ZAVO3.1.exe",
          updateDir + "/../ZAVO3.1.exe", updateDir + "/./ZAVO3.1.exe", updateDir + "/abc/",
          updateDir + "/abc/../ZAVO3.1.exe", updateDir + "/abc/..", updateDir + "/abc/."}) {
        EXPECT_FALSE(downloader.Start(app, &source, t, 1000, 1000)) << t;
    }
    EXPECT_FALSE(downloader.RunningForTest());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_FALSE(platform::fs::Exists(updateDir));
}

TEST_F(DownloaderTest, FailingAddressesAreTriedInTurnAndEachFailureNamesItsAddress) {
    RefusingPort refusing;
    const std::string closed = "http://127.0.0.1:" + std::to_string(refusing.Port()) + "/c";
    server.Script("/a", {ConfigServer::Status(404)});
    server.Script("/b", {ConfigServer::Status(500)});
    Addresses({server.Url("/a"), server.Url("/b"), closed});
    // A long interval and a 500 ms retry, so every attempt in the 1500 ms below is a retry to the
    // next address.
    Start(60000, 500);
    Advance(1500);
    std::vector<std::string> paths;
    for (const auto& r : server.Requests()) paths.push_back(r.path);
    // /a at 0 gets 404 and /b at 500 gets 500. The refused port at 1000 never reaches this server.
    // The list then wraps to /a at 1500.
    EXPECT_EQ(paths, (std::vector<std::string>{"/a", "/b", "/a"}));
    EXPECT_EQ(server.Times(), At({0, 500, 1500}));
    EXPECT_TRUE(app.All().empty());
    downloader.Stop();
    const std::string text = log.Text();
    const std::string tag = "Downloader::Download [WARN] : 最新プログラム取得失敗";
    std::size_t a1 = text.find(tag + "(404): GET " + server.Url("/a"));
    std::size_t b = text.find(tag + "(500): GET " + server.Url("/b"));
    // A refused connection has no HTTP status and is logged with -1.
    std::size_t c = text.find(tag + "(-1): GET " + closed);
    std::size_t a2 = text.find(tag + "(404): GET " + server.Url("/a"), a1 + 1);
    ASSERT_NE(a2, std::string::npos) << text;
    // The failure lines appear in attempt order, and each one names its own address.
    EXPECT_TRUE(a1 < b && b < c && c < a2) << text;
    EXPECT_NE(text.find("Downloader::Download [DEBUG] : 最新プログラムの取得を開始します。"),
              std::string::npos);
    EXPECT_NE(text.find("Downloader::Download [DEBUG] : 最新プログラムの取得を終了します。"),
              std::string::npos);
}

// A retry of 0 or below falls back to the interval: with 2000 ms there is no second request at
// 1900 ms and one at 2000 ms.
TEST_F(DownloaderTest, ARetryOfZeroOrLessWaitsTheInterval) {
    for (int retry : {0, -5}) {
        ConfigServer one;
        one.Script("/a", {ConfigServer::Status(404)});
        Addresses({one.Url("/a")});
        Start(2000, retry);
        Advance(1900);
        EXPECT_EQ(one.Times(), At({0})) << retry;
        Advance(100);
        EXPECT_EQ(one.Times(), At({0, 2000})) << retry;
        downloader.Stop();
        // Restarts the manual clock at kT0 for the next value, so At() and the fresh server's
        // times match again.
        platform::UseManualClockForTest(kT0, 1'600'000'000'000'000);
    }
}

// A 200 with an empty body counts as a download. One post carries a byte count of 0 and the target
// path. The target is empty, and the working file with the ".downloading" suffix is gone.
TEST_F(DownloaderTest, ACompleteBodyOfNoBytesBecomesTheTarget) {
    server.Script("/a", {ConfigServer::Ok("")});
    Addresses({server.Url("/a")});
    ASSERT_TRUE(downloader.Start(app, &source, target, 1000, 1000));
    WaitForEnd();
    ASSERT_EQ(app.All().size(), 1u);
    EXPECT_EQ(app.All()[0].code, COMMAND_UPDATE_DOWNLOADED);
    EXPECT_EQ(app.All()[0].param, 0);
    EXPECT_EQ(app.All()[0].text, target);
    EXPECT_EQ(Read(target), "");
    EXPECT_FALSE(platform::fs::Exists(target + ".downloading"));
    EXPECT_NE(log.Text().find("Downloader::Download [INFO] : 最新プログラム取得完了(200): GET " +
                              server.Url("/a") + " [0 bytes]"),
              std::string::npos);
}

// The old content is replaced, and param is the body length, 10000. After posting, the thread
// still runs until Stop, and no second request follows.
TEST_F(DownloaderTest, AnExistingTargetIsReplacedAndTheThreadStaysHeldUntilStop) {
    const std::string body(10000, 'n');
    server.Script("/a", {ConfigServer::Ok(body)});
    Addresses({server.Url("/a")});
    ASSERT_TRUE(platform::fs::CreateDirectories(updateDir + "/abc"));
    ASSERT_TRUE(platform::fs::WriteFile(target, "old program"));
    ASSERT_TRUE(downloader.Start(app, &source, target, 1000, 1000));
    ASSERT_TRUE(app.WaitForOne());
    EXPECT_TRUE(downloader.RunningForTest());
    EXPECT_TRUE(downloader.Stop());
    EXPECT_EQ(Read(target), body);
    EXPECT_EQ(app.All()[0].param, 10000);
    EXPECT_EQ(server.Requests().size(), 1u);
}

// A folder where the working file belongs fails the write. The whole "abc" folder is removed while
// the update folder stays. That single turn ends the thread: one request, no post.
TEST_F(DownloaderTest, AFolderInPlaceOfTheWorkingFileRemovesTheTargetFolder) {
    server.Script("/a", {ConfigServer::Ok("body")});
    Addresses({server.Url("/a")});
    ASSERT_TRUE(platform::fs::CreateDirectories(target + ".downloading"));
    Start(1000, 1000);  // its one turn is the end of the thread: no retry follows
    EXPECT_FALSE(platform::fs::Exists(updateDir + "/abc"));
    EXPECT_TRUE(platform::fs::IsDirectory(updateDir));
    EXPECT_EQ(server.Requests().size(), 1u);
    EXPECT_TRUE(app.All().empty());
    downloader.Stop();
    EXPECT_NE(
        log.Text().find("Downloader::Download [WARN] : 最新プログラムを保存できません: " + target),
        std::string::npos);
}

// A file named like the target's folder blocks its creation. The thread ends before any request
// and before its start line is logged, and Stop still returns true.
TEST_F(DownloaderTest, ATargetFolderThatCannotBeMadeEndsTheThreadSilently) {
    server.Script("/a", {ConfigServer::Ok("body")});
    Addresses({server.Url("/a")});
    ASSERT_TRUE(platform::fs::CreateDirectories(updateDir));
    ASSERT_TRUE(platform::fs::WriteFile(updateDir + "/abc", "a file"));
    ASSERT_TRUE(downloader.Start(app, &source, target, 1000, 1000));
    EXPECT_TRUE(downloader.Stop());
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_TRUE(app.All().empty());
    EXPECT_EQ(log.Text().find("最新プログラムの取得を開始します。"), std::string::npos);
}

// The close proves nothing, over plain HTTP as over TLS: a body shorter than its Content-Length
// fails the attempt and the next address follows.
TEST_F(DownloaderTest, ABodyCutShortOfItsLengthIsAFailedRead) {
    // Makes the https peer's certificate verify against the test authority for both rounds. It is
    // unset after the loop.
    setenv("SSL_CERT_FILE", ConfigServer::AuthorityFile().c_str(), 1);
    std::vector<std::string> cutShort;
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        ConfigServer peer(tls);
        // /a sends a body shorter than the length it announces, and /b sends five whole bytes.
        peer.Script("/a", {ConfigServer::Cut("0123456789", 100)});
        peer.Script("/b", {ConfigServer::Ok("whole")});
        Addresses({peer.Url("/a", "localhost"), peer.Url("/b", "localhost")});
        cutShort.push_back(peer.Url("/a", "localhost"));
        // Clears the previous round's files, so Read(target) sees only this round's result.
        platform::fs::RemoveTree(updateDir);
        const std::size_t before = app.All().size();
        Start(1000, 300);
        // With a retry of 300, /b is tried at 300 ms, and its 5 bytes are posted with param 5.
        Advance(300);
        downloader.Stop();
        ASSERT_EQ(app.All().size(), before + 1);
        EXPECT_EQ(app.All().back().param, 5);
        EXPECT_EQ(Read(target), "whole");
    }
    unsetenv("SSL_CERT_FILE");
    const std::string text = log.Text();
    // Exactly one Read failure line for each cut-short address, over http and over https.
    for (const std::string& url : cutShort)
        EXPECT_EQ(
            LogCapture::Count(
                text, "Downloader::Download [WARN] : 最新プログラム取得失敗(Read): GET " + url),
            1)
            << url;
}

// sizeLimit 1000: 1001 bytes fail the attempt, while exactly 1000 bytes are accepted.
TEST_F(DownloaderTest, ABodyOverTheSizeLimitIsAFailedAttempt) {
    server.Script("/a", {ConfigServer::Ok(std::string(1001, 'x'))});
    server.Script("/b", {ConfigServer::Ok(std::string(1000, 'y'))});
    Addresses({server.Url("/a"), server.Url("/b")});
    Start(1000, 200, {.sizeLimit = 1000});
    // After the oversized first attempt, no working file is left behind.
    EXPECT_FALSE(platform::fs::Exists(target + ".downloading"));
    Advance(200);
    downloader.Stop();
    ASSERT_EQ(app.All().size(), 1u);
    EXPECT_EQ(Read(target), std::string(1000, 'y'));
    EXPECT_NE(log.Text().find("Downloader::Download [WARN] : 最新プログラム取得失敗(サイズが1000"
                              "バイトを超えています): GET " +
                              server.Url("/a")),
              std::string::npos);
}

// A server that trickles its answer: Stop cuts the attempt at once, and nothing is posted.
TEST_F(DownloaderTest, StopCutsAnAttemptUnderWayAtOnce) {
    // Two runs: one stuck while the head arrives, one stuck in the body after the head.
    for (const std::string& body : {std::string(), std::string(5000, 'x')}) {
        SCOPED_TRACE(body.empty() ? "in the head" : "in the body");
        ConfigServer slow;
        // A head of about 40 bytes, or a body of 5000, at a byte every 100 ms.
        slow.Script("/a", {body.empty() ? ConfigServer::Trickle("x", 100)
                                        : ConfigServer::TrickleBody(body, 100)});
        Addresses({slow.Url("/a")});
        ASSERT_TRUE(downloader.Start(app, &source, target, 1000, 1000));
        // Waits for the request, so Stop lands while the attempt is under way rather than before
        // it.
        ASSERT_TRUE(slow.WaitForRequests(1));
        if (!body.empty()) {
            // Wait until the head is through: the working file is there.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!platform::fs::Exists(target + ".downloading") &&
                   std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Stop runs on another thread, so the test can bound it. At 100 ms a byte, 2 seconds is
        // far short of the 5000-byte body.
        auto stopped = std::async(std::launch::async, [&] { return downloader.Stop(); });
        EXPECT_EQ(stopped.wait_for(std::chrono::seconds(2)), std::future_status::ready);
        EXPECT_TRUE(stopped.get());
        EXPECT_TRUE(app.All().empty());
        // Neither the post nor the target appears when an attempt is cut.
        EXPECT_FALSE(platform::fs::Exists(target));
    }
}

// A server that keeps sending below the rate floor fails its attempt at the window's end, and
// the next address follows.
TEST_F(DownloaderTest, AnAttemptBelowTheRateFloorFailsAndTheNextAddressFollows) {
    // The rate window runs on the real clock here, so nothing has to advance the clock by hand.
    platform::UseRealClockForTest();
    // A byte every 10 ms is about 30 bytes in a 300 ms window, far below the 1000 bytes the floor
    // asks for.
    server.Script("/a", {ConfigServer::Trickle(std::string(4000, 'x'), 10)});
    server.Script("/b", {ConfigServer::Ok("whole")});
    Addresses({server.Url("/a"), server.Url("/b")});
    // 1000 bytes in every 300 ms.
    const Downloader::Limits floor{
        .headLimitMs = 5000, .rateFloorBytes = 1000, .rateWindowMs = 300};
    ASSERT_TRUE(downloader.Start(app, &source, target, 1000, 100, floor));
    WaitForEnd();
    EXPECT_EQ(Read(target), "whole");
    EXPECT_EQ(LogCapture::Count(log.Text(),
                                "Downloader::Download [WARN] : 最新プログラム取得失敗"
                                "(Read): GET " +
                                    server.Url("/a")),
              1);
}

// Stop on a downloader that never started returns true.
TEST_F(DownloaderTest, StopCutsTheWaitBetweenAttemptsShort) {
    EXPECT_TRUE(downloader.Stop());  // idle
    server.Script("/a", {ConfigServer::Status(404)});
    Addresses({server.Url("/a")});
    // An hour for both interval and retry, so after the failed first attempt the thread sits in
    // its wait.
    Start(3'600'000, 3'600'000);
    // The manual clock stands still: only the stop itself can end the wait.
    auto stopped = std::async(std::launch::async, [&] { return downloader.Stop(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(stopped.get());
    // Only the first attempt was made before the stop.
    EXPECT_EQ(server.Requests().size(), 1u);
}

}  // namespace
