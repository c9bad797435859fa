/*
 * Finds, ends and shuts out other running copies of the program through the InstanceSystem
 * interface: RealSystem passes each call to the platform layer, while tests give fakes.
 * FindProcessWindow pairs processes from a snapshot with top-level windows by pid and start time.
 * TerminateOtherInstances first closes copies that have a window, then ends any remaining process
 * with the image name. TakeInstanceMutex claims the named mutex after that, waiting for copies
 * still on their way out. The overloads without a system argument all use the one RealSystem.
 */
#include "app/SingleInstance.h"

#include <algorithm>

#include "platform/process/ids.h"
#include "platform/system/clock.h"
#include "platform/system/text.h"

const char* const kInstanceMutexName = "{5B2E7C41-9D3A-4F86-A1C7-3E08D6B95F24}";

namespace {

constexpr const char* kImageName = "ZAVO3.1.exe";
constexpr const char* kWindowTitle = "ZAVO3.1";
// Worked numbers: 50 snapshot tries 100 ms apart allow about 5 s, and 40 mutex tries 50 ms apart
// give the 2 s named in the header.
constexpr int kWaitMs = 1000;
constexpr int kSnapshotRetryMs = 100;
constexpr int kSnapshotTries = 50;
constexpr int kMutexRetryMs = 50;
constexpr int kMutexTries = 40;

// Owns its process handle and closes it in the destructor, so the handle lives exactly as long as
// the unique_ptr that Open returns.
class RealProcess : public InstanceSystem::Process {
public:
    explicit RealProcess(platform::HPROCESS h) : h_(h) {}
    ~RealProcess() override { platform::CloseProcess(h_); }
    bool Wait(int ms) override { return platform::WaitForProcess(h_, ms); }
    bool Terminate() override { return platform::TerminateProcess(h_); }

private:
    platform::HPROCESS h_;
};

class RealSystem : public InstanceSystem {
public:
    std::optional<std::vector<platform::ProcessInfo>> Snapshot() override {
        return platform::ProcessSnapshot();
    }
    std::vector<platform::WindowRef> Windows() override { return platform::EnumWindows(); }
    std::unique_ptr<Process> Open(int pid, unsigned long long startTime) override {
        platform::HPROCESS h = platform::OpenProcess(pid, startTime);
        if (!h) return nullptr;
        return std::make_unique<RealProcess>(h);
    }
    bool SendDestroy(const platform::WindowRef& window) override {
        return platform::SendDestroy(window);
    }
    int SelfPid() override { return static_cast<int>(platform::CurrentProcessId()); }
    // By the program's clock, as every pause.
    void Sleep(int ms) override { platform::StopSignal().WaitFor(ms); }
};

}  // namespace

InstanceSystem& InstanceSystem::Real() {
    // Allocated once and never deleted, so the returned reference stays valid even while static
    // objects are being destroyed.
    static RealSystem* sys = new RealSystem;
    return *sys;
}

platform::WindowRef FindProcessWindow(InstanceSystem& sys, const char* imageName,
                                      const char* title) {
    auto snapshot = sys.Snapshot();
    // A failed snapshot or a null name gives an empty WindowRef, which the while loop in
    // TerminateOtherInstances reads as false.
    if (!snapshot || !imageName) return {};
    std::vector<platform::WindowRef> windows;
    // Windows are enumerated at most once per call, and only when some process has the wanted
    // name.
    bool windowsRead = false;
    for (const auto& p : *snapshot) {
        if (!platform::EqualsIgnoringAsciiCase(p.imageName, imageName)) continue;
        if (!windowsRead) {
            windows = sys.Windows();
            windowsRead = true;
        }
        for (const auto& w : windows) {
            // Also comparing the start time stops a reused pid from pairing a window with an
            // unrelated newer process.
            if (w.pid != p.pid || w.startTime != p.startTime) continue;
            // Because Windows() lists the newest first, the first window that matches is the
            // newest of that process.
            if (!title || platform::GetWindowText(w) == title) return w;
        }
    }
    return {};
}

platform::WindowRef FindProcessWindow(const char* imageName, const char* title) {
    return FindProcessWindow(InstanceSystem::Real(), imageName, title);
}

void TerminateOtherInstances(InstanceSystem& sys) {
    // Windows: ask each copy to close, end it when it does not. A window that is found
    // again after its process was ended means that process cannot be ended: stop there.
    std::vector<platform::WindowRef> ended;
    while (platform::WindowRef w = FindProcessWindow(sys, kImageName, kWindowTitle)) {
        if (std::find(ended.begin(), ended.end(), w) != ended.end()) break;
        auto process = sys.Open(w.pid, w.startTime);
        // Breaking here, rather than continuing, avoids finding the same unopenable window again
        // forever.
        if (!process) break;
        sys.SendDestroy(w);
        if (!process->Wait(kWaitMs)) {
            process->Terminate();
            process->Wait(kWaitMs);
        }
        ended.push_back(w);
    }

    // Processes: every other copy of the program, by its exact file name.
    std::optional<std::vector<platform::ProcessInfo>> snapshot;
    // The assignment inside the condition keeps the last snapshot, so a success on any try ends
    // the retries.
    for (int i = 0; i < kSnapshotTries && !(snapshot = sys.Snapshot()); ++i)
        sys.Sleep(kSnapshotRetryMs);
    if (!snapshot) return;
    int self = sys.SelfPid();
    for (const auto& p : *snapshot) {
        // Unlike the window search, this comparison is exact and case-sensitive.
        if (p.imageName != kImageName || p.pid == self) continue;
        auto process = sys.Open(p.pid, p.startTime);
        if (!process) continue;
        process->Terminate();
        process->Wait(kWaitMs);
    }
}

void TerminateOtherInstances() { TerminateOtherInstances(InstanceSystem::Real()); }

platform::MutexResult TakeInstanceMutex(InstanceSystem& sys, bool afterEnding) {
    platform::MutexResult mutex = platform::CreateNamedMutex(kInstanceMutexName, true);
    // Each try closes the handle it got before waiting, so this copy keeps no reference of its
    // own. Without afterEnding, a mutex that is already held is reported at once.
    for (int i = 0; afterEnding && mutex.alreadyExists && i < kMutexTries; ++i) {
        platform::CloseNamedMutex(mutex.handle);
        sys.Sleep(kMutexRetryMs);
        mutex = platform::CreateNamedMutex(kInstanceMutexName, true);
    }
    return mutex;
}

platform::MutexResult TakeInstanceMutex(bool afterEnding) {
    return TakeInstanceMutex(InstanceSystem::Real(), afterEnding);
}
