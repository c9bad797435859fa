// Modal dialogs of the headless interface: journal, script answers, nested boxes, waits.
#include <gtest/gtest.h>

#include <filesystem>

#include "../app/ProgramFixture.h"
#include "fakes/QuietStdin.h"
#include "platform/process/spawn.h"
#include "platform/ui/dialog.h"
#include "resources/UiTables.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// The installer's template with handlers that record what ran.
class TestDialog : public ui::Dialog {
public:
    TestDialog() : Dialog(zavo_resources::IDD_INSTALLER) {}
    bool OnInitDialog() override {
        list = GetListView(zavo_resources::IDC_INSTALLER_LIST);
        list->InsertColumn(0, "#");
        list->InsertColumn(1, "what");
        list->SetItemText(list->InsertItem(0, "(1)"), 1, "copy");
        return true;
    }
    void OnCancel() override {
        ++cancels;
        // The question is answered while the dialog is open; OK there closes it.
        if (MessageBox("sure?", "t", MB_OKCANCEL | MB_DEFBUTTON2) == IDOK) EndDialog(IDCANCEL);
    }
    void OnOK() override {
        EnableDlgItem(IDOK, false);
        SetDlgItemText(zavo_resources::IDC_INSTALLER_STATUS, "working");
        list->SetItemText(0, 1, "copied");
        if (closeOnOk) EndDialog(IDOK);
    }
    ui::ListView* list = nullptr;
    int cancels = 0;
    bool closeOnOk = true;
};

class DialogTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }
    void Script(const std::string& text) {
        testenv::WriteFile(session.PlatformRoot() / "ui/script.txt", text);
    }
    std::string Journal() const { return testenv::ReadFile(session.Journal()); }

    QuietStdin quiet;
    testenv::Session session;
};

TEST_F(DialogTest, TheJournalShowsItAndTheScriptPressesItsButtons) {
    Script("cancel\nCANCEL\ncancel\nOK\n");
    TestDialog d;
    EXPECT_EQ(d.DoModal(), IDCANCEL);
    EXPECT_EQ(d.cancels, 2);
    const std::string j = Journal();
    for (const char* line : {
             "dialog\topen\t129\tZAVO3.1 インストーラ\n",
             "dialog\tcontrol\t129\t1\tdefault\tインストール開始\tenabled\n",
             "dialog\tcontrol\t129\t2\tbutton\tインストール中止\tenabled\n",
             "dialog\tcolumn\t129\t1009\t1\twhat\n",
             "dialog\tcell\t129\t1009\t0\t1\tcopy\n",
             "dialog\tanswer\t129\tCANCEL\tscript\n"
             "messagebox\tt\tsure?\t0x00000101\tOK,CANCEL\tCANCEL\tscript\n"
             "dialog\tanswer\t129\tCANCEL\tscript\n"
             "messagebox\tt\tsure?\t0x00000101\tOK,CANCEL\tOK\tscript\n"
             "dialog\tclose\t129\t2\n",
         })
        EXPECT_NE(j.find(line), std::string::npos) << line << "\nin\n" << j;
    EXPECT_EQ(j.find("dialog\topen"), j.rfind("dialog\topen"));
}

TEST_F(DialogTest, ChangesWhileOpenAreJournalledAndDisabledButtonsCannotBePressed) {
    Script("OK\nOK\n");
    TestDialog d;
    d.closeOnOk = false;
    // The second OK fits no enabled button of the dialog: it stays in the script, and the
    // dialog, which nobody else can answer, ends as Cancel.
    EXPECT_EQ(d.DoModal(), IDCANCEL);
    const std::string j = Journal();
    for (const char* line :
         {"dialog\tenable\t129\t1\tdisabled\n", "dialog\ttext\t129\t1008\tworking\n",
          "dialog\tcell\t129\t1009\t0\t1\tcopied\n",
          "dialog\tanswer\t129\tCANCEL\tunshown\ndialog\tclose\t129\t2\n"})
        EXPECT_NE(j.find(line), std::string::npos) << line << "\nin\n" << j;
    EXPECT_EQ(testenv::ReadFile(session.PlatformRoot() / "ui/script.txt"), "OK\n");
}

TEST_F(DialogTest, WithoutAnAnswerItEndsAsCancelAndNoHandlerRuns) {
    // Nobody can answer: neither OK (the default button) nor Cancel's own question runs.
    TestDialog d;
    EXPECT_EQ(d.DoModal(), IDCANCEL);
    EXPECT_EQ(d.cancels, 0);
    const std::string j = Journal();
    EXPECT_NE(j.find("dialog\tanswer\t129\tCANCEL\tunshown\ndialog\tclose\t129\t2\n"),
              std::string::npos)
        << j;
    EXPECT_EQ(j.find("working"), std::string::npos) << j;
    EXPECT_EQ(j.find("messagebox"), std::string::npos) << j;
}

TEST_F(DialogTest, CloseAsksAsCancelDoesAndAnotherProcesssRequestEndsIt) {
    // Posted before the dialog runs: taken before its first answer.
    struct Closer : TestDialog {
        unsigned message = ui::WM_CLOSE;
        bool OnInitDialog() override {
            TestDialog::OnInitDialog();
            return PostMessage(message);
        }
    };
    Script("OK\nleft\n");
    Closer closing;
    EXPECT_EQ(closing.DoModal(), IDCANCEL);
    EXPECT_EQ(closing.cancels, 1);
    Closer destroyed;
    destroyed.message = ui::WM_DESTROY;
    EXPECT_EQ(destroyed.DoModal(), IDCANCEL);
    EXPECT_EQ(destroyed.cancels, 0);
    EXPECT_EQ(testenv::ReadFile(session.PlatformRoot() / "ui/script.txt"), "left\n");
}

TEST_F(DialogTest, WaitingForAProcessDispatchesTheThreadsMessages) {
    SpawnRequest r;
    r.path = "/bin/sleep";
    r.args = {"0.3"};
    const ProcessId pid = SpawnProcess(r);
    ASSERT_GT(pid, 0);
    HPROCESS child = OpenChildProcess(pid);
    struct Counter : ui::Window {
        int seen = 0;
        std::intptr_t WindowProc(unsigned m, std::uintptr_t w, std::intptr_t l) override {
            if (m == ui::WM_COMMAND) ++seen;
            return DefWindowProc(m, w, l);
        }
    } window;
    ASSERT_TRUE(window.CreateTopLevel("counter"));
    window.PostMessage(ui::WM_COMMAND);
    EXPECT_TRUE(ui::WaitForProcessDispatching(child));
    EXPECT_EQ(window.seen, 1);
    std::uint32_t code = 1;
    EXPECT_TRUE(GetExitCodeProcess(child, &code));
    EXPECT_EQ(code, 0u);
    CloseProcess(child);

    // A quit message ends the wait and stays for the caller's loop.
    r.args = {"5"};
    const ProcessId slow = SpawnProcess(r);
    HPROCESS second = OpenChildProcess(slow);
    ui::PostQuitMessage(3);
    EXPECT_FALSE(ui::WaitForProcessDispatching(second));
    ui::Message m;
    ASSERT_TRUE(ui::CurrentQueue().Peek(m));
    EXPECT_EQ(m.message, static_cast<unsigned>(ui::WM_QUIT));
    TerminateProcess(second);
    CloseProcess(second);
}

}  // namespace
