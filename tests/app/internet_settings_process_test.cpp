// The user's Internet settings against ends out of order: a kill at any registry write of the
// steps, a kill of the program while a page's settings are applied, and a full disk under the
// platform state when the page leaves. The next start puts the user's own settings back.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "RunningProgram.h"
#include "fakes/SmallDisk.h"
#include "fakes/TlsPage.h"
#include "net/FileHash.h"

namespace {

using namespace program_test;

const char* const kPutBack =
    "前回の終了時に元に戻されなかったインターネットオプションを元に戻します。";

// Runs the steps program to its end (or its kill); its wait status tells which.
void RunSteps(testenv::Child& child, const testenv::Session& session, const std::string& steps,
              int endAt = 0) {
    std::vector<std::string> args{steps};
    if (endAt > 0) args.push_back(std::to_string(endAt));
    ASSERT_TRUE(child.Start(std::string(ZAVO_BIN_DIR) + "/zone_settings", args,
                            session.Environment(), session.Root().string()));
    ASSERT_TRUE(child.Wait(30000));
}

std::string ZoneMap() {
    return platform::DumpRegistryKeyForTest(platform::HKEY_CURRENT_USER, kZoneMap);
}

// Save, apply and restore, ended right after each of their registry writes in turn: whatever
// write it was, the next start's save finds the user's own settings (putting them back first when
// they were not), and a whole run after it leaves them too.
TEST(InternetSettingsEnded, AnEndAfterAnyRegistryWriteLeavesTheUsersOwnSettings) {
    int endAt = 1;
    for (;; ++endAt) {
        SCOPED_TRACE(endAt);
        testenv::Session session;
        session.Enter();
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, kZoneMap,
                                           platform::KEY_ALL_ACCESS, &key, nullptr),
                  platform::ERROR_SUCCESS);
        const std::uint32_t zero = 0, one = 1;
        platform::RegSetValueEx(key, "AutoDetect", platform::REG_DWORD, &zero, 4);
        platform::RegSetValueEx(key, "IntranetName", platform::REG_DWORD, &one, 4);
        platform::RegCloseKey(key);
        const std::string users = ZoneMap();

        testenv::Child ended;
        RunSteps(ended, session, "sar", endAt);
        if (ended.Exited()) {
            EXPECT_EQ(ended.ExitCode(), 0);
            EXPECT_EQ(ZoneMap(), users);
            break;
        }
        ASSERT_TRUE(ended.Killed(SIGKILL));
        testenv::Child next;
        RunSteps(next, session, "s");
        EXPECT_EQ(next.ExitCode(), 0);
        EXPECT_EQ(ZoneMap(), users) << "the next start's save";
        testenv::Child whole;
        RunSteps(whole, session, "sar");
        EXPECT_EQ(ZoneMap(), users) << "a whole run after it";
    }
    // The steps write the registry this many times: each of those ends was tried.
    EXPECT_GE(endAt, 8);
}

class InternetSettingsProgram : public ProgramTest {
protected:
    fs::path Dir() const { return exe.parent_path(); }
    // The user's own settings, which a page's plain request changes for its time.
    void SeedUsersSettings() {
        SetZoneValue("AutoDetect", 0);
        SetZoneValue("IntranetName", 1);
        users = ZoneMap();
    }
    // The page's plain request, and its settings in the registry.
    void Apply(int port) {
        EXPECT_NE(TlsPage(port).Get("/zavo3").find("\r\n\r\nOK\r\n"), std::string::npos);
        ASSERT_TRUE(testenv::WaitUntil([&] { return ZoneMap() != users; }, 10000));
    }
    std::string users;
};

TEST_F(InternetSettingsProgram, AProgramKilledWhileAPagesSettingsAreAppliedPutsThemBackAtItsNextStart) {
    SeedUsersSettings();
    testenv::Child killed;
    StartRunning(killed, exe);
    Apply(WaitListening(Dir()));
    killed.Signal(SIGKILL);
    ASSERT_TRUE(killed.Wait(10000));

    testenv::Child next;
    StartRunning(next, exe);
    EXPECT_TRUE(testenv::WaitUntil([&] { return ZoneMap() == users; }, 10000)) << ZoneMap();
    // The start saved the user's settings, not the page's: a page's request and an orderly end
    // leave them.
    Apply(WaitListening(Dir(), 1));
    EndInOrder(next, SIGTERM, Dir());
    EXPECT_EQ(ZoneMap(), users);
    EXPECT_EQ(Count(Log(Dir()), kPutBack), 1u);
}

// A page left open while the program is updated asks for its settings the moment the new copy
// listens, while that start still removes the update folder: the start has saved the user's own
// settings before, so the end puts them back.
TEST_F(InternetSettingsProgram, APageThatAsksTheMomentTheEndpointListensFindsTheUsersSettingsSaved) {
    SeedUsersSettings();
    const int port = testenv::FreePort(SOCK_STREAM, INADDR_LOOPBACK);
    ASSERT_NE(port, 0);
    Setting(Dir(), "websocket.server.port: " + std::to_string(port) + "\n");
    // The first start after an update: its own program in the update folder, with much beside it.
    const fs::path update = Dir() / ".update" / Sha256File(exe.string());
    testenv::WriteFile(update / "ZAVO3.1.exe", "x");
    for (int i = 0; i < 5000; ++i) testenv::WriteFile(update / "old" / std::to_string(i), "x");
    std::atomic<bool> applied{false};
    std::thread page([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!applied && std::chrono::steady_clock::now() < end) {
            applied = TlsPage(port).Get("/zavo3").find("\r\n\r\nOK\r\n") != std::string::npos;
            if (!applied) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    testenv::Child program;
    StartRunning(program, exe);
    page.join();
    ASSERT_TRUE(applied);
    ASSERT_TRUE(testenv::WaitUntil([&] { return ZoneMap() != users; }, 10000));
    EndInOrder(program, SIGTERM, Dir());
    EXPECT_EQ(ZoneMap(), users) << Log(Dir());
}

TEST_F(InternetSettingsProgram, AFullDiskWhenThePageLeavesLeavesTheUsersSettingsForTheNextStart) {
    zavo_test::SmallDisk disk(session.PlatformRoot().string(), 1 << 20);
    ZAVO_REQUIRE_SMALL_DISK(disk);
    session.Settings("");
    SeedUsersSettings();
    testenv::Child program;
    StartRunning(program, exe);
    const int port = WaitListening(Dir());
    ASSERT_NE(port, 0);
    {
        TlsPage page(port);
        ASSERT_TRUE(page.Upgrade());
        Apply(port);
        ASSERT_TRUE(disk.Fill());
    }
    // The last page has gone: the restore cannot write, and says so.
    const std::string notWritten =
        "「他のゾーンに指定されていないローカル(イントラネット)のサイト全てを含める」を設定できま"
        "せんでした(エラーコード:1016)。";
    EXPECT_TRUE(testenv::WaitUntil([&] { return Count(Log(Dir()), notWritten) >= 1; }, 10000))
        << Log(Dir());
    EndInOrder(program, SIGTERM, Dir());
    EXPECT_NE(ZoneMap(), users) << "nothing could be written";

    disk.Free();
    testenv::Child next;
    StartRunning(next, exe);
    EXPECT_TRUE(testenv::WaitUntil([&] { return ZoneMap() == users; }, 10000)) << ZoneMap();
    EndInOrder(next, SIGTERM, Dir());
    EXPECT_EQ(ZoneMap(), users);
}

}  // namespace
