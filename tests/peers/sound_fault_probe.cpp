// Helper program of the sound devices' fault test.
//
//   sound_fault_probe OUT sink|alsa
//       Opens the wave output that the platform settings choose (the test sink or ALSA, as the
//       second argument says) and closes it while its device thread faults holding the device's
//       lock. The probe steers the thread library's lock calls (it defines them; each passes on to
//       the library's own): the device thread faults just after it has taken that lock, once the
//       main thread's Close waits for it; the unlock the recovery makes is then held back until
//       Close has had the lock and either returned or waits for the thread. The device thread's
//       translator waits for Close to return, as the restart's shutdown waits for the thread that
//       closes the device. Writes "open=<rc> close=<rc> returned-first=<1 when Close returned
//       before the translator stopped waiting, else 0>" to OUT.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fakes/ProbeFiles.h"
#include "platform/audio/waveout.h"
#include "platform/audio/waveout_sink.h"
#include "platform/process/fault.h"

namespace {

constexpr std::uintptr_t kDeviceBytes = 256;  // the device's lock lies this near its start

std::atomic<pid_t> gMainTid{0};
std::atomic<bool> gArmed{false};            // the device thread is still to fault
std::atomic<std::uintptr_t> gDevice{0};     // the device object, once the open returned
std::atomic<std::uintptr_t> gHeld{0};       // the device's lock, held by its thread
std::atomic<bool> gClosing{false};          // the main thread is inside Close
std::atomic<std::uintptr_t> gMainWants{0};  // the lock Close takes
std::atomic<int> gMainUnlocks{0};           // of that lock, by Close
std::atomic<bool> gCloseReturned{false};
std::atomic<int> gTranslated{-1};      // the translator's finding
thread_local bool tReleasing = false;  // the device thread, after its fault

volatile std::uintptr_t gZero = 0;

[[gnu::noinline, gnu::no_sanitize_address, gnu::no_sanitize_undefined]] void WriteNull() {
    *reinterpret_cast<volatile int*>(gZero) = 1;
}

template <class Pred>
bool WaitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Whether thread `tid` sleeps in the futex call (a lock or a join), from the kernel's view.
bool SleepingInFutex(pid_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    char buf[32] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    return n > 0 && std::strtol(buf, nullptr, 10) == SYS_futex;
}

bool OnDeviceThread() {
    char name[16] = {};
    ::prctl(PR_GET_NAME, name);
    return std::strcmp(name, "zavo-sound") == 0;
}

bool InDevice(const void* mutex) {
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(mutex);
    const std::uintptr_t device = gDevice.load();
    return device != 0 && at >= device && at < device + kDeviceBytes;
}

// The thread library's own call of that name, looked up once (no guard: a guard could lock).
using LockCall = int (*)(pthread_mutex_t*);
LockCall Library(std::atomic<LockCall>& slot, const char* name) {
    LockCall call = slot.load();
    if (call == nullptr) {
        call = reinterpret_cast<LockCall>(::dlsym(RTLD_NEXT, name));
        slot = call;
    }
    return call;
}
std::atomic<LockCall> gLock{nullptr};
std::atomic<LockCall> gUnlock{nullptr};

// The device thread has just taken a lock: when it is the device's, it waits for Close to wait
// for it, and faults.
void FaultHolding(pthread_mutex_t* mutex) {
    if (!WaitFor([] { return gDevice.load() != 0; }) || !InDevice(mutex)) return;
    gHeld = reinterpret_cast<std::uintptr_t>(mutex);
    if (!WaitFor(
            [&] { return gMainWants.load() == gHeld.load() && SleepingInFutex(gMainTid.load()); }))
        return;
    gArmed = false;
    tReleasing = true;
    WriteNull();
}

// The device thread's translator, in the place of the restart's shutdown.
void Translate(unsigned, platform::ExceptionPointers*) {
    gTranslated = WaitFor([] { return gCloseReturned.load(); }, std::chrono::seconds(10)) ? 1 : 0;
}

}  // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) noexcept {
    const LockCall lock = Library(gLock, "pthread_mutex_lock");
    if (gClosing.load() && ::gettid() == gMainTid.load() && InDevice(mutex) &&
        gMainWants.load() == 0)
        gMainWants = reinterpret_cast<std::uintptr_t>(mutex);
    const int rc = lock(mutex);
    if (rc == 0 && gArmed.load() && OnDeviceThread()) FaultHolding(mutex);
    return rc;
}

extern "C" int pthread_mutex_unlock(pthread_mutex_t* mutex) noexcept {
    const LockCall unlock = Library(gUnlock, "pthread_mutex_unlock");
    const int rc = unlock(mutex);
    const auto at = reinterpret_cast<std::uintptr_t>(mutex);
    if (at == gMainWants.load() && ::gettid() == gMainTid.load()) ++gMainUnlocks;
    if (tReleasing && at == gHeld.load()) {
        // Held back until Close has had the lock and has read what the release had set by then.
        tReleasing = false;
        WaitFor([] {
            return gCloseReturned.load() ||
                   (gMainUnlocks.load() > 0 && SleepingInFutex(gMainTid.load()));
        });
    }
    return rc;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::string out = argv[1];
    const bool sink = std::strcmp(argv[2], "sink") == 0;
    gMainTid = ::gettid();
    // The device thread runs under the translator of the thread that opens the device.
    platform::SetTranslator(Translate);
    gArmed = true;
    std::unique_ptr<platform::WaveOut> device;
    const int opened = platform::WaveOutOpen(device, platform::WaveFormat{});
    if (opened != 0) {
        zavo_test::AppendToFile(out, "open=" + std::to_string(opened) + "\n");
        return 1;
    }
    // The sink's lock is in its state, ALSA's in the device.
    gDevice = sink ? reinterpret_cast<std::uintptr_t>(platform::WaveSinksForTest().back().get())
                   : reinterpret_cast<std::uintptr_t>(device.get());
    if (!WaitFor([] { return gHeld.load() != 0; })) {
        zavo_test::AppendToFile(out, "the device thread took no lock of the device\n");
        return 1;
    }
    gClosing = true;
    const int closed = device->Close();
    gCloseReturned = true;
    WaitFor([] { return gTranslated.load() >= 0; }, std::chrono::seconds(30));
    zavo_test::AppendToFile(out, "open=0 close=" + std::to_string(closed) + " returned-first=" +
                                     std::to_string(gTranslated.load()) + "\n");
    // The lost thread's device stays as it is, as in the program, which ends with _exit.
    _exit(0);
}
