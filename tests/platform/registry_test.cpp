// The registry stand-in: keys and values as the callers see them, rights, and the shared file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../app/ProgramFixture.h"
#include "platform/registry/registry.h"

namespace {

using namespace platform;

// The space is stored as %20 in the registry file, as the hand-written file text further down
// shows.
constexpr const char* kKey = "Software\\ZAVO3 Test";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }

    // A failure is recorded with EXPECT rather than ASSERT, so the test goes on with a null key.
    // This also lets it run inside worker threads.
    HKEY Create(HKEY root, const char* path, std::uint32_t access = KEY_ALL_ACCESS) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyEx(root, path, access, &key, nullptr), ERROR_SUCCESS) << path;
        return key;
    }
    // Writes the 4 bytes of v as REG_DWORD and returns the error code for the caller to check.
    static long SetDword(HKEY key, const char* name, std::uint32_t v) {
        return RegSetValueEx(key, name, REG_DWORD, &v, sizeof v);
    }

    testenv::Session session;
};

// The stored size is exactly the count given, with no terminator added. "abc" written with 4 bytes
// keeps its NUL, and with 3 bytes does not. The empty name is the default value, read back below
// with a null name.
TEST_F(RegistryTest, ValuesComeBackAsTheBytesTheyWereWrittenWithTheirType) {
    HKEY key = Create(HKEY_CURRENT_USER, kKey);
    ASSERT_EQ(RegSetValueEx(key, "Terminated", REG_SZ, "abc", 4), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, "Bare", REG_SZ, "abc", 3), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueEx(key, "", REG_BINARY, "\x00\n%@[]", 6), ERROR_SUCCESS);
    struct Case {
        const char* name;
        std::uint32_t type;
        std::string data;
    } cases[] = {
        {"Terminated", REG_SZ, std::string("abc", 4)},
        {"Bare", REG_SZ, "abc"},
        {nullptr, REG_BINARY, std::string("\x00\n%@[]", 6)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? c.name : "(default)");
        std::uint32_t type = 0, size = 0;
        // A null data pointer asks only for the type and size.
        EXPECT_EQ(RegQueryValueEx(key, c.name, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.data.size());
        char buffer[16] = {};
        // One byte short of the data gives ERROR_MORE_DATA and sets size to the needed count. For
        // example, "Terminated" goes in with size 3 and comes back with 4.
        size = static_cast<std::uint32_t>(c.data.size()) - 1;
        EXPECT_EQ(RegQueryValueEx(key, c.name, &type, buffer, &size), ERROR_MORE_DATA);
        EXPECT_EQ(size, c.data.size());
        size = sizeof buffer;
        EXPECT_EQ(RegQueryValueEx(key, c.name, &type, buffer, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::string(buffer, size), c.data);
    }
    std::uint32_t size = 4;
    char small[4];
    // A value that does not exist gives ERROR_FILE_NOT_FOUND, and a null type pointer is accepted.
    EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, small, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

// "AUTODETECT" overwrites "AutoDetect" rather than adding a second value. The name keeps its first
// spelling, so the dump shows a single line, AutoDetect=dword:2.
TEST_F(RegistryTest, NamesCompareWithoutCaseAndKeepTheCaseTheyWereCreatedWith) {
    HKEY key = Create(HKEY_CURRENT_USER, kKey);
    ASSERT_EQ(SetDword(key, "AutoDetect", 1), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(key, "AUTODETECT", 2), ERROR_SUCCESS);
    RegCloseKey(key);
    HKEY again = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "SOFTWARE\\zavo3 TEST", KEY_QUERY_VALUE, &again),
              ERROR_SUCCESS);
    std::uint32_t v = 0, size = sizeof v;
    EXPECT_EQ(RegQueryValueEx(again, "autodetect", nullptr, &v, &size), ERROR_SUCCESS);
    EXPECT_EQ(v, 2u);
    RegCloseKey(again);
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "software\\zavo3 test"),
              "AutoDetect=dword:2\n");
    HKEY missing = nullptr;
    // A failed open leaves the out handle null.
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Nothing", KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
}

