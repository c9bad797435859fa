// Start at log-in: the current user's Run values mirrored as XDG autostart entries.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "../app/ProgramFixture.h"
#include "platform/registry/registry.h"

namespace {

namespace fs = std::filesystem;
using namespace platform;

// Values under this key of the current user's tree are what the mirror turns into .desktop files
// in the autostart folder.
constexpr const char* kRun = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The entries land under the session's home, where the tests look for them; TearDown
        // unsets the variable so later tests see the default again.
        session.Enter();
        ::setenv("XDG_CONFIG_HOME", (session.Home() / "conf").c_str(), 1);
        folder = session.Home() / "conf/autostart";
    }
    void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

    void Set(const char* name, const std::string& text, std::uint32_t type = REG_SZ) {
        HKEY run = nullptr;
        ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kRun, KEY_ALL_ACCESS, &run, nullptr),
                  ERROR_SUCCESS);
        // The size counts the terminating NUL, as text.size() + 1.
        ASSERT_EQ(RegSetValueEx(run, name, type, text.c_str(),
                                static_cast<std::uint32_t>(text.size() + 1)),
                  ERROR_SUCCESS);
        RegCloseKey(run);
    }
    void Delete(const char* name) {
        HKEY run = nullptr;
        ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, kRun, KEY_ALL_ACCESS, &run), ERROR_SUCCESS);
        EXPECT_EQ(RegDeleteValue(run, name), ERROR_SUCCESS);
        RegCloseKey(run);
    }
    std::string Exec(const std::string& file) {
        const std::string text = testenv::ReadFile(folder / file);
        // Takes the text after "\nExec=" (six characters) up to the next newline, or to the end
        // when none follows; "(none)" when the file has no Exec line after its first.
        const auto at = text.find("\nExec=");
        if (at == std::string::npos) return "(none)";
        return text.substr(at + 6, text.find('\n', at + 6) - at - 6);
    }

    testenv::Session session;
    fs::path folder;
};

TEST_F(AutostartTest, ARunValueIsAnEntryUntilItIsDeleted) {
    const fs::path program = session.Root() / "my apps/ZAVO3.1.exe";
    testenv::WriteFile(program, "x");
    Set("ZAVO3.1", program.string());
    // Expected below: the quoted path stays, "50%" becomes "50%%" and $HOME is wrapped in double
    // quotes with its dollar escaped, so neither is read as a field code or a variable.
    Set("Quoted", "\"" + program.string() + "\" --silent 50% $HOME");
    // A value that is not a string, and names holding ".." or a backslash, give no entry anywhere,
    // as the checks after the writes show.
    Set("Binary", "/usr/bin/true", REG_BINARY);
    Set("../escape", "/usr/bin/true");
    Set("sub\\evil", "/usr/bin/true");  // the file layer would read "sub/evil"

    // The path holds a space ("my apps"), and the entry quotes it even though the value did not.
    EXPECT_EQ(Exec("ZAVO3.1.desktop"), "\"" + program.string() + "\"");
    EXPECT_EQ(Exec("Quoted.desktop"), "\"" + program.string() + "\" --silent 50%% \"\\\\$HOME\"");
    const std::string text = testenv::ReadFile(folder / "ZAVO3.1.desktop");
    EXPECT_NE(text.find("[Desktop Entry]\nType=Application\nName=ZAVO3.1\n"
                        "Comment=KORVEL 会場音声中継システム - ZAVO3.1\nIcon=audio-volume-high\n"),
              std::string::npos)
        << text;
    EXPECT_FALSE(fs::exists(folder / "Binary.desktop"));
    EXPECT_FALSE(fs::exists(session.Home() / "conf/escape.desktop"));
    EXPECT_FALSE(fs::exists(folder / "sub"));
    EXPECT_FALSE(fs::exists(folder / "sub\\evil.desktop"));

    Delete("ZAVO3.1");
    EXPECT_FALSE(fs::exists(folder / "ZAVO3.1.desktop"));
    EXPECT_TRUE(fs::exists(folder / "Quoted.desktop"));
    // The whole key goes: so do its entries.
    ASSERT_EQ(RegDeleteTree(HKEY_CURRENT_USER, kRun), ERROR_SUCCESS);
    EXPECT_FALSE(fs::exists(folder / "Quoted.desktop"));
}

TEST_F(AutostartTest, EntriesTheMirrorDidNotWriteStay) {
    // Only entries the mirror wrote for this tree are removed: one without the X-ZAVO3-Registry
    // line, or with that line naming another root, stays when a Run value is deleted.
    testenv::WriteFile(folder / "mine.desktop", "[Desktop Entry]\nExec=/usr/bin/true\n");
    testenv::WriteFile(folder / "other-root.desktop",
                       "[Desktop Entry]\nExec=/usr/bin/true\nX-ZAVO3-Registry=/elsewhere\n");
    Set("ZAVO3.1", "/opt/z/ZAVO3.1.exe");
    Delete("ZAVO3.1");
    EXPECT_TRUE(fs::exists(folder / "mine.desktop"));
    EXPECT_TRUE(fs::exists(folder / "other-root.desktop"));
    EXPECT_FALSE(fs::exists(folder / "ZAVO3.1.desktop"));
}

TEST_F(AutostartTest, AnEntryThatCannotBeWrittenFailsTheWriteAndChangesNothing) {
    // A file where the autostart folder belongs.
    testenv::WriteFile(folder, "not a folder");
    HKEY run = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, kRun, KEY_ALL_ACCESS, &run, nullptr),
              ERROR_SUCCESS);
    const std::string text = "/opt/z/ZAVO3.1.exe";
    // With the folder path taken by a file the entry cannot be made, so the write fails with
    // ERROR_REGISTRY_IO_FAILED and the value is not stored, as the query that finds nothing shows.
    EXPECT_EQ(RegSetValueEx(run, "ZAVO3.1", REG_SZ, text.c_str(),
                            static_cast<std::uint32_t>(text.size() + 1)),
              ERROR_REGISTRY_IO_FAILED);
    std::uint32_t size = 0;
    EXPECT_EQ(RegQueryValueEx(run, "ZAVO3.1", nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    // Other changes of the user's tree still go through.
    HKEY other = nullptr;
    // The failure is kept to the Run key: a value elsewhere in the user's tree is still written.
    ASSERT_EQ(RegCreateKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\Other", KEY_ALL_ACCESS, &other, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(other, "v", REG_SZ, "x", 2), ERROR_SUCCESS);
    RegCloseKey(other);

    // Once the folder can be made, the entry is written.
    fs::remove(folder);
    EXPECT_EQ(RegSetValueEx(run, "ZAVO3.1", REG_SZ, text.c_str(),
                            static_cast<std::uint32_t>(text.size() + 1)),
              ERROR_SUCCESS);
    EXPECT_TRUE(fs::exists(folder / "ZAVO3.1.desktop"));
    RegCloseKey(run);
}

}  // namespace
