// The update on the application's side, in this process: the check on 4096 and 4097, the record
// of a download, the page's request, the hand-over, the "--update" run and the first start after.
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ProgramFixture.h"
#include "app/ZAVO3.h"
#include "fakes/LogCapture.h"
#include "net/FileHash.h"
#include "platform/registry/registry.h"
#include "platform/system/clock.h"
#include "setup/Installation.h"
#include "setup/UpdateRules.h"

namespace {

namespace fs = std::filesystem;
using zavo_test::LogCapture;

// ZAVO3 with its outside effects captured. PostCommand only records "code/param" strings under the
// mutex, and EndForUpdate only counts calls, so a hand-over leaves the test process running.
class UpdateApp : public ZAVO3 {
public:
    void PostCommand(int code, int param, const char*) override {
        std::lock_guard<std::mutex> lock(mutex);
        posted.push_back(std::to_string(code) + "/" + std::to_string(param));
    }
    void EndForUpdate() override { ++ended; }
    // Runs the command synchronously with param 0, so its effects can be checked right after the
    // call.
    void Execute(int code, const std::string& text = "") {
        ExecuteCommand(Command(code, 0, text.c_str()));
    }
    using ZAVO3::FinishUpdate;
    using ZAVO3::SetPaths;
    using ZAVO3::SetPendingUpdate;

    std::mutex mutex;
    std::vector<std::string> posted;
    int ended = 0;
};

// A program that notes its arguments and working folder in `marker`.
std::string NotingProgram(const fs::path& marker) {
    // Writes a .part file and renames it. The marker therefore appears only when complete, and
    // WaitForMarker, which polls for the final name, never reads half a file. Line one holds the
    // arguments, line two the working folder.
    return "#!/bin/sh\necho \"$@\" > \"" + marker.string() + ".part\"\npwd >> \"" +
           marker.string() + ".part\"\nmv \"" + marker.string() + ".part\" \"" + marker.string() +
           "\"\n";
}

class UpdateTest : public ::testing::Test {
protected:
    // Puts the running exe under prog/ in the session, apart from the install folder as the
    // assertion checks, and records its hash and version text for the offers to be compared
    // against.
    void SetUp() override {
        session.Enter();
        app.exeFileName = "ZAVO3.1.exe";
        app.SetPaths(AppPaths::From((session.Root() / "prog/ZAVO3.1.exe").string(),
                                    session.DataHome().string()));
        ASSERT_EQ(app.installDir, session.InstallDir().string());
        testenv::WriteFile(app.exePath, "the running program");
        app.exeHash = Sha256File(app.exePath);
        app.productVersionText = "3.1.1.5";
    }
    // Stops any download a command started before the members are destroyed.
    void TearDown() override { app.downloader.Stop(); }

    // The server's offer: the keys given, each a line.
    void Offer(const std::string& lines) { ASSERT_TRUE(app.serverConfig.LoadFromText(lines)); }
    // Stores `content` as the offered program of its own hash; returns its path.
    std::string Store(const std::string& content, std::string folder = "") {
        // With no folder given, the folder is the content's own SHA-256, which makes a valid
        // stored offer. Passing a folder stores content under a name that does not match it.
        const fs::path tmp = session.Root() / "content";
        testenv::WriteFile(tmp, content);
        if (folder.empty()) folder = Sha256File(tmp.string());
        const std::string path = UpdateTargetPath(app.updateDir, folder, app.exeFileName);
        testenv::WriteFile(path, content);
        return path;
    }
    std::string Marker() const { return testenv::ReadFile(marker); }
    bool WaitForMarker() {
        return testenv::WaitUntil([&] { return fs::exists(marker); }, 10000);
    }
    std::size_t Count(const std::string& what) { return LogCapture::Count(log.Text(), what); }

