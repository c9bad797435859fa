// The installation steps against the platform's registry, certificate store and stand-in tools.
#include <signal.h>

#include <chrono>

#include "SetupRig.h"
#include "fakes/LogCapture.h"
#include "setup/Installation.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;
using setup_rig::Rig;
using setup_rig::SzLine;

// The first key is where predecessor 0 keeps its uninstaller command line, and the second is where
// predecessor 1 keeps InstallLocation.
const std::string kZavo2Key = std::string(kUninstallKey) + "\\ZAVO2";
const std::string kZavo3Key =
    std::string(kUninstallKey) + "\\{C14D62A9-5E8B-4B73-9F2E-08A7D3B61C95}";
const std::string kAppPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\ZAVO2.exe";
const std::string kFeatures =
    "SOFTWARE\\Classes\\Installer\\Features\\9A26D41CB8E537B4F9E2807A3D6BC159";
const std::string kProducts =
    "SOFTWARE\\Classes\\Installer\\Products\\9A26D41CB8E537B4F9E2807A3D6BC159";
const std::string kAddOnExceptions =
    "SOFTWARE\\Microsoft\\Internet Explorer\\Safety\\ActiveXFilterExceptions";
const std::string kAddOnDomains =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Ext\\Stats\\"
    "{2D8F4B17-A6C3-4E59-B0D1-9C47E2F358A6}\\iexplore\\AllowedDomains";

// Both predecessors installed in folders with blanks, beside things that are not theirs.
struct Predecessors {
    // Both folders hold their own files, plus files beside them that must survive. Values for both
    // predecessors go under the machine and user keys, plus an unrelated "Other" start value that
    // must stay.
    explicit Predecessors(const Rig& rig) {
        parent = rig.session.Root() / "Program Files";
        zavo2 = parent / "ZAVO2";
        zavo3 = parent / "ZAVO3 App";
        for (const char* f :
             {"ZAVO2.exe", "unins000.exe", "zavo2ocx.ocx", "webpadctl.dll", "sub/data.txt"})
            testenv::WriteFile(zavo2 / f, "x");
        for (const char* f : {"ZAVO3.exe", "webpadctl.dll"}) testenv::WriteFile(zavo3 / f, "x");
        testenv::WriteFile(parent / "sibling.txt", "keep");
        testenv::WriteFile(parent / "Other/keep.txt", "keep");
        rig.SetValue(HKEY_LOCAL_MACHINE, kZavo2Key, "UninstallString",
                     "\"" + (zavo2 / "unins000.exe").string() + "\" /SILENT");
        // The trailing "/" on InstallLocation is kept; the admin rows still expect this folder
        // removed.
        rig.SetValue(HKEY_LOCAL_MACHINE, kZavo3Key, "InstallLocation", zavo3.string() + "/");
        rig.SetValue(HKEY_LOCAL_MACHINE, kAppPath, "", (zavo2 / "ZAVO2.exe").string());
        rig.SetValue(HKEY_LOCAL_MACHINE, kFeatures, "Main", "");
        rig.SetValue(HKEY_LOCAL_MACHINE, kProducts, "ProductName", "ZAVO3");
        rig.SetValue(HKEY_CURRENT_USER, kRunKey, "ZAVO2", (zavo2 / "ZAVO2.exe").string());
        rig.SetValue(HKEY_CURRENT_USER, kRunKey, "ZAVO3", (zavo3 / "ZAVO3.exe").string());
        rig.SetValue(HKEY_CURRENT_USER, kRunKey, "Other", "/usr/bin/true");
        rig.SetValue(HKEY_CURRENT_USER, kAddOnExceptions, ServiceDomain(), "1");
        rig.SetValue(HKEY_CURRENT_USER, kAddOnDomains + "\\" + ServiceDomain(), "x", "1");
    }
    fs::path parent, zavo2, zavo3;
};

// Outcomes of the certificate tool: success, a failing add (exit 5), a failing repair (exit 4), or
// a user who declines the prompt.
enum class CertTool { Ok, AddFails, RepairFails, Declined };

