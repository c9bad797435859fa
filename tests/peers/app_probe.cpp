// The application object with a few hooks of its own, for the tests of its start-up frame and its
// shutdown. Started like the program (its command line is the program's); what it does besides is
// set by the environment:
//   PROBE_EVENTS  a file: each ExitInstance call appends "ExitInstance <main|other> stack=<normal|
//                 signal>" (the thread it runs on, and whether it runs on the signal stack)
//   PROBE_MODE    fault-at-start   a fault in the start of the services, on the main thread
//                 restart-command  the first command restarts the program (Exception::Restart)
//                 restart-worker   a worker thread restarts the program once the start-up is done
//                 hang-command     the first command never ends
//                 fault-command    the first command faults
//                 heap-command     the first command faults inside the allocator, which stays
//                 locked
//   PROBE_HOLD    a file: the first ExitInstance call waits until it exists, before its work
//   PROBE_HOLD_QUIT  a file: the stop command waits until it exists (inside the shutdown)
//   PROBE_FAULT   a file: a worker thread faults once it exists
//   PROBE_FAULT_THREAD  with PROBE_FAULT: the thread of this name (as the program names its
//                 workers, "zavo-command", "zavo-log" ...) faults instead, wherever it is then
//   PROBE_LIMIT_MS  the time limit of the restart's and the shutdown's watchdog
//   PROBE_MARKER  a file: a copy started with "--restart" appends "args=<arguments>" to it and ends
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "app/ZAVO3.h"
#include "core/Arguments.h"
#include "core/Exception.h"
#include "fakes/HeapFault.h"
#include "fakes/ProbeFiles.h"

namespace {

std::string Env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

bool WaitForFile(const std::string& path, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (access(path.c_str(), F_OK) != 0) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

volatile std::uintptr_t gZero = 0;

[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_undefined]] void WriteNull() {
    *reinterpret_cast<volatile int*>(gZero) = 1;
}

// The kernel's id of this process's oldest thread named `name` (a new thread carries the name of
// the one that made it until it names itself); 0 when there is none.
pid_t ThreadNamed(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return 0;
    pid_t found = 0;
    while (dirent* e = readdir(tasks)) {
        if (e->d_name[0] == '.') continue;
        std::string comm;
        const int fd = open(("/proc/self/task/" + std::string(e->d_name) + "/comm").c_str(),
                            O_RDONLY | O_CLOEXEC);
        char buf[32] = {};
        if (fd >= 0) {
            const ssize_t n = read(fd, buf, sizeof buf - 1);
            close(fd);
            if (n > 0) comm.assign(buf, std::size_t(n));
        }
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (comm == name && (found == 0 || tid < found)) found = tid;
    }
    closedir(tasks);
    return found;
}

// An access violation on thread `tid` at whatever it is doing: a signal of the probe's own makes
// that thread write to address 0 from where it stands (only a thread may raise a fault on itself).
void FaultHere(int) { WriteNull(); }

bool FaultThread(pid_t tid) {
    const int sig = SIGRTMIN + 6;
    struct sigaction sa {};
    sa.sa_handler = FaultHere;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
    return syscall(SYS_tgkill, getpid(), tid, sig) == 0;
}

class ProbeApp : public ZAVO3 {
public:
    std::thread::id mainThread = std::this_thread::get_id();
    std::string mode = Env("PROBE_MODE");
    std::thread* faulter = nullptr;
    std::thread* restarter = nullptr;

protected:
    bool StartUp() override {
        if (!Env("PROBE_LIMIT_MS").empty()) {
            Exception::RestartHooks hooks = RestartHooks();
            hooks.shutdownLimit =
                std::chrono::milliseconds(std::atol(Env("PROBE_LIMIT_MS").c_str()));
            Exception::SetRestartHooks(hooks);
        }
        const std::string faultFile = Env("PROBE_FAULT");
        const std::string faultThread = Env("PROBE_FAULT_THREAD");
        if (!faultFile.empty() && !faultThread.empty()) {
            // A plain thread: it only points at the one that faults.
            std::thread([faultFile, faultThread] {
                if (!WaitForFile(faultFile, 60)) return;
                pid_t tid = 0;
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while ((tid = ThreadNamed(faultThread)) == 0 &&
                       std::chrono::steady_clock::now() < end)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (tid == 0 || !FaultThread(tid))
                    zavo_test::AppendToFile(Env("PROBE_EVENTS"), "no thread " + faultThread + "\n");
            }).detach();
        } else if (!faultFile.empty()) {
            // Never joined: after its fault it simply ends.
            faulter = Exception::StartThread([faultFile] {
                if (WaitForFile(faultFile, 60)) WriteNull();
            });
            faulter->detach();
        }
        if (mode == "fault-at-start") WriteNull();
        const bool started = ZAVO3::StartUp();
        if (mode == "restart-worker")
            restarter = Exception::StartThread([] { Exception::Restart(false); });
        return started;
    }

    void ExecuteCommand(const Command& command) override {
        if (command.code == COMMAND_SAVE_INTERNET_SETTINGS) {
            if (mode == "restart-command") Exception::Restart(false);
            if (mode == "fault-command") WriteNull();
            if (mode == "heap-command") zavo_test::FreeCorrupted();
            if (mode == "hang-command") {
                for (;;) pause();
            }
        }
        if (command.code == COMMAND_QUIT && !Env("PROBE_HOLD_QUIT").empty()) {
            zavo_test::AppendToFile(Env("PROBE_EVENTS"), "quit\n");
            WaitForFile(Env("PROBE_HOLD_QUIT"), 60);
        }
        ZAVO3::ExecuteCommand(command);
    }

public:
    int ExitInstance() override {
        stack_t stack{};
        sigaltstack(nullptr, &stack);
        zavo_test::AppendToFile(
            Env("PROBE_EVENTS"),
            std::string("ExitInstance ") +
                (std::this_thread::get_id() == mainThread ? "main" : "other") +
                ((stack.ss_flags & SS_ONSTACK) ? " stack=signal\n" : " stack=normal\n"));
        static std::atomic<bool> held{false};
        if (!held.exchange(true)) {
            const std::string hold = Env("PROBE_HOLD");
            if (!hold.empty()) WaitForFile(hold, 60);
        }
        return ZAVO3::ExitInstance();
    }
};

ProbeApp app;

}  // namespace

int main(int argc, char** argv) {
    const std::string marker = Env("PROBE_MARKER");
    for (int i = 1; i < argc && !marker.empty(); ++i) {
        if (std::strcmp(argv[i], "--restart") != 0) continue;
        std::string line = "args=";
        for (int j = 1; j < argc; ++j) line += std::string(j > 1 ? " " : "") + argv[j];
        zavo_test::AppendToFile(marker, line + "\n");
        return 0;
    }
    return platform::ui::AppMain(app, Arguments::JoinArgv(argc, argv));
}