// "A\\BC" starts with the text "A\\B" but is not its subkey, so it must survive deleting "a\\b".
// Deleting "a\\b" in lowercase also shows that the path matches without regard to case.
TEST_F(RegistryTest, DeletingATreeTakesItsSubkeysAndLeavesItsNeighbours) {
    for (const char* path : {"A\\B\\C", "A\\BC", "A\\B\\D"}) {
        HKEY k = Create(HKEY_CURRENT_USER, path);
        EXPECT_EQ(SetDword(k, "v", 1), ERROR_SUCCESS);
        RegCloseKey(k);
    }
    // This handle is opened before the delete, to show that an existing handle is invalidated.
    HKEY held = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A\\B\\C", KEY_ALL_ACCESS, &held), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "a\\b"), ERROR_SUCCESS);
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A\\B\\C"), "(absent)");
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A\\B"), "(absent)");
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A\\BC"), "v=dword:1\n");
    // The tree is already gone, so a second delete finds nothing.
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "A\\B"), ERROR_FILE_NOT_FOUND);
    // A handle to a deleted key fails.
    EXPECT_EQ(SetDword(held, "v", 2), ERROR_KEY_DELETED);
    RegCloseKey(held);

    HKEY a = Create(HKEY_CURRENT_USER, "A");
    EXPECT_EQ(SetDword(a, "own", 1), ERROR_SUCCESS);
    // A null subkey empties the key itself, both its values and its subkeys. The key stays, so its
    // dump is "" rather than "(absent)".
    EXPECT_EQ(RegDeleteTree(a, nullptr), ERROR_SUCCESS);  // the contents only
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A"), "");
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A\\BC"), "(absent)");
    EXPECT_EQ(RegDeleteValue(a, "own"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(a);
}

TEST_F(RegistryTest, RightsOfTheHandleAndOfTheUserGuardTheWrites) {
    // A handle opened with only KEY_QUERY_VALUE refuses both writes and deletes.
    HKEY readOnly = Create(HKEY_CURRENT_USER, kKey, KEY_QUERY_VALUE);
    EXPECT_EQ(SetDword(readOnly, "v", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValue(readOnly, "v"), ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);

    const auto settings = session.PlatformRoot() / "settings";
    // HKEY_LOCAL_MACHINE writes depend on the admin line in the settings file.
    testenv::WriteFile(settings, "admin = yes\n");
    HKEY machine = Create(HKEY_LOCAL_MACHINE, kKey);
    EXPECT_EQ(SetDword(machine, "v", 1), ERROR_SUCCESS);
    testenv::WriteFile(settings, "admin = no\n");
    // The admin setting is checked on every write, not only when the key is opened, so the handle
    // created while admin was yes is refused once the file says no.
    EXPECT_EQ(SetDword(machine, "v", 2), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteTree(HKEY_LOCAL_MACHINE, kKey), ERROR_ACCESS_DENIED);
    HKEY denied = nullptr;
    EXPECT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, "Software\\Other", KEY_READ, &denied, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kKey, KEY_ALL_ACCESS, &denied), ERROR_ACCESS_DENIED);
    // Reading needs no administrator.
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_LOCAL_MACHINE, kKey), "v=dword:1\n");
    RegCloseKey(machine);
}

// A file without the registry header gives ERROR_BADDB and is not overwritten.
TEST_F(RegistryTest, AFileThatIsNoRegistryIsReportedAndLeftAsItIs) {
    HKEY key = Create(HKEY_CURRENT_USER, kKey);
    const std::string path = RegistryFilePath(HKEY_CURRENT_USER);
    testenv::WriteFile(path, "something else\n");
    EXPECT_EQ(SetDword(key, "v", 1), ERROR_BADDB);
    EXPECT_EQ(testenv::ReadFile(path), "something else\n");
    RegCloseKey(key);
}

// A value line is name, decimal type and hex data. The type must be digits only, may have leading
// zeros, and must fit in 32 bits. Otherwise reads and writes give ERROR_BADDB and the file is left
// byte for byte. For example, 00000000004 reads as 4 (REG_DWORD), 5000 zeros then 1 reads as 1
// (REG_SZ), and 0 reads as REG_NONE.
TEST_F(RegistryTest, AValueTypeIsReadByItsNumberAndWiderThan32BitsMakesTheFileNoRegistry) {
    HKEY key = Create(HKEY_CURRENT_USER, kKey);
    const std::string path = RegistryFilePath(HKEY_CURRENT_USER);
    struct Case {
        std::string type;
        long expected;
        std::uint32_t read;  // the type read back
    };
    // 4294967297 would be cut to 1, a DWORD, had the reader kept only its low 32 bits. Leading
    // zeros, as a hand-edited file may have, do not change the number.
    const Case cases[] = {{"4294967295", ERROR_SUCCESS, 4294967295u},
                          {"4294967296", ERROR_BADDB, 0},
                          {"4294967297", ERROR_BADDB, 0},
                          {"9999999999", ERROR_BADDB, 0},
                          {"00000000004", ERROR_SUCCESS, REG_DWORD},
                          {"00004294967295", ERROR_SUCCESS, 4294967295u},
                          {"00004294967296", ERROR_BADDB, 0},
                          {std::string(5000, '0') + "1", ERROR_SUCCESS, REG_SZ},
                          {"0", ERROR_SUCCESS, REG_NONE},
                          {"+4", ERROR_BADDB, 0},
                          {"4a", ERROR_BADDB, 0}};
    for (const Case& c : cases) {
        // One type is 5001 characters long, so the trace shows only its first 20.
        SCOPED_TRACE(c.type.substr(0, 20));
        const std::string file =
            "ZAVO3 registry 1\n[Software\\ZAVO3%20Test]\nv " + c.type + " 01000000\n";
        testenv::WriteFile(path, file);
        std::uint32_t type = 0, size = 0;
        EXPECT_EQ(RegQueryValueEx(key, "v", &type, nullptr, &size), c.expected);
        // A write fails the same way on a bad file, which the next check confirms by finding the
        // file unchanged.
        EXPECT_EQ(SetDword(key, "w", 2), c.expected);
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_EQ(testenv::ReadFile(path), file);
            continue;
        }
        EXPECT_EQ(type, c.read);
        // After the write has rewritten the file, v is read again to show its type survived the
        // rewrite.
        EXPECT_EQ(RegQueryValueEx(key, "v", &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.read) << "the rewritten file keeps the type";
    }
    RegCloseKey(key);
}

