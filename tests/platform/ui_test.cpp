// Message boxes of the headless interface: script answers, unanswered boxes, journal.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "fakes/TempDir.h"
#include "platform/ui/ui.h"

namespace {

using namespace platform;

class MessageBoxTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = zavo_test::MakeTempDir("zavo-ui");
        ASSERT_FALSE(dir_.empty());
        const char* old = getenv("ZAVO_PLATFORM_ROOT");
        if (old) oldRoot_ = old;
        hadRoot_ = old != nullptr;
        setenv("ZAVO_PLATFORM_ROOT", (dir_ + "/root").c_str(), 1);
        // Never a terminal here, even when the tests are run from one.
        savedStdin_ = dup(STDIN_FILENO);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, STDIN_FILENO);
        close(devnull);
    }
    void TearDown() override {
        dup2(savedStdin_, STDIN_FILENO);
        close(savedStdin_);
        if (hadRoot_)
            setenv("ZAVO_PLATFORM_ROOT", oldRoot_.c_str(), 1);
        else
            unsetenv("ZAVO_PLATFORM_ROOT");
        std::filesystem::remove_all(dir_);
    }
    void Script(const std::string& text) {
        std::filesystem::create_directories(dir_ + "/root/ui");
        std::ofstream(dir_ + "/root/ui/script.txt") << text;
    }
    std::string Read(const std::string& name) {
        std::ifstream in(dir_ + "/root/ui/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::string dir_, oldRoot_;
    bool hadRoot_ = false;
    int savedStdin_ = -1;
};

TEST_F(MessageBoxTest, ScriptAnswersAreTakenInOrderThenNobodyAnswersCancelElseNo) {
    Script("# answers for this test\ncancel\n\n  YES \r\n7\nretry\n");
    struct Case {
        unsigned flags;
        int expected;
        const char* journalEnd;
    };
    const Case cases[] = {
        {MB_OKCANCEL | MB_ICONERROR, IDCANCEL, "0x00000011\tOK,CANCEL\tCANCEL\tscript\n"},
        {MB_YESNO, IDYES, "0x00000004\tYES,NO\tYES\tscript\n"},
        {MB_YESNOCANCEL, IDNO, "0x00000003\tYES,NO,CANCEL\tNO\tscript\n"},  // by its id
        // Not a button of this box: it stays for the box it is meant for.
        {MB_OKCANCEL, IDCANCEL, "0x00000001\tOK,CANCEL\tCANCEL\tunshown\n"},
        {MB_RETRYCANCEL | MB_DEFBUTTON2, IDRETRY, "0x00000105\tRETRY,CANCEL\tRETRY\tscript\n"},
        // Script used up: nobody can answer, whatever the default button: Cancel, else No, else
        // the default.
        {MB_OKCANCEL, IDCANCEL, "0x00000001\tOK,CANCEL\tCANCEL\tunshown\n"},
        {MB_YESNO, IDNO, "0x00000004\tYES,NO\tNO\tunshown\n"},
        {MB_YESNOCANCEL, IDCANCEL, "0x00000003\tYES,NO,CANCEL\tCANCEL\tunshown\n"},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, IDIGNORE,
         "0x00000202\tABORT,RETRY,IGNORE\tIGNORE\tunshown\n"},
        {MB_OK | MB_DEFBUTTON3, IDOK, "0x00000200\tOK\tOK\tunshown\n"},  // no third button
        // A box whose default stands when nobody can answer (the crash box).
        {MB_OKCANCEL | MB_ICONERROR | MB_UNANSWERED_DEFAULT, IDOK,
         "0x00000011\tOK,CANCEL\tOK\tunshown\n"},
        {MB_YESNO | MB_UNANSWERED_DEFAULT, IDYES, "0x00000004\tYES,NO\tYES\tunshown\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.journalEnd);
        EXPECT_EQ(MessageBox("text", "caption", c.flags), c.expected);
        const std::string journal = Read("journal.txt");
        const std::string end = std::string("\t") + c.journalEnd;
        ASSERT_GE(journal.size(), end.size());
        EXPECT_EQ(journal.substr(journal.size() - end.size()), end);
    }
    EXPECT_EQ(Read("script.txt"), "");
}

TEST_F(MessageBoxTest, AnAnswerForAnotherBoxStaysUntilThatBoxAsks) {
    // Several processes share one script: a box of another program must not waste the answer.
    Script("# for the crash question\nok\n");
    EXPECT_EQ(MessageBox("other", "c", MB_YESNO | MB_DEFBUTTON2), IDNO);
    EXPECT_EQ(Read("script.txt"), "# for the crash question\nok\n");
    EXPECT_EQ(MessageBox("crash", "c", MB_OKCANCEL), IDOK);
    EXPECT_EQ(Read("script.txt"), "");
}

TEST_F(MessageBoxTest, AScriptThatCannotBeRewrittenLosesNoAnswer) {
    // Room for a few bytes only: the rest of the script cannot be written back whole.
    std::string script = "yes\n";
    for (int i = 0; i < 50; ++i) script += "no\n";
    Script(script);
    struct sigaction ignore {
    }, oldXfsz{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &oldXfsz);
    rlimit oldLimit{};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    rlimit small = oldLimit;
    small.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const int answer = MessageBox("t", "c", MB_YESNO | MB_DEFBUTTON2);
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    sigaction(SIGXFSZ, &oldXfsz, nullptr);
    EXPECT_EQ(answer, IDNO);  // unanswered: the answer could not be taken
    EXPECT_EQ(Read("script.txt"), script);
}

TEST_F(MessageBoxTest, JournalEscapesAndKeepsUtf8) {
    EXPECT_EQ(MessageBox(u"例外が発生しました。\n\tタブ\\", u"ZAVO3.1", MB_OK), IDOK);
    EXPECT_EQ(MessageBox("a\r\nb", "c", MB_OK), IDOK);
    EXPECT_EQ(
        Read("journal.txt"),
        "messagebox\tZAVO3.1\t例外が発生しました。\\n\\tタブ\\\\\t0x00000000\tOK\tOK\tunshown\n"
        "messagebox\tc\ta\\r\\nb\t0x00000000\tOK\tOK\tunshown\n");
}

TEST_F(MessageBoxTest, UnwritableJournalStillAnswers) {
    std::filesystem::create_directories(dir_ + "/root/ui/journal.txt");  // a folder in its place
    Script("no\n");
    EXPECT_EQ(MessageBox("t", "c", MB_YESNO), IDNO);
}

}  // namespace
