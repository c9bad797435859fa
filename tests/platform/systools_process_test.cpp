// The certificate store with its real trust in the user's NSS database, and the stand-in system
// tools that the installation starts.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <filesystem>
#include <sstream>

#include "../app/ProgramFixture.h"
#include "fakes/ChildProcess.h"
#include "fakes/QuietStdin.h"
#include "platform/shell/shellexec.h"
#include "platform/system/certstore.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// Parses the first PEM certificate of the file. It returns nullptr when none parses, and the
// caller frees the result with X509_free.
X509* ReadPem(const std::string& path) {
    std::string pem = testenv::ReadFile(path);
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
    BIO_free(b);
    return c;
}

class SystemToolsTest : public ::testing::Test {
protected:
    // Entering the session comes first, because session.Root() and PlatformRoot() are used further
    // down.
    void SetUp() override {
        session.Enter();
        ca = std::string(ZAVO_GENERATED_DIR) + "/ca.crt";
        other = std::string(ZAVO_GENERATED_DIR) + "/server.crt";
        X509* c = ReadPem(ca);
        ASSERT_NE(c, nullptr);
        caThumb = CertThumbprint(c);
        X509_free(c);
        c = ReadPem(other);
        otherThumb = CertThumbprint(c);
        X509_free(c);
        work = session.Root() / "work";
        fs::create_directories(work);
        // The tools run with work as their folder, so the copies let parameters name files
        // relatively, such as "ca.crt" and "ca.inf".
        fs::copy_file(ca, work / "ca.crt");
        fs::copy_file(std::string(ZAVO_SOURCE_DIR) + "/resources/ca.inf", work / "ca.inf");
        // Each test starts with administrator rights. A test that needs them withheld rewrites the
        // settings.
        Settings("admin = yes\n");
    }
    void Settings(const std::string& text) {
        testenv::WriteFile(session.PlatformRoot() / "settings", text);
    }
    // Starts the tool elevated and returns its exit code. It returns -2 when the tool could not be
    // started and -1 when the code could not be read; keepProcess keeps the handle open so the
    // code can be read.
    long Tool(const std::string& tool, const std::string& parameters) {
        ShellExecuteInfo info;
        info.verb = "runas";
        info.file = tool;
        info.parameters = parameters;
        info.directory = work.string();
        info.show = SW_HIDE;
        info.keepProcess = true;
        if (!ShellExecuteEx(info)) return -2;
        EXPECT_TRUE(WaitForProcess(info.process, 60000));
        std::uint32_t code = 0;
        const bool read = GetExitCodeProcess(info.process, &code);
        CloseProcess(info.process);
        return read ? static_cast<long>(code) : -1;
    }
    // Opens the ROOT store of the given location, reports whether the thumbprint is present, and
    // closes the store again.
    bool Found(CertStoreLocation where, const std::string& thumb) {
        HCERTSTORE s = CertOpenSystemStore(where, "ROOT", true);
        const bool found = CertFindByThumbprint(s, thumb);
        CertCloseStore(s);
        return found;
    }
    // The trust attributes NSS lists for nicknames that end in `thumb`; empty when none.
    std::string NssTrust(const std::string& thumb) {
        ChildProcess p({"/usr/bin/certutil", "-L", "-d", "sql:" + NssDatabaseFolder()});
        p.Wait(30000);
        std::istringstream in(p.output);
        for (std::string line; std::getline(in, line);) {
            const auto at = line.find(thumb);
            if (at != std::string::npos) {
                // Takes the text after the matching thumbprint; the >> operator skips whitespace
                // and yields the first trust token, for example "C,,".
                std::istringstream rest(line.substr(at + thumb.size()));
                std::string trust;
                rest >> trust;
                return trust;
            }
        }
        return {};
    }
    std::string Journal() const { return testenv::ReadFile(session.Journal()); }