    // The prefixes added here appear in the expected lines, such as "ZAVO3::CommandThread [WARN] :
    // ".
    LogCapture log{ADD_FUNCTION | ADD_LEVEL, 0x00FFFF00};
    testenv::Session session;
    UpdateApp app;
    // Initialised from session, which is declared before it and so is already constructed.
    fs::path marker = session.Root() / "started.txt";
};

// Log suffixes counted by the tests; the offered hash in brackets comes right before
// kDownloadStarts.
const char* const kDownloadStarts = "の ZAVO3.1 のダウンロードを開始します。";
const char* const kAlreadyStored = "のダウンロードはダウンロード済みです。";
const char* const kBadHash = "更新プログラムのハッシュ値が正しくないため、更新しません。";
// A well-formed 64-digit lower-case hash that no stored file has.
const std::string kHash(64, 'a');

TEST_F(UpdateTest, TheVersionGateStopsOnlyARunningTextThatSortsFirst) {
    struct Row {
        const char* running;
        const char* offered;  // null: no key
        bool goesOn;
    } rows[] = {
        {"3.1.0.9", "3.1.0.10", true},  {"3.1.0.10", "3.1.0.9", false},
        {"3.1", "3.1.0.0", false},      {"3.1.0.0", "3.1.0.0", true},
        {"3.1.0.0", nullptr, true},     {"3.2.0.0", "3.1.9.9", true},
        {"3.1.0.0", "3.1.0.0a", false}, {"3.1.0.0\xc3", "3.1.0.0a", true},
    };
    // Each row offers a hash of its own, so that its log line tells it apart.
    auto hashOf = [](std::size_t i) { return std::string(64, "0123456789abcdef"[i]); };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        app.productVersionText = r.running;
        std::string offer = "application.file.hash: " + hashOf(i) + "\n";
        if (r.offered) offer += std::string("application.version: ") + r.offered + "\n";
        Offer(offer);
        EXPECT_EQ(VersionSortsBefore(r.running, r.offered ? r.offered : ""),
                  r.offered != nullptr && !r.goesOn)
            << r.running;
        // The reload command runs the version check; a download-start line carrying this row's
        // hash shows that it went on.
        app.Execute(COMMAND_SERVER_CONFIG_RELOADED);
    }
    const std::string text = log.Text();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(LogCapture::Count(text, "[" + hashOf(i) + "]" + kDownloadStarts),
                  rows[i].goesOn ? 1u : 0u)
            << rows[i].running << " against " << (rows[i].offered ? rows[i].offered : "no key");
    }
}

