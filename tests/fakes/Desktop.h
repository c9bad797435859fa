#pragma once
// A private desktop for the desktop form's tests: an Xvfb display and a dbus-daemon session bus
// of their own, never the machine's. Both print what to connect to on a pipe (-displayfd,
// --print-address), so nothing waits on a fixed time. Keys reach windows through xdotool (XTEST).
//
// Without Xvfb, dbus-daemon or xdotool the tests are skipped, except in CI (CI=true), where
// scripts/setup.sh --tests installs them and a missing one fails the test.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/TempDir.h"

extern char** environ;

namespace zavo_test {

class PrivateDesktop {
public:
    // Empty when the desktop is there; else what is missing.
    std::string Start() {
        for (const char* tool : {"/usr/bin/Xvfb", "/usr/bin/dbus-daemon", "/usr/bin/xdotool"})
            if (::access(tool, X_OK) != 0) return std::string(tool) + " is not installed";
        std::string display;
        xvfb_ = Spawn({"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                       "-nolisten", "tcp", "-noreset"},
                      display);
        if (xvfb_ <= 0 || display.empty()) return "Xvfb did not start";
        display_ = ":" + display;
        // A bus that starts no service of the machine's (a notification daemon installed there
        // would answer in place of the test's own, or in place of none), with its configuration
        // in a folder of the test's own. Its socket is abstract: nothing is left on disk, and a
        // long TMPDIR cannot make the socket's path too long.
        if (folder_.path().empty()) return "no folder for the bus";
        config_ = folder_ / "bus.conf";
        const std::string name = "zavo-bus-" + std::to_string(::getpid()) + "-" +
                                 std::filesystem::path(folder_.path()).filename().string();
        const std::string text =
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
            "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:abstract=" +
            name +
            "</listen>"
            "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
            "<allow receive_sender=\"*\"/>"
            "<allow own=\"*\"/></policy>"
            "<limit name=\"max_replies_per_connection\">50000</limit></busconfig>\n";
        const int fd = ::open(config_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return "no bus configuration";
        const bool written =
            ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        if (!written) return "no bus configuration";
        std::string address;
        bus_ = Spawn({"/usr/bin/dbus-daemon", "--config-file=" + config_, "--nofork", "--nopidfile",
                      "--print-address=3"},
                     address);
        if (bus_ <= 0 || address.empty()) return "dbus-daemon did not start";
        address_ = address;
        return {};
    }
    ~PrivateDesktop() {
        for (pid_t pid : {bus_, xvfb_}) {
            if (pid <= 0) continue;
            ::kill(pid, SIGTERM);
            ::kill(pid, SIGCONT);  // a paused bus takes the end too
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }

    // The entries a program of this desktop gets in its environment (no accessibility bus and
    // no settings service to be started on the bus: only what the test brings runs there).
    std::vector<std::string> Environment() const {
        return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + address_, "NO_AT_BRIDGE=1",
                "GSETTINGS_BACKEND=memory"};
    }
    // The bus stops answering (every call waits) until it goes on.
    void PauseBus() const { ::kill(bus_, SIGSTOP); }
    void ResumeBus() const { ::kill(bus_, SIGCONT); }
    const std::string& Display() const { return display_; }
    const std::string& BusAddress() const { return address_; }

    // Runs xdotool with these arguments on this display (within `seconds`); its output.
    std::string Xdotool(const std::vector<std::string>& args, int* exitCode = nullptr,
                        int seconds = 20) const {
        std::vector<std::string> argv = {"/usr/bin/timeout", std::to_string(seconds),
                                         "/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return Run(argv, exitCode);
    }
    // Waits until a visible window with exactly this title is there (at most `seconds`); its id.
    // xdotool ends on an X error when a window it looks at goes away meanwhile (another window
    // of that title closing): the search is then made again, within the same time.
    std::string WaitWindow(const std::string& title, int seconds = 20) const {
        const long end = Now() + seconds * 1000L;
        for (;;) {
            int code = -1;
            const long left = (end - Now() + 999) / 1000;
            const std::string found =
                Xdotool({"search", "--sync", "--onlyvisible", "--name", "^" + Quote(title) + "$"},
                        &code, static_cast<int>(left > 0 ? left : 1));
            if (code == 0 && !found.empty()) return found.substr(0, found.find('\n'));
            if (code != 1 || Now() >= end) return {};
        }
    }
    // Waits for the window and types keys into it (xdotool key names: "Return", "alt+y").
    bool Type(const std::string& title, const std::string& keys) const {
        int code = -1;
        const std::string window = WaitWindow(title);
        if (window.empty()) return false;
        Xdotool({"windowfocus", "--sync", window}, &code);
        if (code != 0) return false;
        Xdotool({"key", "--clearmodifiers", keys}, &code);
        return code == 0;
    }

    // Keys to whatever holds the keyboard now (a pop-up menu's grab), with no window named.
    bool Keys(const std::string& keys) const {
        int code = -1;
        Xdotool({"key", "--clearmodifiers", keys}, &code);
        return code == 0;
    }

private:
    // A regular expression that matches the text as it is.
    static std::string Quote(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (std::string(".^$*+?()[]{}|\\").find(c) != std::string::npos) out += '\\';
            out += c;
        }
        return out;
    }

    std::string Run(const std::vector<std::string>& argv, int* exitCode) const {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return {};
        std::vector<std::string> env = Own();
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        std::string text;
        char buf[256];
        for (ssize_t n; pid > 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        if (exitCode) *exitCode = pid > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return text;
    }

    std::vector<std::string> Own() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("DISPLAY=", 0) == 0 || v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
                continue;
            env.push_back(v);
        }
        // The tools read the windows' titles as UTF-8 whatever the test's own locale is.
        std::erase_if(env, [](const std::string& v) { return v.rfind("LC_ALL=", 0) == 0; });
        env.push_back("LC_ALL=C.UTF-8");
        if (!display_.empty()) env.push_back("DISPLAY=" + display_);
        if (!address_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
        return env;
    }

    // Starts a server whose descriptor 3 is a pipe; the first line it writes there, within 20 s.
    pid_t Spawn(const std::vector<std::string>& argv, std::string& line) const {
        int p[2];
        if (::pipe(p) != 0) return -1;
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::vector<std::string> env = Own();
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[1], 3);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(p[1]);
        std::string text;
        const auto end = Now() + 20000;
        while (pid > 0 && text.find('\n') == std::string::npos) {
            const long left = end - Now();
            if (left <= 0) break;
            pollfd f{p[0], POLLIN, 0};
            if (::poll(&f, 1, static_cast<int>(left)) <= 0) continue;
            char buf[256];
            const ssize_t n = ::read(p[0], buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(p[0]);
        line = text.substr(0, text.find('\n'));
        return pid;
    }

    static long Now() {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return t.tv_sec * 1000L + t.tv_nsec / 1000000L;
    }

    TempDir folder_{"zavo-bus"};  // goes after the servers (members end after the body)
    pid_t xvfb_ = -1, bus_ = -1;
    std::string display_, address_, config_;
};

// Skips the test where the desktop cannot be had, except in CI, where it fails.
#define ZAVO_REQUIRE_DESKTOP(desktop)                                              \
    do {                                                                           \
        const std::string missing_ = (desktop).Start();                            \
        if (!missing_.empty()) {                                                   \
            const char* ci_ = std::getenv("CI");                                   \
            if (ci_ && std::string(ci_) == "true") FAIL() << missing_;             \
            GTEST_SKIP() << missing_ << " (scripts/setup.sh --tests installs it)"; \
        }                                                                          \
    } while (0)

}  // namespace zavo_test
