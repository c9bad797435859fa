// The whole program: its services at the start and the end, the icon, its balloons and its menu,
// given requests from outside through the platform root and answers through the script.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "RunningProgram.h"
#include "fakes/ConfigServer.h"
#include "fakes/TlsPage.h"
#include "platform/process/windows.h"

namespace {

using namespace program_test;

const char* const kIconAdded = "notifyicon\tadd\t";
const char* const kIconDeleted = "notifyicon\tdelete\t";
const char* const kRestartQuestion = "アプリを再起動すると再生中のオークション音声が停止し";
const char* const kExitQuestion = "アプリを終了するとオークション音声の再生が";
const char* const kMenuShown = "popupmenu\t128\t";

// A socket of the test that holds a port the system chose: TCP listening on 127.0.0.1, or UDP on
// every address.
class HeldPort {
public:
    static HeldPort Tcp() { return HeldPort(SOCK_STREAM, htonl(INADDR_LOOPBACK)); }
    static HeldPort Udp() { return HeldPort(SOCK_DGRAM, htonl(INADDR_ANY)); }
    HeldPort(HeldPort&& o) noexcept : port(o.port), fd(o.fd) { o.fd = -1; }
    HeldPort& operator=(HeldPort&&) = delete;
    ~HeldPort() {
        if (fd >= 0) ::close(fd);
    }
    int port = 0;

private:
    HeldPort(int type, std::uint32_t address) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = address;
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            (type != SOCK_STREAM || ::listen(fd, 1) == 0) &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    int fd = -1;
};

class Program : public ProgramTest {
protected:
    fs::path Dir() const { return exe.parent_path(); }

