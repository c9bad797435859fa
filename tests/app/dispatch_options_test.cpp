/*
 * Checks how DispatchOptions picks a start action from parsed options, administrator rights, the
 * executable's folder and the install folder. As the table shows, "--monitor" wins first, then
 * "--install" (with administrator rights only), then "--update", then "--uninstall". Without any
 * of those, a copy outside the install folder runs as the installer unless "--debug" is given.
 * Folders are compared byte-wise, and option names are case-sensitive.
 */
#include <gtest/gtest.h>

#include "app/DispatchOptions.h"
#include "core/Arguments.h"

namespace {

// Parses the line, turns it into StartOptions and dispatches; the default install folder is the
// same as the table's `inst`.
StartAction Dispatch(const char* commandLine, bool admin, const std::string& exeDir,
                     const std::string& installDir = "/home/u/.local/share/ZAVO3.1") {
    Arguments args;
    args.Parse(commandLine);
    return DispatchOptions(StartOptions::From(args), admin, exeDir, installDir);
}

// Example: "--install --update" without rights skips Install and lands on Update, while with
// rights it stops at Install.
TEST(DispatchOptions, FirstTestThatHoldsDecides) {
    const std::string inst = "/home/u/.local/share/ZAVO3.1";
    const std::string other = "/tmp/download";
    struct Case {
        const char* line;
        bool admin;
        std::string dir;
        StartAction expected;
    } cases[] = {
        {"", false, inst, StartAction::Normal},
        {"--restart --silent", false, inst, StartAction::Normal},
        {"--monitor", false, other, StartAction::Monitor},
        {"--monitor --install", true, inst, StartAction::Monitor},
        {"--install --monitor --update --uninstall", true, other, StartAction::Monitor},
        {"--install", true, other, StartAction::Install},
        {"--install --update", true, inst, StartAction::Install},
        // Without administrator rights "--install" is not there: the next tests decide.
        {"--install", false, inst, StartAction::Normal},
        {"--install", false, other, StartAction::Installer},
        {"--install --update", false, inst, StartAction::Update},
        {"--update --uninstall", false, inst, StartAction::Update},
        {"--uninstall", false, other, StartAction::Uninstall},
        {"--uninstall --debug", true, inst, StartAction::Uninstall},
        {"", false, other, StartAction::Installer},
        {"--restart", false, other, StartAction::Installer},
        // "--debug" starts from anywhere.
        {"--debug", false, other, StartAction::Normal},
        {"--debug --restart", true, other, StartAction::Normal},
        // Byte-wise: another letter case or a trailing separator is another folder.
        {"", false, "/home/u/.local/share/zavo3.1", StartAction::Installer},
        {"", false, "/home/u/.local/share/ZAVO3.1/", StartAction::Installer},
        // Option names are case-sensitive and values do not matter.
        {"--Debug", false, other, StartAction::Installer},
        {"--monitor=no", false, inst, StartAction::Monitor},
        {"monitor", false, inst, StartAction::Normal},
    };
    // On a failure, the message names the case's line, its rights and its folder.
    for (const auto& c : cases) {
        EXPECT_EQ(Dispatch(c.line, c.admin, c.dir, inst), c.expected)
            << "'" << c.line << "' admin " << c.admin << " " << c.dir;
    }
}

// "--restart" and "--silent" never change the chosen action, but From still reads them, and an
// absent "--monitor" stays false.
TEST(DispatchOptions, RestartAndSilentAreReadForTheNormalStart) {
    Arguments args;
    args.Parse("--restart --silent --debug");
    StartOptions o = StartOptions::From(args);
    EXPECT_TRUE(o.restart);
    EXPECT_TRUE(o.silent);
    EXPECT_TRUE(o.debug);
    EXPECT_FALSE(o.monitor);
}

}  // namespace
