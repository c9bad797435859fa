#pragma once
// Helpers for tests that start programs: a temp folder with its own HOME, XDG folders and
// platform root, children started with that environment, bounded waits.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/TempDir.h"

extern char** environ;

namespace testenv {

namespace fs = std::filesystem;

inline std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A port of `type` (SOCK_DGRAM, SOCK_STREAM) on `address` that was free a moment ago, chosen by
// the system (never one of the program's defaults); 0 when none could be had.
inline int FreePort(int type, in_addr_t address = INADDR_ANY) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}
inline int FreeUdpPort() { return FreePort(SOCK_DGRAM); }

// Polls `done` every 20 ms for at most `ms`; true when it held.
inline bool WaitUntil(const std::function<bool()>& done, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        if (done()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// A child process; killed and reaped when the object goes.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    Child(Child&& o) noexcept : pid_(o.pid_), status_(o.status_), reaped_(o.reaped_) { o.pid_ = 0; }
    ~Child() {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status_, 0);
        }
    }

    // Standard output and error go to `outputFile` (else nowhere); the error to `errorFile`
    // instead when one is given.
    bool Start(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::string& dir,
               const std::string& outputFile = "", const std::string& errorFile = "") {
        std::vector<std::string> argvS{program};
        argvS.insert(argvS.end(), args.begin(), args.end());
        std::vector<char*> argv, envp;
        for (auto& a : argvS) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> envS = env;
        for (auto& e : envS) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        std::string out = outputFile.empty() ? "/dev/null" : outputFile;
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (errorFile.empty())
            posix_spawn_file_actions_addopen(&fa, 2, out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                             0600);
        else
            posix_spawn_file_actions_addopen(&fa, 2, errorFile.c_str(),
                                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        sigset_t dfl;
        sigemptyset(&dfl);
        sigaddset(&dfl, SIGTERM);
        sigaddset(&dfl, SIGUSR1);
        sigaddset(&dfl, SIGPIPE);
        posix_spawnattr_setsigdefault(&attr, &dfl);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        int rc = ::posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) pid_ = 0;
        return rc == 0;
    }

    // Waits up to `ms`; true once the child has ended (then Status() holds its wait status).
    bool Wait(int ms) {
        if (reaped_) return true;
        return WaitUntil(
            [this] {
                pid_t r = ::waitpid(pid_, &status_, WNOHANG);
                if (r == pid_) reaped_ = true;
                return reaped_;
            },
            ms);
    }
    bool Running() {
        if (reaped_) return false;
        pid_t r = ::waitpid(pid_, &status_, WNOHANG);
        if (r == pid_) reaped_ = true;
        return !reaped_;
    }
    void Signal(int sig) {
        if (!reaped_) ::kill(pid_, sig);
    }
    bool Exited() const { return reaped_ && WIFEXITED(status_); }
    int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
    bool Killed(int sig) const {
        return reaped_ && WIFSIGNALED(status_) && WTERMSIG(status_) == sig;
    }
    pid_t Pid() const { return pid_; }

private:
    pid_t pid_ = 0;
    int status_ = 0;
    bool reaped_ = false;
};

// A temp folder laid out as a user's session: HOME, XDG folders and the platform root. Its
// platform settings file moves the venue audio's first UDP port to one of the session's own, so
// that no test shares its streams' ports with another program on the machine (the program's
// default, 3000, may be the user's running copy).
class Session {
public:
    Session() : audioPort_(FreeUdpPort()), root_(zavo_test::MakeTempDir("zavo-app")) {
        if (root_.empty()) throw std::runtime_error("no temporary folder for the session");
        fs::create_directories(Home());
        fs::create_directories(PlatformRoot());
        Settings("");
    }
    ~Session() {
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path Root() const { return root_; }
    fs::path Home() const { return root_ / "home"; }
    fs::path DataHome() const { return Home() / ".local/share"; }
    fs::path InstallDir() const { return DataHome() / "ZAVO3.1"; }
    fs::path PlatformRoot() const { return root_ / "platform"; }
    fs::path Journal() const { return PlatformRoot() / "ui/journal.txt"; }
    // The first port of the session's audio streams.
    int AudioPort() const { return audioPort_; }
    // The platform settings file: the session's audio port, then `text`.
    void Settings(const std::string& text) const {
        WriteFile(PlatformRoot() / "settings",
                  "audio.port.first = " + std::to_string(audioPort_) + "\n" + text);
    }

    std::vector<std::string> Environment() const {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            // Never the machine's display or session bus: a desktop test hands its own.
            if (v.rfind("HOME=", 0) == 0 || v.rfind("XDG_", 0) == 0 || v.rfind("ZAVO_", 0) == 0 ||
                v.rfind("DISPLAY=", 0) == 0 || v.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
                v.rfind("DBUS_SESSION_BUS_ADDRESS=", 0) == 0)
                continue;
            env.push_back(v);
        }
        env.push_back("HOME=" + Home().string());
        env.push_back("XDG_DATA_HOME=" + DataHome().string());
        env.push_back("XDG_STATE_HOME=" + (Home() / ".local/state").string());
        env.push_back("XDG_CONFIG_HOME=" + (Home() / ".config").string());
        env.push_back("XDG_CACHE_HOME=" + (Home() / ".cache").string());
        env.push_back("ZAVO_PLATFORM_ROOT=" + PlatformRoot().string());
        return env;
    }

    // Makes the calling (test) process part of this session, so its snapshots see the children.
    void Enter() const {
        ::setenv("HOME", Home().c_str(), 1);
        ::setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
        ::setenv("XDG_STATE_HOME", (Home() / ".local/state").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_CACHE_HOME");
        ::setenv("ZAVO_PLATFORM_ROOT", PlatformRoot().c_str(), 1);
    }

    // Copies a program to `dir/name` and returns its path.
    fs::path Install(const fs::path& program, const fs::path& dir, const std::string& name) const {
        fs::create_directories(dir);
        fs::path to = dir / name;
        fs::copy_file(program, to, fs::copy_options::overwrite_existing);
        fs::permissions(to, fs::perms::owner_all, fs::perm_options::add);
        return to;
    }

    bool Start(Child& c, const fs::path& program, const std::vector<std::string>& args) const {
        ++starts_;
        return c.Start(program.string(), args, Environment(), program.parent_path().string(),
                       LastOutput().string());
    }
    // Where the standard output and error of the last Start go.
    fs::path LastOutput() const { return root_ / ("out-" + std::to_string(starts_) + ".txt"); }

private:
    int audioPort_;
    fs::path root_;
    mutable int starts_ = 0;
};

}  // namespace testenv