// Every combination of rights, prior trust, predecessors and tool outcome, less the impossible
// ones, each run on a fresh Rig.
TEST(Installation, StepsByRightsTrustPredecessorsAndCertificateToolOutcome) {
    struct Row {
        bool admin, trusted, predecessors;
        CertTool tool;
    };
    std::vector<Row> rows;
    for (bool admin : {false, true})
        for (bool trusted : {false, true})
            for (bool predecessors : {false, true})
                for (CertTool tool : {CertTool::Ok, CertTool::AddFails, CertTool::RepairFails,
                                      CertTool::Declined}) {
                    // An administrator is never asked; a trusted authority runs no tool.
                    if ((admin && tool == CertTool::Declined) || (trusted && tool != CertTool::Ok))
                        continue;
                    rows.push_back({admin, trusted, predecessors, tool});
                }
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message()
                     << "admin " << r.admin << " trusted " << r.trusted << " predecessors "
                     << r.predecessors << " tool " << static_cast<int>(r.tool));
        Rig rig;
        std::unique_ptr<Predecessors> old;
        if (r.predecessors) old = std::make_unique<Predecessors>(rig);
        if (r.trusted) rig.TrustAuthority();
        // The settings text sets the rights and the tool's exit codes for this row.
        std::string settings = r.admin ? "admin = yes\n" : "admin = no\n";
        if (r.tool == CertTool::AddFails) settings += "certutil.addstore.exit = 5\n";
        if (r.tool == CertTool::RepairFails) settings += "certutil.repairstore.exit = 4\n";
        rig.Settings(settings);
        // A non-administrator gets two YES answers. The declined row gets none.
        if (!r.admin && r.tool != CertTool::Declined) rig.Script("YES\nYES\n");

        const int result = Installation(rig.link).Run();

        // The installation succeeds only if the authority was already trusted or the tool
        // succeeded. Otherwise Run returns 130 and the journal holds the failure message with its
        // code.
        const bool done = r.trusted || r.tool == CertTool::Ok;
        EXPECT_EQ(result, done ? 0 : 130);
        // The expected code: 1223 when declined, and otherwise the exit code the settings gave, 5
        // or 4.
        const long code = r.tool == CertTool::Declined   ? 1223
                          : r.tool == CertTool::AddFails ? 5
                                                         : 4;
        const std::string message =
            "証明書の登録に失敗しました(エラーコード:" + std::to_string(code) + ")。";
        EXPECT_EQ(rig.Journal().find(message) != std::string::npos, !done) << rig.Journal();
        // Certificate tool runs: none when trusted or declined, one when the add fails and no
        // repair follows, and two when add and repair both run.
        const std::size_t certRuns = r.trusted || r.tool == CertTool::Declined ? 0
                                     : r.tool == CertTool::AddFails            ? 1
                                                                               : 2;
        EXPECT_EQ(rig.JournalLines("tool\tcertUtil.exe\t").size(), certRuns);
        // The working folder is gone on every path, success or failure.
        EXPECT_FALSE(fs::exists(rig.session.InstallDir() / ".temp"));
        // The authority is held when it was trusted before, or when the add succeeded, even if the
        // repair then failed.
        EXPECT_EQ(rig.Holds(CertStoreLocation::CurrentUser, Rig::Thumbprint("ca.crt")),
                  r.trusted || (r.tool != CertTool::AddFails && r.tool != CertTool::Declined));
        // The uninstall entry and the start value are written only when the installation
        // succeeded.
        EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kUninstallEntryKey) != "(absent)", done);
        EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kRunKey).find("ZAVO3.1=") != std::string::npos, done);

        const auto regsvr = rig.JournalLines("tool\tregsvr32.exe\t");
        if (!r.predecessors) {
            EXPECT_TRUE(regsvr.empty());
            continue;
        }
        // The add-on's settings and the predecessors' start values go for every user.
        EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kRunKey).find("ZAVO2="), std::string::npos);
        EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kRunKey).find("ZAVO3="), std::string::npos);
        EXPECT_NE(rig.Dump(HKEY_CURRENT_USER, kRunKey).find("Other="), std::string::npos);
        EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kAddOnExceptions), "");
        EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kAddOnDomains + "\\" + ServiceDomain()), "(absent)");
        // The installations only for an administrator.
        for (const std::string& key : {kZavo2Key, kZavo3Key, kAppPath, kFeatures, kProducts})
            EXPECT_EQ(rig.Dump(HKEY_LOCAL_MACHINE, key) == "(absent)", r.admin) << key;
        // Only an administrator removes the predecessor folders. The siblings beside them stay in
        // every row.
        EXPECT_EQ(fs::exists(old->zavo2), !r.admin);
        EXPECT_EQ(fs::exists(old->zavo3), !r.admin);
        EXPECT_EQ(testenv::ReadFile(old->parent / "sibling.txt"), "keep");
        EXPECT_EQ(testenv::ReadFile(old->parent / "Other/keep.txt"), "keep");
        if (!r.admin) {
            EXPECT_TRUE(regsvr.empty());
            continue;
        }
        const std::string two = old->zavo2.string(), three = old->zavo3.string();
        // Three unregistrations, in this order: two from predecessor 0's folder, then one from
        // predecessor 1's. Each line gives the arguments and the folder it ran in.
        ASSERT_EQ(regsvr.size(), 3u);
        EXPECT_EQ(regsvr[0], "tool\tregsvr32.exe\t/u /s " + two + "/zavo2ocx.ocx\t" + two + "\t0");
        EXPECT_EQ(regsvr[1], "tool\tregsvr32.exe\t/u /s " + two + "/webpadctl.dll\t" + two + "\t0");
        EXPECT_EQ(regsvr[2],
                  "tool\tregsvr32.exe\t/u /s " + three + "/webpadctl.dll\t" + three + "\t0");
    }
}