    QuietStdin quiet;
    testenv::Session session;
    std::string ca, other, caThumb, otherThumb;
    fs::path work;
};

TEST_F(SystemToolsTest, AddStoreTrustsInNssAndTheUserSeesTheMachineStore) {
    // This check before the add shows that the later user-store hit comes from the machine store
    // the tool writes to.
    EXPECT_FALSE(Found(CertStoreLocation::CurrentUser, caThumb));
    EXPECT_EQ(Tool("certUtil.exe", "-addstore ROOT ca.crt"), 0);
    EXPECT_EQ(NssTrust(caThumb), "C,,");
    EXPECT_TRUE(Found(CertStoreLocation::LocalMachine, caThumb));
    EXPECT_TRUE(Found(CertStoreLocation::CurrentUser, caThumb));

    // Repairing with ca.inf sets the friendly name that the next lines read from the user store.
    EXPECT_EQ(Tool("certUtil.exe", "-repairstore ROOT " + caThumb + " ca.inf"), 0);
    HCERTSTORE user = CertOpenSystemStore(CertStoreLocation::CurrentUser, "ROOT", true);
    EXPECT_EQ(CertGetFriendlyName(user, caThumb), "Korvel Inc.");
    CertCloseStore(user);
    // The server certificate was never added, so its thumbprint is not found.
    EXPECT_EQ(Tool("certUtil.exe", "-repairstore ROOT " + otherThumb + " ca.inf"),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Tool("certUtil.exe", "-addstore ROOT missing.crt"), ERROR_FILE_NOT_FOUND);
    // ca.inf holds no certificate, so adding it fails as invalid data and not as a missing file.
    EXPECT_EQ(Tool("certUtil.exe", "-addstore ROOT ca.inf"), ERROR_INVALID_DATA);

    // Without the trust the store no longer holds it, whatever its record says.
    fs::remove_all(NssDatabaseFolder());
    EXPECT_FALSE(Found(CertStoreLocation::CurrentUser, caThumb));
    EXPECT_EQ(Tool("certUtil.exe", "-addstore ROOT ca.crt"), 0);
    EXPECT_TRUE(Found(CertStoreLocation::CurrentUser, caThumb));

    // Journal lines are tab-separated: "tool", the name, the parameters, the working folder and
    // the exit code.
    EXPECT_NE(
        Journal().find("tool\tcertUtil.exe\t-addstore ROOT ca.crt\t" + work.string() + "\t0\n"),
        std::string::npos)
        << Journal();
}

TEST_F(SystemToolsTest, TheMachineStoreNeedsTheAdministratorAndDeletingTakesTheTrust) {
    // With admin off, direct calls may change the user store but not the machine store.
    Settings("admin = no\n");
    HCERTSTORE machine = CertOpenSystemStore(CertStoreLocation::LocalMachine, "ROOT", true);
    X509* c = ReadPem(ca);
    EXPECT_EQ(CertAddCertificate(machine, c), ERROR_ACCESS_DENIED);
    HCERTSTORE user = CertOpenSystemStore(CertStoreLocation::CurrentUser, "ROOT", true);
    EXPECT_EQ(CertAddCertificate(user, c), ERROR_SUCCESS);
    EXPECT_TRUE(CertFindByThumbprint(user, caThumb));
    EXPECT_FALSE(CertFindByThumbprint(machine, caThumb));
    EXPECT_EQ(CertDeleteCertificate(machine, caThumb), ERROR_ACCESS_DENIED);
    EXPECT_EQ(CertDeleteCertificate(user, caThumb), ERROR_SUCCESS);
    // Deleting from the user store also removes the NSS trust entry, so the listing no longer has
    // the thumbprint.
    EXPECT_EQ(NssTrust(caThumb), "");
    EXPECT_FALSE(CertFindByThumbprint(user, caThumb));
    X509_free(c);
    CertCloseStore(user);
    CertCloseStore(machine);

    // The tool started without the rights cannot add to the machine's store.
    ShellExecuteInfo info;
    // Unlike Tool, no "runas" verb is set, so the tool starts without elevation.
    info.file = "certUtil.exe";
    info.parameters = "-addstore ROOT ca.crt";
    info.directory = work.string();
    info.show = SW_HIDE;
    info.keepProcess = true;
    ASSERT_TRUE(ShellExecuteEx(info));
    WaitForProcess(info.process, 60000);
    std::uint32_t code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.process, &code));
    EXPECT_EQ(code, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    CloseProcess(info.process);
}

