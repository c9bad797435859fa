// Command-line texts split into arguments, and the program a command line names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../app/ProgramFixture.h"
#include "platform/process/cmdline.h"

namespace {

TEST(SplitCommandLine, BlanksSeparateAndQuotesGroup) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    } cases[] = {
        {"", {}},
        {"  --install  ", {"--install"}},
        {"/u /s \"/opt/old app/webpadctl.dll\"", {"/u", "/s", "/opt/old app/webpadctl.dll"}},
        {"/C \"sleep 1 & rd /S /Q ZAVO3.1\"", {"/C", "sleep 1 & rd /S /Q ZAVO3.1"}},
        {"a\"b c\"d\t\"\"", {"ab cd", ""}},
        {"C:\\dir\\x.exe", {"C:\\dir\\x.exe"}},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::SplitCommandLine(c.text), c.args) << c.text;
}

TEST(ProgramOfCommandLine, QuotedOrTheLongestBeginningThatIsAFile) {
    testenv::Session session;
    const std::string dir = (session.Root() / "Old App").string();
    std::filesystem::create_directories(dir + "/sub");
    std::ofstream(dir + "/unins000.exe") << "x";
    std::ofstream(dir + "/sub/un inst.exe") << "x";
    struct Case {
        std::string text, program, rest;
    } cases[] = {
        {"\"" + dir + "/unins000.exe\" /SILENT", dir + "/unins000.exe", "/SILENT"},
        {dir + "/unins000.exe /SILENT /x", dir + "/unins000.exe", "/SILENT /x"},
        {dir + "/sub/un inst.exe --quiet", dir + "/sub/un inst.exe", "--quiet"},
        // Nothing names a file: the first word.
        {"/nowhere/a b c", "/nowhere/a", "b c"},
        {"  /single", "/single", ""},
        {"\"/open quote", "/open quote", ""},
    };
    for (const Case& c : cases) {
        auto got = platform::ProgramOfCommandLine(c.text);
        EXPECT_EQ(got.program, c.program) << c.text;
        EXPECT_EQ(got.rest, c.rest) << c.text;
    }
}

}  // namespace