    // Starts the program and waits until its icon is there.
    void StartWithIcon(testenv::Child& c, const std::vector<std::string>& args = {}) {
        const std::size_t before = JournalCount({kIconAdded});
        StartRunning(c, exe, args);
        ASSERT_TRUE(WaitJournal({kIconAdded}, before + 1)) << Journal();
    }
    // Requests to the icon; once the question they ask (`asked`, one more of it) is answered, a
    // click whose menu closes without a choice shows that everything before it has run.
    void Request(const std::string& requests, const std::vector<std::string>& asked) {
        const std::size_t before = JournalCount(asked);
        Control(requests);
        ASSERT_TRUE(WaitJournal(asked, before + 1)) << Journal();
        const std::size_t menus = JournalCount({kMenuShown, "\tnone\t"});
        Control("click\n");
        ASSERT_TRUE(WaitJournal({kMenuShown, "\tnone\t"}, menus + 1)) << Journal();
    }
};

TEST_F(Program, APortAlreadyTakenStopsTheStartWithItsMessageAtOnce) {
    HeldPort taken = HeldPort::Tcp();
    ASSERT_NE(taken.port, 0);
    // The first fetch would come only after an hour: the end must not wait for it.
    Setting(Dir(), "websocket.server.host: 127.0.0.1\nwebsocket.server.port: " +
                       std::to_string(taken.port) + "\nserver.config.reload.initial: 3600\n");
    testenv::Child c;
    ASSERT_TRUE(session.Start(c, exe, {}));
    ASSERT_TRUE(c.Wait(10000));
    EXPECT_EQ(c.ExitCode(), 0);
    EXPECT_EQ(
        JournalCount({"messagebox\tZAVO3.1\tWebSocketの待ち受けに失敗しました。\\n"
                      "ネットワークの設定、または現在実行中の他のプログラムを確認してください。"
                      "\t0x00000000\tOK\tOK\t"}),
        1u)
        << Journal();
    EXPECT_EQ(JournalCount({kIconAdded}), 0u);
    const std::string log = Log(Dir());
    const auto polling = log.find("サーバー設定情報の取得を終了します。");
    EXPECT_NE(polling, std::string::npos) << log;
    EXPECT_LT(polling, log.find(kEnding));
    ExpectOrderlyEnd(Dir());
}

TEST_F(Program, AHeldAudioPortIsLoggedAndTheStartGoesOn) {
    // The streams' first port, held here: the program's default stays out of the test.
    HeldPort held = HeldPort::Udp();
    ASSERT_NE(held.port, 0);
    testenv::WriteFile(session.PlatformRoot() / "settings",
                       "audio.port.first = " + std::to_string(held.port) + "\n");
    testenv::Child c;
    StartWithIcon(c);
    const std::string failed =
        "割り当てアドレス:0.0.0.0:" + std::to_string(held.port) + " エラーコード:10048";
    EXPECT_TRUE(
        testenv::WaitUntil([&] { return Log(Dir()).find(failed) != std::string::npos; }, 10000))
        << Log(Dir());
    EXPECT_NE(WaitListening(Dir()), 0);
    EndInOrder(c, SIGTERM, Dir());
}

TEST_F(Program, TheStartTellsWhereThePageReachesItAndWhereItLogs) {
    testenv::Child c;
    StartWithIcon(c);
    const int port = WaitListening(Dir());
    ASSERT_NE(port, 0);
    const std::vector<fs::path> logs = LogFiles(Dir());
    ASSERT_FALSE(logs.empty());
    const std::string told =
        "ZAVO3.1 is running: the page's endpoint is wss://localhost:" + std::to_string(port) +
        "/zavo3, its log is " + logs.back().string() + "\n";
    EXPECT_TRUE(testenv::WaitUntil(
        [&] { return testenv::ReadFile(session.LastOutput()).find(told) != std::string::npos; },
        10000))
        << testenv::ReadFile(session.LastOutput());
    EndInOrder(c, SIGTERM, Dir());
}

TEST_F(Program, ARestartIsAnnouncedUnlessItIsSilent) {
    const std::vector<std::string> balloon = {
        "balloon\t", "\t1\t0x00000023\tZAVO3.1\t問題が発生したために、ZAVO3.1 を再起動しました。"};
    testenv::Child silent;
    StartWithIcon(silent, {"--restart", "--silent"});
    testenv::Child loud;
    StartWithIcon(loud, {"--restart"});
    ASSERT_TRUE(silent.Wait(5000)) << "the restart ends the copy that runs";
    EXPECT_TRUE(WaitJournal(balloon)) << Journal();
    // The icon's record as the start added it, and the balloon on that icon.
    const auto lines = JournalLines();
    const auto added = std::find_if(lines.rbegin(), lines.rend(), [](const std::string& l) {
        return l.rfind(kIconAdded, 0) == 0;
    });
    ASSERT_NE(added, lines.rend());
    EXPECT_NE(added->find("\t1\t0x00000017\tZAVO3.1"), std::string::npos) << *added;
    EndInOrder(loud, SIGTERM, Dir());
    EXPECT_EQ(JournalCount({kIconDeleted}), 2u) << Journal();
    EXPECT_EQ(JournalCount(balloon), 1u);
}

TEST_F(Program, ExitWithYesEndsInOrderAndPutsTheSettingsBack) {
    SetZoneValue("AutoDetect", 0);
    const std::string before = ZoneMap();
    testenv::Child c;
    StartWithIcon(c);
    const int port = WaitListening(Dir());
    ASSERT_NE(port, 0);
    // The page's plain request applies the settings the venue page needs.
    EXPECT_NE(TlsPage(port).Get("/zavo3").find("\r\n\r\nOK\r\n"), std::string::npos);
    ASSERT_TRUE(testenv::WaitUntil([&] { return ZoneMap() != before; }, 10000));

    Script("YES\n");
    Control("command 57665\ncommand 57665\n");
    ASSERT_TRUE(c.Wait(10000));
    EXPECT_TRUE(c.Exited());
    EXPECT_EQ(c.ExitCode(), 0);
    EXPECT_EQ(JournalCount({kExitQuestion}), 1u) << "the second choice came while it was open";
    EXPECT_EQ(JournalCount({kExitQuestion, "\t0x00000124\tYES,NO\tYES\tscript"}), 1u) << Journal();
    EXPECT_EQ(JournalCount({kIconDeleted}), 1u);
    EXPECT_EQ(ZoneMap(), before);
    ExpectOrderlyEnd(Dir());
}

TEST_F(Program, EachQuestionIsAskedOnceAtATimeAndNoKeepsTheProgram) {
    testenv::Child c;
    StartWithIcon(c);
    // The second choice comes while the question is open.
    Script("NO\n");
    Request("command 32779\ncommand 32779\n", {kRestartQuestion});
    EXPECT_EQ(JournalCount({kRestartQuestion, "\t0x00000124\tYES,NO\tNO\tscript"}), 1u)
        << Journal();
    // Answered: the next choice asks again.
    Script("NO\n");
    Request("command 32779\n", {kRestartQuestion});
    EXPECT_EQ(JournalCount({kRestartQuestion}), 2u);

    Script("NO\n");
    Request("command 57665\ncommand 57665\n", {kExitQuestion});
    EXPECT_EQ(JournalCount({kExitQuestion, "\tNO\tscript"}), 1u) << Journal();
    EXPECT_TRUE(c.Running());
    EXPECT_EQ(JournalCount({kIconDeleted}), 0u);
    // Without an answer a question counts as No.
    Request("command 57665\n", {kExitQuestion});
    EXPECT_EQ(JournalCount({kExitQuestion, "\tNO\tunshown"}), 1u);
    EXPECT_TRUE(c.Running());
    EndInOrder(c, SIGTERM, Dir());
}

TEST_F(Program, VersionInformationChosenTwiceShowsOneDialogAndBringsItForward) {
    testenv::Child c;
    StartWithIcon(c);
    const std::vector<std::string> opened = {"dialog\topen\t100\tバージョン情報"};
    // Nobody answers it: it ends as Cancel.
    const std::vector<std::string> closed = {"dialog\tclose\t100\t2"};
    // The second choice arrives while the first dialog is open.
    Control("command 57664\ncommand 57664\n");
    ASSERT_TRUE(WaitJournal(closed)) << Journal();
    EXPECT_EQ(JournalCount(opened), 1u) << Journal();
    EXPECT_EQ(JournalCount({"foreground\t", "\tバージョン情報"}), 1u) << Journal();
    EXPECT_EQ(JournalCount({"dialog\tcell\t100\t1003\t1\t1\t"}), 1u);
    // Closed: the next choice opens it again.
    Control("command 57664\n");
    ASSERT_TRUE(WaitJournal(closed, 2)) << Journal();
    EXPECT_EQ(JournalCount(opened), 2u);
    EndInOrder(c, SIGTERM, Dir());
}

TEST_F(Program, APressOnTheIconOpensTheMenuAndItsChoiceRuns) {
    zavo_test::ConfigServer server;
    server.Script("/c", {zavo_test::ConfigServer::Ok("H.sip.port: 5060\n")});
    Setting(Dir(), "server.config.url[0]: \"" + server.Url("/c") +
                       "\"\nserver.config.reload.initial: 3600\n");
    testenv::Child c;
    StartWithIcon(c);
    // A double-click and the releases open nothing; a press of either button opens the menu.
    Script("32777\n");
    Control("doubleclick\nclick right\n");
    ASSERT_TRUE(server.WaitForRequests(1));
    EXPECT_EQ(JournalCount({kMenuShown,
                            "ファイル(&F)\t57664:バージョン情報(&A)...|32777:更新確認(&U)|-|"
                            "32779:ZAVO3.1を再起動(&R)|57665:終了(&X)\t32777\tscript"}),
              1u)
        << Journal();
    EXPECT_EQ(JournalCount({kMenuShown}), 1u);
    // Check for update, chosen twice in a row from outside: one fetch each.
    Control("command 32777\n");
    ASSERT_TRUE(server.WaitForRequests(2));
    Control("command 32777\n");
    ASSERT_TRUE(server.WaitForRequests(3));
    EXPECT_TRUE(WaitLog(Dir(), "サーバー設定情報を更新します。", 3));
    EXPECT_EQ(Count(Log(Dir()), "サーバー設定情報を更新します。"), 3u);
    Control("bogus\n");
    EXPECT_TRUE(WaitJournal({"control\tbogus\tunknown"}));
    EndInOrder(c, SIGTERM, Dir());
}

TEST_F(Program, ADeviceChangeReachesTheWindowAndIsLogged) {
    session.Settings("input = script\n");
    testenv::WriteFile(session.PlatformRoot() / "input/script.txt", "device 1 11 buttons=1\n");
    testenv::Child c;
    StartWithIcon(c);
    Replace(session.PlatformRoot() / "input/script.txt", "device 1 22 buttons=1\n");
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
            return Log(Dir()).find("デバイスの構成が変更されました。[wParam:7]") !=
                   std::string::npos;
        },
        10000))
        << Log(Dir());
    EndInOrder(c, SIGTERM, Dir());
}