// Only exactly 64 hex digits, in either case, start a download. Of the ten refused rows, eight
// expect the bad-hash warning. No row may create the update folder or the x path that "../x" would
// point to.
TEST_F(UpdateTest, OnlySixtyFourHexadecimalDigitsNameAnUpdateAndNothingElseMakesAPath) {
    struct Row {
        std::string hash;  // "-": no key
        bool starts;
    } rows[] = {
        {"-", false},
        {app.exeHash, false},
        {std::string(64, 'A'), true},
        {"0123456789abcdefABCDEF" + std::string(42, '0'), true},
        {"../x", false},
        {"", false},
        {std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {std::string(63, 'a') + "g", false},
        {std::string(31, 'a') + "/" + std::string(32, 'a'), false},
        {"../" + std::string(61, 'a'), false},
        {std::string(63, 'a') + "\n", false},
    };
    for (const Row& r : rows) {
        // A row of "-" offers an unrelated key, so no hash key is present at all.
        Offer(r.hash == "-" ? "other: 1\n" : "application.file.hash: \"" + r.hash + "\"\n");
        app.Execute(COMMAND_SERVER_CONFIG_LOADED);
        EXPECT_FALSE(fs::exists(app.updateDir)) << r.hash;
        EXPECT_FALSE(fs::exists(session.Root() / "x")) << r.hash;
    }
    const std::string text = log.Text();
    for (const Row& r : rows) {
        if (r.hash.size() < 20) continue;  // too short to tell apart in the log
        EXPECT_EQ(LogCapture::Count(text, "[" + r.hash + "]" + kDownloadStarts), r.starts ? 1u : 0u)
            << r.hash;
    }
    EXPECT_EQ(LogCapture::Count(text, kDownloadStarts), 2u) << text;
    EXPECT_EQ(LogCapture::Count(text, std::string("ZAVO3::CommandThread [WARN] : ") + kBadHash), 8u)
        << text;
    // No row leaves an update pending after the load command.
    EXPECT_TRUE(app.pendingUpdatePath.empty());
}

// The stored file's folder is its own hash, so the offer finds it already downloaded. The reload
// command only records it as pending. The load command hands over: it runs the stored program with
// --update in the update folder and calls EndForUpdate once. Each command logs the already-stored
// line (hence 2), and neither starts a download.
TEST_F(UpdateTest, AStoredOfferIsOnlyRecordedOn4097AndHandedOverOn4096) {
    const std::string stored = Store(NotingProgram(marker));
    const std::string hash = fs::path(stored).parent_path().filename().string();
    Offer("application.file.hash: " + hash + "\napplication.version: 3.1.1.5\n");

    app.Execute(COMMAND_SERVER_CONFIG_RELOADED);
    EXPECT_EQ(app.pendingUpdatePath, stored);
    EXPECT_TRUE(app.UpdatePending());
    EXPECT_FALSE(app.updateStarted);
    EXPECT_EQ(app.ended, 0);

    app.Execute(COMMAND_SERVER_CONFIG_LOADED);
    EXPECT_TRUE(app.updateStarted);
    EXPECT_EQ(app.ended, 1);
    ASSERT_TRUE(WaitForMarker());
    EXPECT_EQ(Marker(), "--update\n" + app.updateDir + "\n");
    const std::string text = log.Text();
    EXPECT_EQ(LogCapture::Count(text, "ZAVO3::CommandThread [INFO] : 新しいバージョン[" + hash +
                                          "]の ZAVO3.1 のダウンロードはダウンロード済みです。"),
              2u)
        << text;
    EXPECT_EQ(LogCapture::Count(text, kDownloadStarts), 0u);
}

// The path comes in as command text. It becomes pending, and 256/144 is posted, only for a file in
// a hash-named folder under the update folder whose content hashes to that name in lower case. A
// mismatching file is deleted together with its folder; a file outside any hash folder is left
// alone.
TEST_F(UpdateTest, ADownloadIsPendingOnlyWhenItsContentHasItsFolderName) {
    const std::string right = Store("new program");
    std::string upper = fs::path(right).parent_path().filename().string();
    // Upper-case copy of the correct folder name, under which the same content must still be
    // refused.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string outside = app.updateDir + "/x/ZAVO3.1.exe";
    testenv::WriteFile(outside, "not an offer");
    // A file whose hash is not its folder's name is removed with that folder; nothing outside a
    // hash folder of the update folder is touched.
    struct Row {
        std::string path;
        bool pending;
        bool stays;
    } rows[] = {
        {Store("mismatch", kHash), false, false},
        {Store("new program", upper), false, false},  // an upper-case offer never matches
        {outside, false, true},
        {app.exePath, false, true},
        {right, true, true},
    };
    for (const Row& r : rows) {
        // Cleared for each row so that every row sees only its own posts.
        app.posted.clear();
        app.Execute(COMMAND_UPDATE_DOWNLOADED, r.path);
        EXPECT_EQ(app.pendingUpdatePath, r.pending ? r.path : "") << r.path;
        EXPECT_EQ(app.posted,
                  r.pending ? std::vector<std::string>{"256/144"} : std::vector<std::string>{})
            << r.path;
        EXPECT_EQ(fs::exists(r.path), r.stays) << r.path;
        if (!r.stays) {
            EXPECT_FALSE(fs::exists(fs::path(r.path).parent_path())) << r.path;
        }
    }
}

// Each row starts from network.update.auto 1 plus its own settings. Only the last row, not in
// debug mode, with an update pending, not paused and auto 2, expects RequestUpdate to post 4353/0.
// When nothing is asked and the server configuration is not paused, ApplyUpdate returns 1, and no
// row starts or ends anything.
TEST_F(UpdateTest, ThePageMayAskOnlyForAPendingUpdateWhileNoPageIsConnected) {
    struct Row {
        const char* name;
        bool debug;
        const char* settings;
        bool pending;
        bool paused;
        bool asks;
    } rows[] = {
        {"debug mode", true, "", true, false, false},
        {"hand-over off", false, "network.update.auto: 0\n", true, false, false},
        {"nothing pending", false, "", false, false, false},
        {"paused", false, "", true, true, false},
        {"otherwise", false, "network.update.auto: 2\n", true, false, true},
    };
    const std::string stored = Store("not started here");
    for (const Row& r : rows) {
        app.debugMode = r.debug;
        app.config.LoadFromText(std::string("network.update.auto: 1\n") + r.settings);
        // Drops the previous row's pending update before this row sets its own.
        app.SetPendingUpdate({});
        if (r.pending) {
            app.Execute(COMMAND_UPDATE_DOWNLOADED, stored);
            ASSERT_TRUE(app.UpdatePending());
        }
        app.serverConfig.Pause(r.paused);
        app.posted.clear();
        EXPECT_EQ(app.RequestUpdate(), r.asks) << r.name;
        EXPECT_EQ(app.posted,
                  r.asks ? std::vector<std::string>{"4353/0"} : std::vector<std::string>{})
            << r.name;
        if (!r.asks && !r.paused) {
            EXPECT_EQ(app.ApplyUpdate(), 1) << r.name;
        }
    }
    EXPECT_FALSE(app.updateStarted);
    EXPECT_EQ(app.ended, 0);
}

// The stored content is not a program, so starting it fails. ApplyUpdate returns -1, sets
// updateStarted, does not end the app and journals the failure. After a later apply command,
// ApplyUpdate returns 1 and still ends nothing.
TEST_F(UpdateTest, AFailedStartShowsMessage146KeepsTheIconAndIsNotTriedAgain) {
    const std::string stored = Store("not a program at all");
    app.Execute(COMMAND_UPDATE_DOWNLOADED, stored);
    EXPECT_EQ(app.ApplyUpdate(), -1);
    EXPECT_TRUE(app.updateStarted);
    EXPECT_EQ(app.ended, 0);
    EXPECT_NE(testenv::ReadFile(session.Journal())
                  .find("\t更新プログラム[" + stored + "]の実行に失敗しました(エラーコード:"),
              std::string::npos)
        << testenv::ReadFile(session.Journal());
    app.Execute(COMMAND_APPLY_UPDATE);
    EXPECT_EQ(app.ApplyUpdate(), 1);
    EXPECT_EQ(app.ended, 0);
}

// Rewriting the stored file after it was recorded changes its hash. ApplyUpdate checks it again,
// logs the mismatch, clears the pending path and returns 1 without running it, so no marker
// appears.
TEST_F(UpdateTest, AProgramChangedAfterItsCheckIsNotStarted) {
    const std::string stored = Store(NotingProgram(marker));
    app.Execute(COMMAND_UPDATE_DOWNLOADED, stored);
    ASSERT_EQ(app.pendingUpdatePath, stored);
    testenv::WriteFile(stored, NotingProgram(marker) + "echo changed\n");
    EXPECT_EQ(app.ApplyUpdate(), 1);
    EXPECT_FALSE(app.updateStarted);
    EXPECT_TRUE(app.pendingUpdatePath.empty());
    EXPECT_FALSE(app.UpdatePending());
    EXPECT_EQ(app.ended, 0);
    EXPECT_EQ(Count("ZAVO3::ApplyUpdate [WARN] : 更新プログラム[" + stored +
                    "]のハッシュ値が一致しないため、実行しません。"),
              1u);
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateTest, TheFirstStartAfterAnUpdateRemovesTheUpdateFolderAndWritesTheUninstallEntry) {
    // Reads UninstallString into a 1024-byte buffer and cuts it at the first NUL; "none" means the
    // key could not be opened.
    auto entry = [] {
        platform::HKEY key = nullptr;
        std::string name(1024, '\0');
        std::uint32_t size = static_cast<std::uint32_t>(name.size());
        if (platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, kUninstallEntryKey,
                                   platform::KEY_READ, &key) != platform::ERROR_SUCCESS)
            return std::string("none");
        platform::RegQueryValueEx(key, "UninstallString", nullptr, name.data(), &size);
        platform::RegCloseKey(key);
        return std::string(name.c_str());
    };
    Store("an older download");
    app.FinishUpdate();  // not a fresh update: its own hash has no folder
    EXPECT_TRUE(fs::exists(app.updateDir));
    EXPECT_EQ(entry(), "none");

    // A folder named by the running program's own hash marks a fresh update. FinishUpdate then
    // deletes the whole update folder, the older download included, and writes the uninstall
    // entry: the installed path, quoted, followed by --uninstall.
    testenv::WriteFile(UpdateTargetPath(app.updateDir, app.exeHash, app.exeFileName), "x");
    app.FinishUpdate();
    EXPECT_FALSE(fs::exists(app.updateDir));
    EXPECT_EQ(entry(), "\"" + app.installedExePath + "\" --uninstall");
}