// Any call, read or write, removes a leftover .tmp beside the file and still succeeds.
TEST_F(RegistryTest, ANewFileLeftBesideByAKilledWriteGoesWithTheNextCall) {
    HKEY key = Create(HKEY_CURRENT_USER, kKey);
    ASSERT_EQ(SetDword(key, "v", 1), ERROR_SUCCESS);
    const std::string path = RegistryFilePath(HKEY_CURRENT_USER);
    const std::string whole = testenv::ReadFile(path);
    // What a write killed before its rename leaves: part of a new file.
    const std::string cut = "ZAVO3 registry 1\n[Software\\ZAVO3%20Te";
    const std::function<long()> calls[] = {
        [&] {
            std::uint32_t v = 0, size = sizeof v;
            return RegQueryValueEx(key, "v", nullptr, &v, &size);
        },
        [&] { return SetDword(key, "v", 1); },
        [&] { return SetDword(key, "w", 2); },
    };
    for (const auto& call : calls) {
        // The leftover is put back before every call, so each call in turn has to clear it.
        testenv::WriteFile(path + ".tmp", cut);
        EXPECT_EQ(call(), ERROR_SUCCESS);
        EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    }
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, kKey), "v=dword:1\nw=dword:2\n");
    // The file has changed because w was added.
    EXPECT_NE(testenv::ReadFile(path), whole);
    RegCloseKey(key);
}

TEST_F(RegistryTest, OnlyAChangeRewritesTheFile) {
    HKEY key = Create(HKEY_CURRENT_USER, kKey);
    HKEY empty = Create(HKEY_CURRENT_USER, "Software\\ZAVO3 Empty");
    ASSERT_EQ(SetDword(key, "v", 1), ERROR_SUCCESS);
    const std::string path = RegistryFilePath(HKEY_CURRENT_USER);
    // A change is a new file renamed over the old one: a new inode.
    const auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_ino;
    };
    struct Case {
        const char* what;
        std::function<long()> call;
        bool rewritten;
    } cases[] = {
        {"the same value", [&] { return SetDword(key, "v", 1); }, false},
        {"the same again", [&] { return SetDword(key, "V", 1); }, false},
        {"the key created again", [&] {
             HKEY again = nullptr;
             const long rc = RegCreateKeyEx(HKEY_CURRENT_USER, kKey, KEY_ALL_ACCESS, &again,
                                            nullptr);
             RegCloseKey(again);
             return rc;
         }, false},
        {"an empty key emptied", [&] { return RegDeleteTree(empty, nullptr); }, false},
        {"another number", [&] { return SetDword(key, "v", 2); }, true},
        {"the same bytes with another type",
         [&] {
             const std::uint32_t v = 2;
             return RegSetValueEx(key, "v", REG_BINARY, &v, 4);
         },
         true},
        {"a new value", [&] { return SetDword(key, "w", 2); }, true},
        {"a value deleted", [&] { return RegDeleteValue(key, "w"); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = inode();
        EXPECT_EQ(c.call(), ERROR_SUCCESS);
        // A rewrite is detected by the inode changing, since a rewrite renames a new file over the
        // old one.
        EXPECT_EQ(inode() != before, c.rewritten);
    }
    RegCloseKey(empty);
    RegCloseKey(key);
}

// Four threads each write 25 distinct names through their own handle. The expected 100 lines show
// that no thread's write overwrote another's.
TEST_F(RegistryTest, ThreadsWritingAtOnceLoseNoChange) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([this, t] {
            HKEY key = Create(HKEY_CURRENT_USER, kKey);
            for (std::uint32_t i = 0; i < 25; ++i)
                EXPECT_EQ(
                    SetDword(key, ("t" + std::to_string(t) + "-" + std::to_string(i)).c_str(), i),
                    ERROR_SUCCESS);
            RegCloseKey(key);
        });
    }
    for (auto& w : writers) w.join();
    const std::string dump = DumpRegistryKeyForTest(HKEY_CURRENT_USER, kKey);
    EXPECT_EQ(std::count(dump.begin(), dump.end(), '\n'), 100) << dump;
}

}  // namespace
