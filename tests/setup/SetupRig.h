/*
 * Provides the rig for the installation tests. TestLink stands in for the setup's link to the
 * program: it gives fixed paths and only counts requests to end other instances. Rig prepares a
 * session with those paths and a dummy setup file, writes the platform's settings and UI script,
 * and reads the journal and the installed program's logs. It also dumps and writes registry keys,
 * and loads the build's generated certificates to trust them or look them up in the ROOT store.
 * The constructor must run before any helper, since it enters the session they read and write.
 */
#pragma once
// A user's session for the installation tests: the application's paths in it, the platform's
// settings, script and journal, the registry and the certificate store.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../app/ProgramFixture.h"
#include "app/SingleInstance.h"
#include "fakes/QuietStdin.h"
#include "platform/registry/registry.h"
#include "platform/system/certstore.h"
#include "setup/SetupLink.h"

namespace setup_rig {

namespace fs = std::filesystem;

class TestLink : public SetupLink {
public:
    const AppPaths& Paths() override { return paths; }
    // Counted instead of carried out, so tests can check how often the setup asked.
    void TerminateOtherInstances() override { ++terminations; }
    platform::WindowRef FindProcessWindow(const char* imageName, const char* title) override {
        // The leading :: calls the free function; without it this override would call itself.
        return ::FindProcessWindow(imageName, title);
    }
    AppPaths paths;
    int terminations = 0;
};

inline std::string Hex(const std::string& bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        // High nibble first, in lowercase: the byte 0x4A becomes "4a".
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// A REG_SZ value as the registry's dump shows it: the text with its NUL.
inline std::string SzLine(const std::string& name, const std::string& text) {
    // SzLine("N", "ab") gives "N=1:616200\n"; the trailing 00 is the NUL counted in the value's
    // size.
    return name + "=1:" + Hex(text + std::string(1, '\0')) + "\n";
}

class Rig {
public:
    Rig() {
        session.Enter();
        // The session starts without the administrator, so HKLM writes fail unless a test, or
        // SetValue, switches it on.
        Settings("admin = no\n");
        link.paths.localAppDataDir = session.DataHome().string();
        link.paths.installDir = session.InstallDir().string();
        link.paths.installedExePath = (session.InstallDir() / "ZAVO3.1.exe").string();
        link.paths.exePath = (session.Root() / "download/Setup.exe").string();
        fs::create_directories(session.DataHome());
        // A 4096-byte file stands in for the running setup program at exePath.
        testenv::WriteFile(link.paths.exePath, std::string(4096, 'p'));
    }

    void Settings(const std::string& text) const { session.Settings(text); }
    void Script(const std::string& text) const {
        testenv::WriteFile(session.PlatformRoot() / "ui/script.txt", text);
    }
    std::string Journal() const { return testenv::ReadFile(session.Journal()); }
    // The journal's lines that start with `prefix`.
    std::vector<std::string> JournalLines(const std::string& prefix) const {
        std::vector<std::string> out;
        std::istringstream in(Journal());
        // rfind from position 0 can match only at the start, so this is a prefix test.
        for (std::string line; std::getline(in, line);)
            if (line.rfind(prefix, 0) == 0) out.push_back(line);
        return out;
    }
    // The log files of the installed program, whole.
    std::string InstallLog() const {
        std::string text;
        std::error_code ec;
        // With the error_code overload, a missing log folder gives empty text instead of throwing;
        // files are joined in directory order, which the standard does not fix.
        for (const auto& e : fs::directory_iterator(session.InstallDir() / "log", ec))
            text += testenv::ReadFile(e.path());
        return text;
    }
    std::string Dump(platform::HKEY root, const std::string& key) const {
        return platform::DumpRegistryKeyForTest(root, key.c_str());
    }
    // Writes a value as another program would (HKLM writes need the administrator).
    void SetValue(platform::HKEY root, const std::string& key, const char* name,
                  const std::string& text) const {
        // The current settings are saved so that the administrator switch lasts for this one write
        // only.
        const std::string settings = testenv::ReadFile(session.PlatformRoot() / "settings");
        Settings("admin = yes\n");
        platform::HKEY k = nullptr;
        EXPECT_EQ(
            platform::RegCreateKeyEx(root, key.c_str(), platform::KEY_ALL_ACCESS, &k, nullptr),
            platform::ERROR_SUCCESS);
        // The size counts the terminating NUL, which REG_SZ values carry.
        platform::RegSetValueEx(k, name, platform::REG_SZ, text.c_str(),
                                static_cast<std::uint32_t>(text.size() + 1));
        platform::RegCloseKey(k);
        testenv::WriteFile(session.PlatformRoot() / "settings", settings);
    }

    static X509* Certificate(const std::string& file) {
        const std::string pem = testenv::ReadFile(std::string(ZAVO_GENERATED_DIR) + "/" + file);
        BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        // The result is null when the file holds no readable certificate; the caller owns it and
        // must free it with X509_free.
        X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        return c;
    }
    static std::string Thumbprint(const std::string& file) {
        X509* c = Certificate(file);
        std::string t = platform::CertThumbprint(c);
        X509_free(c);
        return t;
    }
    // The build's authority trusted by the user, as a finished installation leaves it.
    void TrustAuthority() const {
        X509* c = Certificate("ca.crt");
        // The current user's ROOT store is where a finished installation leaves the authority.
        platform::HCERTSTORE s =
            platform::CertOpenSystemStore(platform::CertStoreLocation::CurrentUser, "ROOT", true);
        EXPECT_EQ(platform::CertAddCertificate(s, c), platform::ERROR_SUCCESS);
        platform::CertCloseStore(s);
        X509_free(c);
    }
    static bool Holds(platform::CertStoreLocation where, const std::string& thumbprint) {
        platform::HCERTSTORE s = platform::CertOpenSystemStore(where, "ROOT", true);
        const bool found = platform::CertFindByThumbprint(s, thumbprint);
        platform::CertCloseStore(s);
        return found;
    }

    // Members are built in this order before the constructor body runs, so quiet is in place
    // before the session is entered.
    QuietStdin quiet;
    testenv::Session session;
    TestLink link;
};

}  // namespace setup_rig