class RunUpdateTest : public UpdateTest {
protected:
    // The running exe becomes the noting script, so the --update run copies it over
    // installedExePath, which starts as "old program". The marker then shows whether the installed
    // copy was started.
    void SetUp() override {
        UpdateTest::SetUp();
        testenv::WriteFile(app.exePath, NotingProgram(marker));
        testenv::WriteFile(app.installedExePath, "old program");
    }
    // RunUpdate with the clock moving on by a second at each of its waits; `unlock` runs after the
    // second one. The clock moves only once the authority is trusted: the step that trusts it
    // runs a tool under a time limit of the same clock, which a clock racing ahead would end on a
    // loaded machine.
    void RunWithClock(const std::function<void()>& unlock = {}) {
        // Switches to the manual clock, so RunUpdate's waits end as the thread advances it rather
        // than in real seconds.
        platform::UseManualClockForTest(1'000'000, 1'600'000'000'000'000);
        std::atomic<bool> done{false};
        std::thread clock([&] {
            for (int moved = 0; !done.load();) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!IsRootCertInstalled()) continue;
                platform::AdvanceClockForTest(1000);
                // moved++ == 1 holds on the second advance, so unlock runs once, about two clock
                // seconds into the waits.
                if (moved++ == 1 && unlock) unlock();
            }
        });
        app.RunUpdate();
        // done is set only after RunUpdate returns, and the real clock comes back after join, so
        // no advance lands on the real clock.
        done = true;
        clock.join();
        platform::UseRealClockForTest();
    }
    std::string Journal() const { return testenv::ReadFile(session.Journal()); }
    bool CopyFailedShown() const {
        return Journal().find("\tアプリケーションの更新に失敗しました。") != std::string::npos;
    }
};