TEST_F(SystemToolsTest, EveryCertificateOfTheFileIsAddedAndForcedCodesDoNothing) {
    // Two PEM certificates back to back in one file. The add is expected to store both, which
    // gives a count of 2.
    testenv::WriteFile(work / "two.crt", testenv::ReadFile(ca) + testenv::ReadFile(other));
    EXPECT_EQ(Tool("certUtil.exe", "-addstore ROOT two.crt"), 0);
    HCERTSTORE machine = CertOpenSystemStore(CertStoreLocation::LocalMachine, "ROOT", true);
    const std::vector<std::string> both = CertListThumbprints(machine);
    CertCloseStore(machine);
    EXPECT_EQ(both.size(), 2u);

    Settings("admin = yes\ncertutil.addstore.exit = 5\nregsvr32.exit = 3\ncmd.exit = 9\n");
    // The stores are wiped so that the Found check can show a forced exit code adds nothing.
    fs::remove_all(session.PlatformRoot() / "certstores");
    EXPECT_EQ(Tool("certUtil.exe", "-addstore ROOT ca.crt"), 5);
    EXPECT_FALSE(Found(CertStoreLocation::LocalMachine, caThumb));
    EXPECT_EQ(Tool("regsvr32.exe", "/u /s \"/opt/x/webpadctl.dll\""), 3);
    EXPECT_EQ(Tool("cmd.exe", "/C \"rd /S /Q sub\""), 9);
}

TEST_F(SystemToolsTest, RegsvrIsJournalledAndCmdRemovesOnlyAFolderOfItsWorkingFolder) {
    EXPECT_EQ(Tool("regsvr32.exe", "/u /s \"/opt/old app/webpadctl.dll\""), 0);
    // Without a DLL path after the switches, regsvr32 rejects the call.
    EXPECT_EQ(Tool("regsvr32.exe", "/u /s"), ERROR_INVALID_PARAMETER);
    fs::create_directories(work / "ZAVO3.1/log");
    fs::create_directories(session.Root() / "keep");
    // Chaining with "&" is accepted, and rd removes a subfolder of the working folder.
    EXPECT_EQ(Tool("cmd.exe", "/C \"sleep 0 & rd /S /Q ZAVO3.1\""), 0);
    EXPECT_FALSE(fs::exists(work / "ZAVO3.1"));
    // The parent, a sibling reached through "..", an absolute path and the working folder itself
    // are all refused. The checks that follow show keep and ca.crt survived.
    for (const std::string& name : {std::string(".."), std::string("../keep"),
                                    (session.Root() / "keep").string(), std::string(".")})
        EXPECT_EQ(Tool("cmd.exe", "/C \"rd /S /Q " + name + "\""), ERROR_INVALID_PARAMETER) << name;
    EXPECT_TRUE(fs::exists(session.Root() / "keep"));
    EXPECT_TRUE(fs::exists(work / "ca.crt"));
    // A command other than rd is expected to exit with 1.
    EXPECT_EQ(Tool("cmd.exe", "/C \"format c:\""), 1);
    // The journal records the regsvr32 path with its quotes removed.
    EXPECT_NE(Journal().find("tool\tregsvr32.exe\t/u /s /opt/old app/webpadctl.dll\t"),
              std::string::npos)
        << Journal();
}

}  // namespace
