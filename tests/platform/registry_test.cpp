// The registry stand-in: keys and values as the callers see them, rights, and the shared file.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../app/ProgramFixture.h"
#include "platform/registry.h"

namespace {

using namespace platform;

constexpr const char* kKey = "Software\\ZAVO3 Test";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { session.Enter(); }

    HKEY Create(HKEY root, const char* path, std::uint32_t access = KEY_ALL_ACCESS) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyEx(root, path, access, &key, nullptr), ERROR_SUCCESS) << path;
        return key;
    }
    static long SetDword(HKEY key, const char* name, std::uint32_t v) {
        return RegSetValueEx(key, name, REG_DWORD, &v, sizeof v);
    }

    testenv::Session session;
};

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
        EXPECT_EQ(RegQueryValueEx(key, c.name, &type, nullptr, &size), ERROR_SUCCESS);
        EXPECT_EQ(size, c.data.size());
        char buffer[16] = {};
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
    EXPECT_EQ(RegQueryValueEx(key, "Missing", nullptr, small, &size), ERROR_FILE_NOT_FOUND);
    RegCloseKey(key);
}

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
    EXPECT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "Software\\Nothing", KEY_READ, &missing),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(missing, nullptr);
}

TEST_F(RegistryTest, DeletingATreeTakesItsSubkeysAndLeavesItsNeighbours) {
    for (const char* path : {"A\\B\\C", "A\\BC", "A\\B\\D"}) {
        HKEY k = Create(HKEY_CURRENT_USER, path);
        EXPECT_EQ(SetDword(k, "v", 1), ERROR_SUCCESS);
        RegCloseKey(k);
    }
    HKEY held = nullptr;
    ASSERT_EQ(RegOpenKeyEx(HKEY_CURRENT_USER, "A\\B\\C", KEY_ALL_ACCESS, &held), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "a\\b"), ERROR_SUCCESS);
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A\\B\\C"), "(absent)");
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A\\B"), "(absent)");
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A\\BC"), "v=dword:1\n");
    EXPECT_EQ(RegDeleteTree(HKEY_CURRENT_USER, "A\\B"), ERROR_FILE_NOT_FOUND);
    // A handle to a deleted key fails.
    EXPECT_EQ(SetDword(held, "v", 2), ERROR_KEY_DELETED);
    RegCloseKey(held);

    HKEY a = Create(HKEY_CURRENT_USER, "A");
    EXPECT_EQ(SetDword(a, "own", 1), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteTree(a, nullptr), ERROR_SUCCESS);  // the contents only
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A"), "");
    EXPECT_EQ(DumpRegistryKeyForTest(HKEY_CURRENT_USER, "A\\BC"), "(absent)");
    EXPECT_EQ(RegDeleteValue(a, "own"), ERROR_FILE_NOT_FOUND);
    RegCloseKey(a);
}

TEST_F(RegistryTest, RightsOfTheHandleAndOfTheUserGuardTheWrites) {
    HKEY readOnly = Create(HKEY_CURRENT_USER, kKey, KEY_QUERY_VALUE);
    EXPECT_EQ(SetDword(readOnly, "v", 1), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValue(readOnly, "v"), ERROR_ACCESS_DENIED);
    RegCloseKey(readOnly);

    const auto settings = session.PlatformRoot() / "settings";
    testenv::WriteFile(settings, "admin = yes\n");
    HKEY machine = Create(HKEY_LOCAL_MACHINE, kKey);
    EXPECT_EQ(SetDword(machine, "v", 1), ERROR_SUCCESS);
    testenv::WriteFile(settings, "admin = no\n");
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

TEST_F(RegistryTest, AFileThatIsNoRegistryIsReportedAndLeftAsItIs) {
    HKEY key = Create(HKEY_CURRENT_USER, kKey);
    const std::string path = RegistryFilePath(HKEY_CURRENT_USER);
    testenv::WriteFile(path, "something else\n");
    EXPECT_EQ(SetDword(key, "v", 1), ERROR_BADDB);
    EXPECT_EQ(testenv::ReadFile(path), "something else\n");
    RegCloseKey(key);
}

TEST_F(RegistryTest, AValueTypeWiderThan32BitsMakesTheFileNoRegistry) {
    HKEY key = Create(HKEY_CURRENT_USER, kKey);
    const std::string path = RegistryFilePath(HKEY_CURRENT_USER);
    struct Case {
        const char* type;
        long expected;
    };
    // 4294967297 would be cut to 1, a DWORD, had the reader kept only its low 32 bits.
    const Case cases[] = {{"4294967295", ERROR_SUCCESS},
                          {"4294967296", ERROR_BADDB},
                          {"4294967297", ERROR_BADDB},
                          {"9999999999", ERROR_BADDB}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        const std::string file =
            std::string("ZAVO3 registry 1\n[Software\\ZAVO3%20Test]\nv ") + c.type + " 01000000\n";
        testenv::WriteFile(path, file);
        EXPECT_EQ(SetDword(key, "w", 2), c.expected);
        if (c.expected != ERROR_SUCCESS) {
            EXPECT_EQ(testenv::ReadFile(path), file);
        }
    }
    RegCloseKey(key);
}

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
