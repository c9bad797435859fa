// The whole road: the built program started as "Setup.exe" installs itself for a user, after
// which headless Chromium of that user trusts the local endpoint with no certificate flag, and
// "--uninstall" takes it away again.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "SetupRig.h"
#include "fakes/PagePeers.h"
#include "fakes/WebSocketFakes.h"
#include "net/WebSocket.h"
#include "platform/net/socket.h"
#include "platform/process/processes.h"
#include "setup/Installation.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using setup_rig::Rig;

// Opens the endpoint as the venue page does and reports whether the secure connection opened.
const char* const kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>trust</title></head><body><script>
const ws = new WebSocket('wss://' + location.host + '/zavo3', ['x-korvel-handshake']);
ws.onopen = () => { ws.close(); fetch('/report?open').catch(() => {}); };
ws.onerror = () => { fetch('/report?error').catch(() => {}); };
</script></body></html>)";

class InstallEndToEnd : public ::testing::Test {
protected:
    void TearDown() override {
        // The installed copy runs in a session of its own: end whatever the test left running.
        if (auto procs = ProcessSnapshot()) {
            for (const ProcessInfo& p : *procs) {
                if (p.pid == ::getpid()) continue;
                if (HPROCESS h = OpenProcess(p.pid, p.startTime)) {
                    TerminateProcess(h);
                    WaitForProcess(h, 5000);
                    CloseProcess(h);
                }
            }
        }
    }
    // The pid of the running installed copy; 0 when none.
    int InstalledCopy() const {
        std::error_code ec;
        if (auto procs = ProcessSnapshot())
            for (const ProcessInfo& p : *procs)
                if (p.imageName == "ZAVO3.1.exe" &&
                    fs::read_symlink("/proc/" + std::to_string(p.pid) + "/exe", ec) ==
                        rig.session.InstallDir() / "ZAVO3.1.exe")
                    return p.pid;
        return 0;
    }
    int RunProgram(const fs::path& program, const std::vector<std::string>& args) {
        testenv::Child c;
        EXPECT_TRUE(rig.session.Start(c, program, args));
        EXPECT_TRUE(c.Wait(60000)) << program << " did not end";
        return c.ExitCode();
    }

    Rig rig;
};

TEST_F(InstallEndToEnd, SetupInstallsTheBrowserTrustsTheEndpointAndUninstallRemovesIt) {
    const fs::path setup =
        rig.session.Install(ZAVO_PROGRAM, rig.session.Root() / "download", "Setup.exe");
    const fs::path installed = rig.session.InstallDir() / "ZAVO3.1.exe";
    const fs::path autostart = rig.session.Home() / ".config/autostart/ZAVO3.1.desktop";
    // The installed copy's endpoint on a port of its own: tests run side by side.
    testenv::WriteFile(rig.session.InstallDir() / "ZAVO3.1.setting", "websocket.server.port: 0\n");

    // The dialog's OK, then the consent to the administrator's part.
    rig.Script("OK\nYES\n");
    EXPECT_EQ(RunProgram(setup, {}), 0);
    ASSERT_TRUE(fs::exists(installed)) << rig.Journal();
    EXPECT_EQ(testenv::ReadFile(installed), testenv::ReadFile(setup));
    EXPECT_NE(testenv::ReadFile(autostart).find("\nExec=" + installed.string() + "\n"),
              std::string::npos);
    EXPECT_NE(rig.Dump(HKEY_CURRENT_USER, kUninstallEntryKey)
                  .find(setup_rig::SzLine("UninstallString",
                                          "\"" + installed.string() + "\" --uninstall")),
              std::string::npos);
    EXPECT_TRUE(Rig::Holds(CertStoreLocation::CurrentUser, Rig::Thumbprint("ca.crt")));
    EXPECT_TRUE(testenv::WaitUntil(
        [&] { return rig.InstallLog().find("ZAVO3.1 開始します。") != std::string::npos; }, 20000))
        << "the installed copy did not start";
    // It runs detached: a session of its own, and none of the installer's terminal or output.
    const int pid = InstalledCopy();
    ASSERT_NE(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    for (const char* fd : {"/fd/0", "/fd/1", "/fd/2"})
        EXPECT_EQ(fs::read_symlink(proc + fd).string(), "/dev/null") << fd;
    EXPECT_EQ(::getsid(pid), pid);

    // Chromium of this user opens the endpoint that the program's certificate serves.
    page_peers::ServerKeys keys;
    ASSERT_NE(keys.certificate, nullptr);
    WSAStartup();
    RecordingSession pages;
    pages.answers["/page"] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(std::string(kPage).size()) + "\r\nConnection: Close\r\n\r\n" + kPage;
    WebSocket server;
    ASSERT_TRUE(server.Listen(keys.certificate, keys.privateKey, 0, "127.0.0.1", 4, 2048));
    server.AddSession(&pages);
    const std::string port = std::to_string(server.ListeningPort());
    page_peers::PeerHome peers{"install"};
    peers.env["HOME"] = rig.session.Home().string();
    ChildProcess browser(peers.Chromium("https://localhost:" + port + "/page", "profile"),
                         peers.env);
    ASSERT_TRUE(browser.Started());
    std::string report;
    testenv::WaitUntil(
        [&] {
            for (const auto& c : pages.Calls())
                if (c.rfind("s request GET /report?", 0) == 0) report = c.substr(22);
            return !report.empty();
        },
        60000);
    browser.Kill();
    server.Close();
    EXPECT_EQ(report.substr(0, report.find(' ')), "open") << browser.output;

    // The uninstallation ends the running copy and takes the folder and the start at log-in.
    rig.Script("OK\n");
    EXPECT_EQ(RunProgram(installed, {"--uninstall"}), 0);
    // The folder goes in a tool that runs on after the program; its journal line comes last.
    EXPECT_TRUE(testenv::WaitUntil(
        [&] {
            return !fs::exists(rig.session.InstallDir()) &&
                   rig.JournalLines("tool\tcmd.exe\t").size() == 1;
        },
        10000))
        << rig.Journal();
    EXPECT_FALSE(fs::exists(autostart));
    EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kUninstallEntryKey), "(absent)");
}

}  // namespace