TEST(Installation, TheStartValueAndTheUninstallEntryExactly) {
    // EstimatedSize is the size divided by 1024 and rounded down: 1023 gives 0, and 1048576 gives
    // 1024.
    for (std::size_t size : {std::size_t{1023}, std::size_t{1048576}}) {
        Rig rig;
        rig.TrustAuthority();
        testenv::WriteFile(rig.link.paths.exePath, std::string(size, 'x'));
        const std::string exe = rig.link.paths.installedExePath;
        const std::string entry =
            SzLine("DisplayName", "ZAVO3.1") + SzLine("DisplayVersion", "3.1") +
            SzLine("DisplayIcon", exe + ",0") +
            SzLine("UninstallString", "\"" + exe + "\" --uninstall") +
            SzLine("Publisher", "Korvel Inc.") + SzLine("URLInfoAbout", MakerAddress()) +
            "EstimatedSize=dword:" + std::to_string(size / 1024) + "\n";
        // A second installation writes the same again.
        for (int run = 0; run < 2; ++run) {
            EXPECT_EQ(Installation(rig.link).Run(), 0);
            EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kRunKey), SzLine("ZAVO3.1", exe));
            EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kUninstallEntryKey), entry);
        }
        // With the authority already trusted, no tool runs at all.
        EXPECT_TRUE(rig.JournalLines("tool\t").empty());
        EXPECT_TRUE(fs::exists(rig.session.Home() / ".config/autostart/ZAVO3.1.desktop"));
    }
}

// A start at log-in that cannot be written (a file where the autostart folder belongs): no Run
// value, one WARN line with the registry call's code, and the rest of the installation goes on.
TEST(Installation, AStartValueThatCannotBeWrittenIsLoggedAndTheRestGoesOn) {
    Rig rig;
    rig.TrustAuthority();
    testenv::WriteFile(rig.link.paths.exePath, "x");
    // A plain file at the autostart path makes the start value impossible to write.
    testenv::WriteFile(rig.session.Home() / ".config/autostart", "not a folder");
    zavo_test::LogCapture log;
    EXPECT_EQ(Installation(rig.link).Run(), 0);
    EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kRunKey).find("ZAVO3.1"), std::string::npos);
    EXPECT_NE(rig.Dump(HKEY_CURRENT_USER, kUninstallEntryKey), "(absent)");
    // The WARN line with ERROR_REGISTRY_IO_FAILED appears exactly once, and the uninstall entry is
    // written anyway.
    EXPECT_EQ(zavo_test::LogCapture::Count(
                  log.Text(),
                  "ZAVO3::Install [WARN] : ログイン時自動起動を設定できませんでした。"
                  "(エラーコード:" +
                      std::to_string(ERROR_REGISTRY_IO_FAILED) + ")"),
              1)
        << log.Text();
}

