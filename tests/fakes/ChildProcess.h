#pragma once
// Starts a peer program with an argument vector (no shell), collects its output and ends it by
// its own pid when its time is up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

extern char** environ;

class ChildProcess {
public:
    // `env` entries replace or add to the test's own environment.
    // `input`, when given, is the child's standard input (written whole, then closed).
    ChildProcess(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env = {}, const std::string& cwd = "",
                 const std::string* input = nullptr) {
        std::map<std::string, std::string> all;
        for (char** e = environ; *e; ++e) {
            std::string s(*e);
            std::size_t eq = s.find('=');
            if (eq != std::string::npos) all[s.substr(0, eq)] = s.substr(eq + 1);
        }
        for (auto& kv : env) all[kv.first] = kv.second;
        std::vector<std::string> envStrings;
        for (auto& kv : all) envStrings.push_back(kv.first + "=" + kv.second);
        std::vector<char*> envp, args;
        for (auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
        envp.push_back(nullptr);
        for (auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
        args.push_back(nullptr);

        int fds[2], in[2] = {-1, -1};
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        if (input && pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
        if (input)
            posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        else
            posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // Its own process group, so that helpers it starts end with it.
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (posix_spawn(&pid, args[0], &fa, &attr, args.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        close(fds[1]);
        out = fds[0];
        if (input) {
            close(in[0]);
            // Small inputs only: the pipe takes them whole without the child reading.
            ssize_t w = write(in[1], input->data(), input->size());
            (void)w;
            close(in[1]);
        }
    }
    ~ChildProcess() {
        Kill();
        if (out >= 0) close(out);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid > 0; }

    // Collects output until the child exits or `ms` pass; then the exit status (-1 when it was
    // still running and had to be killed).
    int Wait(int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (pid > 0) {
            Drain(50);
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                Drain(0);
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= end) {
                Kill();
                return -1;
            }
        }
        return -1;
    }
    // Reads output for up to `ms` until `text` appears.
    bool WaitFor(const std::string& text, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (output.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= end) return false;
            if (!Drain(50) && pid > 0 && waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return output.find(text) != std::string::npos;
            }
        }
        return true;
    }
    void Kill() {
        if (pid <= 0) return;
        kill(-pid, SIGTERM);
        for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) != pid; ++i) usleep(20000);
        if (waitpid(pid, nullptr, WNOHANG) != pid) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }

    std::string output;

private:
    // Reads what is there within `ms`; false at end of output.
    bool Drain(int ms) {
        if (out < 0) return false;
        pollfd p{out, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return true;
        char buf[4096];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) {
            close(out);
            out = -1;
            return false;
        }
        output.append(buf, static_cast<std::size_t>(n));
        return true;
    }

    pid_t pid = -1;
    int out = -1;
};
