// Helper program of the crash-guard tests.
//
//   crash_probe launch REPORT PROGRAM ARGS...
//       Runs PROGRAM as a child, reaps it and every process it leaves behind (it is their
//       subreaper), then writes "exit=<child's code> others=<number of other processes>" to REPORT.
//       Gives up after 60 seconds (kills its process group).
//   crash_probe guard --dir DIR --mode MODE [--shutdown FILE] [--survive FILE] [--limit-ms N]
//                     [--on-shutdown hang|fault]
//       Registers the restart hooks (exeDir DIR, shutdown appends "shutdown" to FILE and stops the
//       workers) and then does what MODE says: worker-write, worker-div, worker-overflow,
//       worker-heap, main-write, main-direct, two-workers, restart, restart-silent,
//       restart-while-ending, idle. Unless a restart ends it, the program writes "survived
//       <progress of a bystander thread>" to the survive file and exits 0. main-write faults on
//       the main thread under Exception::Run, main-direct outside it. restart-while-ending begins
//       the end of the session on the main thread before a worker asks for a restart.
//   crash_probe record OUT KIND
//       The platform layer alone: a translator appends each record to OUT; KIND is write, read,
//       div, ill, bus, overflow, nopoint, unguarded, sent, platform (a platform thread that
//       faults once the platform translator is set, after its start), released (a fault while
//       a mutex is held, inside a release that unlocks it and outside one that must not run) or
//       registry (a fault inside a registry call, then another call, which must not wait for the
//       first one's lock).
//
// Started with "--restart" (as the restart does), it appends its arguments, working folder, the
// value of $PROBE_ECHO and its open descriptors beyond 0-2 to the file named by
// $CRASH_PROBE_MARKER, and the restart times it was handed ($ZAVO_RESTART_TIMES) as one line to
// the file named by $CRASH_PROBE_TIMES, and exits 0.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "fakes/HeapFault.h"
#include "fakes/ProbeFiles.h"
#include "platform/process/fault.h"
#include "platform/process/spawn.h"
#include "platform/registry/registry_file.h"

namespace {

volatile std::uintptr_t gZero = 0;

[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_undefined]] void WriteNull() {
    *reinterpret_cast<volatile int*>(gZero) = 1;
}

[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_undefined]] int ReadNull() {
    return *reinterpret_cast<volatile int*>(gZero);
}

[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_undefined]] int DivideByZero() {
    volatile int zero = static_cast<int>(gZero);
    volatile int one = 1;
    return one / zero;
}

[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_undefined]] int Recurse(int depth) {
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    // gZero is never set: the recursion only ends when the stack does.
    if (depth < 0 && gZero == 1) return 0;
    return Recurse(depth + 1) + frame[0];
}

[[gnu::noinline]] void IllegalInstruction() { __builtin_trap(); }

[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_undefined]] int BusError(
    const char* path) {
    const int fd = open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    void* m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);  // beyond the empty file
    close(fd);
    return *static_cast<volatile int*>(m);
}

// ---- launch ----

int Launch(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string report = argv[2];
    setpgid(0, 0);
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_BLOCK, &chld, nullptr);

    platform::SpawnRequest request;
    request.path = argv[3];
    for (int i = 4; i < argc; ++i) request.args.push_back(argv[i]);
    const int child = platform::SpawnProcess(request);
    if (child < 0) return 2;

    int childCode = -1;
    int others = 0;
    timespec limit{60, 0};
    for (;;) {
        int status = 0;
        const pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid > 0) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (pid == child) {
                childCode = code;
            } else {
                ++others;
            }
            continue;
        }
        if (pid < 0 && errno == ECHILD) break;
        if (sigtimedwait(&chld, nullptr, &limit) < 0 && errno == EAGAIN) {
            kill(0, SIGKILL);
        }
    }
    zavo_test::AppendToFile(
        report, "exit=" + std::to_string(childCode) + " others=" + std::to_string(others));
    return 0;
}

// ---- guard ----

struct Options {
    std::string dir, mode, shutdown, survive, onShutdown;
    long limitMs = 10000;
};

std::vector<std::thread*> gWorkers;
// The end of the thread under test, seen even when a fault abandoned its body: thread-local
// objects are destroyed when the thread ends.
std::atomic<bool> gSubjectEnded{false};
struct EndNotice {
    bool armed = false;
    ~EndNotice() {
        if (!armed) return;
        gSubjectEnded = true;
        gSubjectEnded.notify_all();
    }
};
thread_local EndNotice tEndNotice;
std::atomic<long> gProgress{0};
std::atomic<bool> gStop{false};