// The socket and pipe descriptors of a process ("socket:[inode]", "pipe:[inode]").
std::set<std::string> Endpoints(int pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:", 0) == 0 || target.rfind("pipe:", 0) == 0) out.insert(target);
    }
    return out;
}

// Ended (a process whose parent is gone may stay a zombie for a while).
bool Gone(int pid) {
    if (::kill(pid, 0) != 0) return true;
    const std::string stat = testenv::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const auto paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

// The pid of the program's window other than `notPid`; 0 when none.
int OtherWindowPid(int notPid) {
    for (const auto& w : platform::EnumWindows())
        if (w.title == "ZAVO3.1" && w.pid != notPid) return w.pid;
    return 0;
}

TEST_F(Program, ARestartFromTheMenuWhileAPageIsConnectedHandsNothingOver) {
    testenv::Child first;
    StartWithIcon(first);
    const int port = WaitListening(Dir());
    TlsPage page(port);
    ASSERT_TRUE(page.Upgrade());
    ASSERT_TRUE(page.Send("user u1 hall"));
    std::string answer;
    ASSERT_TRUE(page.NextStarting("user#", answer));
    const std::set<std::string> held = Endpoints(first.Pid());
    ASSERT_FALSE(held.empty());

    Script("YES\n");
    Control("command 32779\n");
    ASSERT_TRUE(first.Wait(15000));
    EXPECT_EQ(first.ExitCode(), 1);
    EXPECT_TRUE(page.WaitClosed()) << "the page's connection went with the old copy";

    int next = 0;
    ASSERT_TRUE(
        testenv::WaitUntil([&] { return (next = OtherWindowPid(first.Pid())) != 0; }, 10000));
    const int port2 = WaitListening(Dir(), 1);
    ASSERT_NE(port2, 0) << Log(Dir());
    for (const std::string& e : Endpoints(next)) EXPECT_EQ(held.count(e), 0u) << e;
    TlsPage again(port2);
    EXPECT_TRUE(again.Upgrade());
    EXPECT_EQ(JournalCount({"balloon\t"}), 0u) << "a restart from the menu is silent";

    ::kill(next, SIGTERM);
    ASSERT_TRUE(testenv::WaitUntil([&] { return Gone(next); }, 10000));
    ExpectOrderlyEnd(Dir());
}

}  // namespace
