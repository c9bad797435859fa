// The crash guard: the translator that every guarded thread has, what happens on a fault, and the
// plan that the fault path needs (paths and argument vectors), prepared at start. The record, the
// end of the process and the worker threads have files of their own (see ExceptionState.h).
#include "core/Exception.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "core/ExceptionState.h"
#include "core/Format.h"
#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/process/module.h"
#include "platform/system/text.h"
#include "platform/ui/ui.h"
#include "resources/UiTables.h"

namespace exception_internal {

namespace {

// ---- what the fault path needs, prepared at start ----

const std::string kCurrentFolder = ".";

std::mutex gHooksLock;
Exception::RestartHooks gHooks;
std::atomic<const Prepared*> gPrepared{nullptr};
// Replaced plans stay reachable: a fault on another thread may still read one.
std::vector<std::unique_ptr<Prepared>> gOldPlans;

// to = from + suffix, cut to the room there is.
void Copy(char (&to)[kPathRoom], const std::string& from, const char* suffix = "") {
    std::size_t n = std::min(from.size(), kPathRoom - 1);
    from.copy(to, n);
    for (; *suffix && n < kPathRoom - 1; ++suffix) to[n++] = *suffix;
    to[n] = '\0';
}

std::unique_ptr<Prepared> MakePlan(const Exception::RestartHooks& hooks, bool startNew) {
    auto plan = std::make_unique<Prepared>();
    const std::string exePath = hooks.exePath.empty() ? platform::ModuleFileName() : hooks.exePath;
    const std::string parent = platform::fs::ParentPath(exePath);
    const std::string& exeDir = !hooks.exeDir.empty() ? hooks.exeDir
                                : !parent.empty()     ? parent
                                                      : kCurrentFolder;
    Copy(plan->exePath, exePath);
    Copy(plan->exeDir, exeDir);
    Copy(plan->recordPath, exeDir, kRecordName);
    Copy(plan->statePath, exeDir, kRestartStateName);
    Copy(plan->stateTemporary, exeDir + kRestartStateName, ".tmp");
    if (const std::string root = platform::PlatformRoot(); !root.empty()) {
        const std::string folder = root + kStateFolderName;
        Copy(plan->fallbackFolder, folder);
        Copy(plan->fallbackPath, folder, kRestartStateName);
        Copy(plan->fallbackTemporary, folder + kRestartStateName, ".tmp");
    }
    plan->kept = hooks.keptArguments;
    plan->announceArgs = {plan->exePath, plan->restart};
    plan->silentArgs = {plan->exePath, plan->restart, plan->silent};
    for (std::string& a : plan->kept) {
        plan->announceArgs.push_back(a.data());
        plan->silentArgs.push_back(a.data());
    }
    plan->announceArgs.push_back(nullptr);
    plan->silentArgs.push_back(nullptr);
    plan->startNew = startNew;
    plan->limitMs = hooks.shutdownLimit.count();
    return plan;
}

void Publish(std::unique_ptr<Prepared> plan) {
    // The time zone is read now, so that the record's local time needs no file later.
    tzset();
    StartWatchdog();
    const Prepared* old = gPrepared.exchange(plan.release(), std::memory_order_acq_rel);
    if (old) gOldPlans.emplace_back(const_cast<Prepared*>(old));
}

// ---- the translator ----

thread_local int tTranslateDepth = 0;

void TranslateFault(unsigned code, platform::ExceptionPointers* pointers) {
    Exception::Translate(code, pointers);
}

// The platform's own threads (signals, watches, waiters, devices) get the same translator.
void InstallTranslator() {
    EnsurePrepared();
    platform::SetTranslator(TranslateFault);
    platform::SetPlatformTranslator(TranslateFault);
}

}  // namespace

const Prepared* Plan() { return gPrepared.load(std::memory_order_acquire); }

void EnsurePrepared() {
    if (Plan()) return;
    std::lock_guard<std::mutex> lock(gHooksLock);
    if (!Plan()) Publish(MakePlan(Exception::RestartHooks{}, false));
}

std::function<void()> ShutdownHook() {
    std::lock_guard<std::mutex> lock(gHooksLock);
    return gHooks.shutdown;
}

}  // namespace exception_internal

using namespace exception_internal;

Exception::Exception() { InstallTranslator(); }

Exception::~Exception() = default;

void Exception::SetRestartHooks(RestartHooks hooks) {
    std::unique_ptr<Prepared> plan = MakePlan(hooks, true);
    std::lock_guard<std::mutex> lock(gHooksLock);
    gHooks = std::move(hooks);
    Publish(std::move(plan));
}

std::string Exception::MessageText(const platform::ExceptionRecord& record) {
    std::string text = FormatResourceString(
        zavo_resources::IDS_CRASH_ADDRESS, record.ExceptionAddress,
        static_cast<unsigned>(record.ExceptionCode), static_cast<unsigned>(record.ExceptionFlags));
    const unsigned n = record.NumberParameters < platform::EXCEPTION_MAXIMUM_PARAMETERS
                           ? record.NumberParameters
                           : platform::EXCEPTION_MAXIMUM_PARAMETERS;
    if (n != 0) {
        text += FormatResourceString(zavo_resources::IDS_CRASH_MORE);
        for (unsigned i = 0; i < n; ++i) {
            text +=
                FormatResourceString(zavo_resources::IDS_CRASH_PARAMETER, static_cast<int>(i + 1),
                                     static_cast<unsigned long>(record.ExceptionInformation[i]));
        }
    }
    return text;
}

void Exception::Translate(unsigned /*code*/, platform::ExceptionPointers* pointers) {
    struct Depth {
        Depth() { ++tTranslateDepth; }
        ~Depth() { --tTranslateDepth; }
    } depth;
    const platform::ExceptionRecord record =
        pointers && pointers->record ? *pointers->record : platform::ExceptionRecord{};

    // A fault while this thread already handles one (in the shutdown, or in the box): its line
    // unless writing the record was what faulted, then straight on to the restart; no box.
    if (tTranslateDepth > 1) {
        if (!WritingRecord()) WriteRecord(record);
        if (!ClaimRestart()) return;
        RestartAfterFault();
    }

    // Nothing before this may allocate.
    const Prepared* plan = Plan();
    ArmFaultWatchdog(plan ? plan->limitMs : 10000);
    const bool written = WriteRecord(record);

    // Another thread restarts already (or this one, and the fault came from its shutdown:
    // ClaimRestart finishes that restart): leave it to that one; a worker thread then ends, which
    // also lets that shutdown join it.
    if (written) {
        if (!ClaimRestart()) {
            DisarmFaultWatchdog();
            return;
        }
        RestartAfterFault();
    }
    if (RestartClosed()) {
        DisarmFaultWatchdog();
        return;
    }

    const std::string text = MessageText(record);
    std::string caption;
    {
        std::lock_guard<std::mutex> lock(gHooksLock);
        caption = gHooks.appName;
    }
    if (caption.empty() && plan) caption = platform::fs::Stem(plan->exePath);
    // The text could be built, so the allocator works; the question may then wait for the user
    // as long as it takes.
    DisarmFaultWatchdog();
    // Nobody there to answer: OK, the box's default, so that an unattended program restarts.
    const int answer = platform::MessageBox(
        platform::MultiByteToWide(platform::CP_THREAD_ACP, text),
        platform::MultiByteToWide(platform::CP_THREAD_ACP, caption),
        platform::MB_OKCANCEL | platform::MB_ICONERROR | platform::MB_UNANSWERED_DEFAULT);
    if (answer == platform::IDOK && ClaimRestart()) RestartAfterFault();
}