int Guard(int argc, char** argv) {
    Options o;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string k = argv[i];
        const std::string v = argv[i + 1];
        if (k == "--dir")
            o.dir = v;
        else if (k == "--mode")
            o.mode = v;
        else if (k == "--shutdown")
            o.shutdown = v;
        else if (k == "--survive")
            o.survive = v;
        else if (k == "--limit-ms")
            o.limitMs = std::atol(v.c_str());
        else if (k == "--on-shutdown")
            o.onShutdown = v;
    }

    Exception::RestartHooks hooks;
    hooks.exeDir = o.dir;
    hooks.shutdownLimit = std::chrono::milliseconds(o.limitMs);
    hooks.shutdown = [o] {
        zavo_test::AppendToFile(o.shutdown, "shutdown\n");
        gStop = true;
        for (std::thread* t : gWorkers) Exception::JoinThread(t);
        if (o.onShutdown == "hang") {
            for (;;) pause();
        }
        if (o.onShutdown == "fault") WriteNull();
    };
    Exception::SetRestartHooks(hooks);

    Exception guard;
    // A bystander that must go on while a faulting thread ends.
    gWorkers.push_back(Exception::StartThread([] {
        while (!gStop) {
            ++gProgress;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }));
    while (gProgress < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    // Every thread is listed before any of them may fault: the shutdown walks the list.
    static std::atomic<bool> go{false};
    static std::atomic<int> ready{0};
    auto start = [](void (*body)(), bool subject = true) {
        return Exception::StartThread([body, subject] {
            tEndNotice.armed = subject;
            while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            body();
        });
    };
    std::thread* subject = nullptr;
    if (o.mode == "worker-write") {
        subject = start([] { WriteNull(); });
    } else if (o.mode == "worker-div") {
        subject = start([] { DivideByZero(); });
    } else if (o.mode == "worker-heap") {
        subject = start([] { zavo_test::FreeCorrupted(); });
    } else if (o.mode == "worker-overflow") {
        subject = start([] { Recurse(0); });
    } else if (o.mode == "restart") {
        subject = start([] { Exception::Restart(true); });
    } else if (o.mode == "restart-silent") {
        subject = start([] { Exception::Restart(false); });
    } else if (o.mode == "restart-while-ending") {
        Exception::BeginShutdown(0);
        subject = start([] { Exception::Restart(true); });
    } else if (o.mode == "two-workers") {
        auto body = [] {
            ++ready;
            while (ready < 2) {}
            WriteNull();
        };
        subject = start(body);
        gWorkers.push_back(start(body, false));
    } else if (o.mode != "main-write" && o.mode != "main-direct" && o.mode != "idle") {
        return 2;
    }
    if (subject) gWorkers.push_back(subject);
    go = true;
    if (o.mode == "main-write") {
        if (!Exception::Run([] { WriteNull(); }))
            zavo_test::AppendToFile(o.survive, "main loop ended by a fault\n");
    }
    if (o.mode == "main-direct") WriteNull();  // guarded, but outside any recovery point
    if (subject) gSubjectEnded.wait(false);
    // The thread under test ended because another thread restarts: that one ends the process.
    if (Exception::RestartUnderWay()) {
        for (;;) pause();
    }
    // The bystander must still make progress.
    const long before = gProgress;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gProgress < before + 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    zavo_test::AppendToFile(o.survive, "survived " + std::to_string(gProgress - before) + "\n");
    gStop = true;
    for (std::thread* t : gWorkers) {
        Exception::JoinThread(t);
        delete t;
    }
    if (o.mode == "restart-while-ending") Exception::EndShutdown();
    return 0;
}

// ---- record ----

std::string gRecordOut;
std::string gMapPath;

void Record(unsigned code, platform::ExceptionPointers* p) {
    char line[256];
    const platform::ExceptionRecord& r = *p->record;
    std::snprintf(line, sizeof line, "code=%x flags=%x addr=%" PRIxPTR " n=%u", code,
                  r.ExceptionFlags, reinterpret_cast<std::uintptr_t>(r.ExceptionAddress),
                  r.NumberParameters);
    std::string text = line;
    for (unsigned i = 0; i < r.NumberParameters; ++i) {
        std::snprintf(line, sizeof line, " p%u=%" PRIxPTR, i, r.ExceptionInformation[i]);
        text += line;
    }
    zavo_test::AppendToFile(gRecordOut, text + "\n");
}

void FaultOf(const std::string& kind) {
    if (kind == "write" || kind == "nopoint" || kind == "unguarded")
        WriteNull();
    else if (kind == "read")
        ReadNull();
    else if (kind == "div")
        DivideByZero();
    else if (kind == "ill")
        IllegalInstruction();
    else if (kind == "bus")
        BusError(gMapPath.c_str());  // no temporary: the frame is abandoned
    else if (kind == "overflow")
        Recurse(0);
    else if (kind == "sent")
        raise(SIGSEGV);
}

std::uintptr_t FunctionOf(const std::string& kind) {
    if (kind == "read") return reinterpret_cast<std::uintptr_t>(&ReadNull);
    if (kind == "div") return reinterpret_cast<std::uintptr_t>(&DivideByZero);
    if (kind == "ill") return reinterpret_cast<std::uintptr_t>(&IllegalInstruction);
    if (kind == "bus") return reinterpret_cast<std::uintptr_t>(&BusError);
    if (kind == "overflow") return reinterpret_cast<std::uintptr_t>(&Recurse);
    return reinterpret_cast<std::uintptr_t>(&WriteNull);
}

int RecordMode(int argc, char** argv) {
    if (argc < 4) return 2;
    gRecordOut = argv[2];
    gMapPath = gRecordOut + ".map";
    const std::string kind = argv[3];
    char fn[64];
    std::snprintf(fn, sizeof fn, "fn=%" PRIxPTR "\n", FunctionOf(kind));
    zavo_test::AppendToFile(gRecordOut, fn);

    if (kind == "platform") {
        std::atomic<bool> set{false};
        std::thread t = platform::StartPlatformThread("zavo-test", [&set] {
            set.wait(false);
            WriteNull();
        });
        platform::SetPlatformTranslator(Record);
        set = true;
        set.notify_all();
        t.join();
        zavo_test::AppendToFile(gRecordOut, "recovered=1\n");
        return 0;
    }
    if (kind == "released") {
        struct Work {
            std::mutex mutex;
            bool inner = false;
            bool outer = false;
        } work;
        std::thread([&work] {
            platform::SetTranslator(Record);
            platform::ReleasedOnFault outer([](void* w) { static_cast<Work*>(w)->outer = true; },
                                            &work);
            platform::CallWithRecovery(
                [](void* w) {
                    platform::ReleasedOnFault inner(
                        [](void* w) {
                            platform::UnlockIfHeld(static_cast<Work*>(w)->mutex);
                            static_cast<Work*>(w)->inner = true;
                        },
                        w);
                    static_cast<Work*>(w)->mutex.lock();
                    WriteNull();
                },
                &work);
        }).join();
        const bool free = work.mutex.try_lock();
        zavo_test::AppendToFile(gRecordOut, std::string("recovered=inner:") +
                                                (work.inner ? "1" : "0") + ",outer:" +
                                                (work.outer ? "1" : "0") +
                                                ",free:" + (free ? "1" : "0") + "\n");
        return 0;
    }
    if (kind == "registry") {
        std::thread([] {
            platform::SetTranslator(Record);
            platform::CallWithRecovery(
                [](void*) {
                    platform::registry::Transact(platform::registry::Root::CurrentUser, true,
                                                 [](platform::registry::Tree&, bool&) -> long {
                                                     WriteNull();
                                                     return 0;
                                                 });
                },
                nullptr);
        }).join();
        alarm(20);  // a lock left held would hold the next call for ever
        const long rc = platform::registry::Transact(
            platform::registry::Root::CurrentUser, true,
            [](platform::registry::Tree&, bool&) -> long { return 0; });
        zavo_test::AppendToFile(gRecordOut, "recovered=" + std::to_string(rc) + "\n");
        // What the faulted call had allocated stays behind with its frames, as it does in the
        // program, which also ends with _exit: no leak check at the end.
        _exit(0);
    }
    if (kind == "unguarded") {
        platform::SetTranslator(Record);  // the handler exists, but this thread has none
        std::thread([] { FaultOf("unguarded"); }).join();
        return 0;
    }
    int recovered = 0;
    auto run = [&] {
        platform::SetTranslator(Record);
        if (kind == "nopoint" || kind == "sent") {
            FaultOf(kind);
            return;
        }
        // Twice: the recovery must leave the thread ready for the next fault.
        for (int i = 0; i < 2; ++i) {
            const bool completed = platform::CallWithRecovery(
                [](void* k) { FaultOf(*static_cast<const std::string*>(k)); },
                const_cast<std::string*>(&kind));
            if (!completed) ++recovered;
        }
    };
    // A thread of its own, so that the stack overflow hits a known thread stack.
    std::thread(run).join();
    zavo_test::AppendToFile(gRecordOut, "recovered=" + std::to_string(recovered) + "\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--restart") == 0) {
            std::string line = "args=";
            for (int j = 1; j < argc; ++j) line += std::string(j > 1 ? " " : "") + argv[j];
            char cwd[4096];
            line += std::string("\tcwd=") + (getcwd(cwd, sizeof cwd) ? cwd : "?");
            const char* echo = std::getenv("PROBE_ECHO");
            line += std::string("\tenv=") + (echo ? echo : "-") + "\tfds=";
            // Descriptors beyond the standard three (the listing's own is left out).
            if (DIR* d = opendir("/proc/self/fd")) {
                const int own = dirfd(d);
                while (dirent* e = readdir(d)) {
                    const int fd = std::atoi(e->d_name);
                    if (e->d_name[0] == '.' || fd <= 2 || fd == own) continue;
                    line += std::string(e->d_name) + ",";
                }
                closedir(d);
            }
            line += "\n";
            const char* marker = std::getenv("CRASH_PROBE_MARKER");
            zavo_test::AppendToFile(marker ? marker : "", line);
            const char* timesFile = std::getenv("CRASH_PROBE_TIMES");
            const char* times = std::getenv("ZAVO_RESTART_TIMES");
            zavo_test::AppendToFile(timesFile ? timesFile : "",
                                    std::string(times ? times : "") + "\n");
            return 0;
        }
    }
    if (argc < 2) return 2;
    const std::string what = argv[1];
    if (what == "launch") return Launch(argc, argv);
    if (what == "guard") return Guard(argc, argv);
    if (what == "record") return RecordMode(argc, argv);
    return 2;
}