// Expects the copy to keep owner execute permission and the .new file to be gone. The started
// program received no arguments (an empty first line) and ran in the install folder.
TEST_F(RunUpdateTest, TheNewProgramTakesTheInstalledPlaceAndStartsIt) {
    RunWithClock();
    EXPECT_EQ(testenv::ReadFile(app.installedExePath), NotingProgram(marker));
    EXPECT_NE(fs::status(app.installedExePath).permissions() & fs::perms::owner_exec,
              fs::perms::none);
    EXPECT_FALSE(fs::exists(app.installedExePath + ".new"));
    EXPECT_FALSE(CopyFailedShown());
    ASSERT_TRUE(WaitForMarker());
    EXPECT_EQ(Marker(), "\n" + app.installDir + "\n");
}

// The new version's endpoint certificate may come from another authority than the installed
// one's: the "--update" run trusts it for the user (in the user's NSS database, as the
// installation does) before it takes the installed program's place. When that cannot be done it
// keeps the installed program, which the browser still trusts, says so, and drops the stored
// copy so that the next start does not hand over to it again.
TEST_F(RunUpdateTest, TheNewCopysAuthorityIsTrustedBeforeItTakesThePlace) {
    ASSERT_FALSE(IsRootCertInstalled());
    RunWithClock();
    EXPECT_TRUE(IsRootCertInstalled());
    EXPECT_EQ(testenv::ReadFile(app.installedExePath), NotingProgram(marker));
}