// The authority's working folder of an installation that was killed in its certificate step:
// the next installation, which finds the authority trusted and has no such step, removes it.
TEST(Installation, AWorkingFolderLeftByAKilledInstallationIsRemovedByTheNext) {
    Rig rig;
    rig.TrustAuthority();
    const fs::path work = rig.session.InstallDir() / ".temp";
    // Leftovers of a certificate step; they go even though this run has no such step.
    testenv::WriteFile(work / "ca.crt", "left");
    testenv::WriteFile(work / "ca.inf", "left");
    EXPECT_EQ(Installation(rig.link).Run(), 0);
    EXPECT_FALSE(fs::exists(work));
    EXPECT_TRUE(rig.JournalLines("tool\t").empty());
}

// Each row sets one predecessor's value and then runs only the removal step. It checks whether the
// folder went, whether the key stayed, and whether a WARN line was logged.
TEST(Installation, OnlyAPredecessorsOwnFolderIsRemoved) {
    struct Row {
        const char* what;
        int predecessor;  // 0 ZAVO2 (an uninstaller's command line), 1 ZAVO3 (the folder)
        std::function<std::string(const Rig&, const fs::path& folder)> value;
        bool removed, keyStays, warned;
    };
    // Only the first row removes its folder: an unquoted path with blanks still leads to it. The
    // others are refused, with a warning or without one.
    const Row rows[] = {
        {"unquoted with blanks", 0,
         [](const Rig&, const fs::path& f) { return (f / "unins000.exe").string() + " /SILENT"; },
         true, false, false},
        {"the home folder", 0,
         [](const Rig& rig, const fs::path&) {
             testenv::WriteFile(rig.session.Home() / "ZAVO2.exe", "x");
             return (rig.session.Home() / "unins000.exe").string();
         },
         false, false, true},
        {"no program of its own", 0,
         [](const Rig&, const fs::path& f) {
             fs::remove(f / "ZAVO2.exe");
             return (f / "unins000.exe").string();
         },
         false, false, true},
        {"longer than the buffer", 0,
         [](const Rig&, const fs::path& f) {
             // A value this long keeps its key in place, and no warning is logged.
             return "\"" + (f / "unins000.exe").string() + "\" " + std::string(300, 'x');
         },
         false, true, false},
        {"an ancestor of the install folder", 1,
         [](const Rig& rig, const fs::path&) {
             testenv::WriteFile(rig.session.DataHome() / "ZAVO3.exe", "x");
             return rig.session.DataHome().string();
         },
         false, false, true},
        {"the install folder", 1,
         [](const Rig& rig, const fs::path&) {
             testenv::WriteFile(rig.session.InstallDir() / "ZAVO3.exe", "x");
             return rig.session.InstallDir().string();
         },
         false, false, true},
        {"a link to the home folder", 1,
         [](const Rig& rig, const fs::path& f) {
             testenv::WriteFile(rig.session.Home() / "ZAVO3.exe", "x");
             // A link named "link" beside the folder points at the home folder, so following it
             // would reach home.
             fs::create_directory_symlink(rig.session.Home(), f.parent_path() / "link");
             return (f.parent_path() / "link").string();
         },
         false, false, true},
        {"the root", 1, [](const Rig&, const fs::path&) { return std::string("/"); }, false, false,
         true},
        {"a double quote in the folder's name", 1,
         [](const Rig&, const fs::path& f) {
             // A folder name with a double quote is refused, even though it holds the
             // predecessor's own files.
             const fs::path quoted = f.parent_path() / "Z\" 3";
             testenv::WriteFile(quoted / "ZAVO3.exe", "x");
             testenv::WriteFile(quoted / "webpadctl.dll", "x");
             return quoted.string();
         },
         false, false, true},
        {"a relative path", 1, [](const Rig&, const fs::path&) { return std::string("ZAVO3"); },
         false, false, false},
        {"empty", 1, [](const Rig&, const fs::path&) { return std::string(); }, false, false,
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Rig rig;
        zavo_test::LogCapture log;
        rig.Settings("admin = yes\n");
        // Folder names with blanks, as in the rows' values.
        const fs::path folder = rig.session.Root() / "apps" / (r.predecessor ? "Z 3" : "Z 2");
        const char* program = r.predecessor ? "ZAVO3.exe" : "ZAVO2.exe";
        testenv::WriteFile(folder / program, "x");
        testenv::WriteFile(folder / "unins000.exe", "x");
        const std::string key = r.predecessor ? kZavo3Key : kZavo2Key;
        rig.SetValue(HKEY_LOCAL_MACHINE, key, r.predecessor ? "InstallLocation" : "UninstallString",
                     r.value(rig, folder));

        Installation(rig.link).RemovePredecessorInstallations();

        EXPECT_EQ(!fs::exists(folder), r.removed);
        // The unregistration tool runs exactly when the folder is removed.
        EXPECT_EQ(rig.JournalLines("tool\tregsvr32.exe").empty(), !r.removed);
        EXPECT_EQ(rig.Dump(HKEY_LOCAL_MACHINE, key) != "(absent)", r.keyStays);
        // Whatever the value points at, the home and data folders always survive.
        EXPECT_TRUE(fs::exists(rig.session.Home()));
        EXPECT_TRUE(fs::exists(rig.session.DataHome()));
        const std::string text = log.Text();
        EXPECT_EQ(text.find("[WARN]") != std::string::npos, r.warned) << text;
    }
}

TEST(Installation, RunningPredecessorsAreClosedOrEndedAfterThreeSeconds) {
    Rig rig;
    testenv::Child reacting, ignoring;
    // Installs a test program under the given image name and waits for its ready file, so it is up
    // before EndPredecessors looks for it.
    auto start = [&](testenv::Child& c, const char* image, std::vector<std::string> args) {
        const fs::path dir = rig.session.Root() / image;
        auto program = rig.session.Install(fs::path(ZAVO_BIN_DIR) / "fake_instance", dir, image);
        args.push_back("--ready");
        args.push_back((dir / "ready").string());
        ASSERT_TRUE(rig.session.Start(c, program, args));
        ASSERT_TRUE(testenv::WaitUntil([&] { return fs::exists(dir / "ready"); }, 5000));
    };
    start(reacting, "ZAVO2.exe", {"--title", "ZAVO2"});
    // The second instance ignores the request to close, so it can only be ended by force.
    start(ignoring, "ZAVO3.exe", {"--title", "ZAVO3", "--ignore-destroy"});

    const auto began = std::chrono::steady_clock::now();
    Installation(rig.link).EndPredecessors();
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(reacting.Wait(1000));
    EXPECT_EQ(reacting.ExitCode(), 0);
    ASSERT_TRUE(ignoring.Wait(1000));
    // The ignoring instance ends by SIGKILL, while the reacting one exits on its own with code 0.
    EXPECT_TRUE(ignoring.Killed(SIGKILL));
    // It was given its time to close before it was ended.
    EXPECT_GE(took, std::chrono::milliseconds(2900));
}

// The tool adds a second certificate beside the authority. The step fails with code 13, the extra
// certificate is taken out of the machine store, the repair never runs, and no uninstall entry is
// written.
TEST(Installation, ACertificateTheToolAddedBesideTheAuthorityIsTakenOutAndTheStepFails) {
    Rig rig;
    zavo_test::LogCapture log;
    const std::string swapped = std::string(ZAVO_GENERATED_DIR) + "/server.crt";
    rig.Settings("admin = yes\ncertutil.addstore.also = " + swapped + "\n");
    EXPECT_EQ(Installation(rig.link).Run(), 130);
    EXPECT_NE(rig.Journal().find("証明書の登録に失敗しました(エラーコード:13)。"),
              std::string::npos);
    EXPECT_FALSE(Rig::Holds(CertStoreLocation::LocalMachine, Rig::Thumbprint("server.crt")));
    EXPECT_EQ(rig.JournalLines("tool\tcertUtil.exe\t-repairstore").size(), 0u);
    EXPECT_EQ(rig.Dump(HKEY_CURRENT_USER, kUninstallEntryKey), "(absent)");
    // The log names the thumbprint of the certificate that was taken out.
    EXPECT_NE(log.Text().find(Rig::Thumbprint("server.crt")), std::string::npos);
}

}  // namespace