// A file named .pki blocks the database, so trusting the authority fails. The running exe is
// switched to a copy stored in a hash folder, so refusing it deletes that copy, while the
// installed program is kept and started.
TEST_F(RunUpdateTest, AnAuthorityThatCannotBeTrustedKeepsTheInstalledProgram) {
    // No NSS database can be made: a file where its folder would go.
    testenv::WriteFile(session.Home() / ".pki", "not a folder");
    testenv::WriteFile(app.installedExePath, NotingProgram(marker));
    // Owner permissions on the kept installed copy let it be started.
    fs::permissions(app.installedExePath, fs::perms::owner_all);
    const std::string stored = Store(NotingProgram(marker) + "# the next version\n");
    app.SetPaths(AppPaths::From(stored, session.DataHome().string()));
    RunWithClock();
    EXPECT_FALSE(IsRootCertInstalled());
    EXPECT_EQ(testenv::ReadFile(app.installedExePath), NotingProgram(marker));
    EXPECT_NE(Journal().find("\t証明書の登録に失敗しました"), std::string::npos) << Journal();
    EXPECT_FALSE(fs::exists(stored)) << "the refused copy stays";
    ASSERT_TRUE(WaitForMarker()) << "the installed program is started as ever";

    // The installed program's next checks fetch that copy no more, but a new version they do.
    app.SetPaths(AppPaths::From((session.Root() / "prog/ZAVO3.1.exe").string(),
                                session.DataHome().string()));
    const std::string refused = fs::path(stored).parent_path().filename().string();
    // The refused hash is offered on two loads, and neither may make it pending or start its
    // download.
    for (int start = 0; start < 2; ++start) {
        Offer("application.file.hash: " + refused + "\n");
        app.Execute(COMMAND_SERVER_CONFIG_LOADED);
    }
    EXPECT_FALSE(app.UpdatePending());
    Offer("application.file.hash: " + kHash + "\n");
    app.Execute(COMMAND_SERVER_CONFIG_LOADED);
    const std::string text = log.Text();
    EXPECT_EQ(LogCapture::Count(text, "[" + refused + "]" + kDownloadStarts), 0u) << text;
    EXPECT_EQ(LogCapture::Count(text, "[" + kHash + "]" + kDownloadStarts), 1u) << text;
}

// The install path is a non-empty folder, so the place cannot be taken until unlock removes it
// after the second clock second. RunUpdate must retry, succeed and show no copy-failed message.
TEST_F(RunUpdateTest, APlaceThatFreesAfterTwoSecondsIsTakenAtALaterTry) {
    fs::remove(app.installedExePath);
    fs::create_directories(app.installedExePath + "/busy");
    RunWithClock([&] { fs::remove_all(app.installedExePath); });
    EXPECT_EQ(testenv::ReadFile(app.installedExePath), NotingProgram(marker));
    EXPECT_FALSE(CopyFailedShown());
    // The program it starts writes into the session: it is waited for.
    EXPECT_TRUE(WaitForMarker());
}

// The folder is never removed, so every try fails: the message is journaled, the folder stays and
// no .new file is left. The second run deletes the running exe, so there is nothing to copy. The
// journal is cleared first so that the message belongs to this run, and the old program stays in
// place.
TEST_F(RunUpdateTest, APlaceThatStaysTakenOrAnUnreadableProgramShowsMessage148) {
    fs::remove(app.installedExePath);
    fs::create_directories(app.installedExePath + "/busy");
    RunWithClock();
    EXPECT_TRUE(CopyFailedShown()) << Journal();
    EXPECT_TRUE(fs::is_directory(app.installedExePath + "/busy"));
    EXPECT_FALSE(fs::exists(app.installedExePath + ".new"));

    fs::remove_all(app.installedExePath);
    testenv::WriteFile(app.installedExePath, "old program");
    fs::remove(app.exePath);
    fs::remove(session.Journal());
    RunWithClock();
    EXPECT_TRUE(CopyFailedShown()) << Journal();
    EXPECT_EQ(testenv::ReadFile(app.installedExePath), "old program");
}

}  // namespace
