#include "platform/process/fault.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/process/ids.h"

namespace platform {
namespace {

struct RecoveryPoint {
    sigjmp_buf env;
    RecoveryPoint* prev;
    int releases;  // of the thread's releases, those made before this point
};

struct Release {
    void (*release)(void*);
    void* arg;
};
constexpr int kReleaseRoom = 4;

// Read by the signal handler: plain data, constant-initialised, so touching it there needs no
// lazy initialisation.
struct FaultState {
    Translator translator = nullptr;
    RecoveryPoint* point = nullptr;
    std::uintptr_t stackLow = 0;
    std::uintptr_t guardSize = 0;
    ExceptionRecord record{};
    ucontext_t context{};
    std::mutex* heldAcrossWait = nullptr;
    bool platformThread = false;
    // ReleasedOnFault in scope, oldest first; beyond the room they are counted, not kept.
    Release releases[kReleaseRoom] = {};
    int releaseCount = 0;
};
constinit thread_local FaultState tState __attribute__((tls_model("initial-exec")));

// Lock-free, so the handler may read it.
constinit std::atomic<Translator> gPlatformTranslator{nullptr};

Translator TranslatorOf(const FaultState& st) {
    if (st.translator) return st.translator;
    return st.platformThread ? gPlatformTranslator.load() : nullptr;
}

// Large enough for the translator when it has to run on the alternate stack (a fault outside
// any recovery point), which includes the whole shutdown of a restart.
constexpr std::size_t kAltStackSize = 512 * 1024;

// The alternate stack of a thread, released when the thread ends. A stack someone else had set
// (a sanitizer runtime, for example) is put back first, so its owner finds its own.
struct AltStack {
    void* mapping = nullptr;
    std::size_t mappingSize = 0;
    stack_t previous{};

    ~AltStack() {
        if (!mapping) return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == Usable()) {
            if (previous.ss_flags & SS_DISABLE) {
                stack_t off{};
                off.ss_flags = SS_DISABLE;
                sigaltstack(&off, nullptr);
            } else {
                sigaltstack(&previous, nullptr);
            }
        }
        munmap(mapping, mappingSize);
    }
    void* Usable() const { return static_cast<char*>(mapping) + sysconf(_SC_PAGESIZE); }
};
thread_local AltStack tAltStack;

void HandleFault(int sig, siginfo_t* info, void* uc);

void InstallHandlerOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa {};
        sa.sa_sigaction = HandleFault;
        sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
        sigemptyset(&sa.sa_mask);
        for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) sigaction(sig, &sa, nullptr);
        // The original platform has no such signal: a write to a closed connection must give an
        // error, not end the process without a crash record.
        signal(SIGPIPE, SIG_IGN);
    });
}

void EnsureAltStack() {
    if (tAltStack.mapping) return;
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t size = kAltStackSize + page;
    void* m =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (m == MAP_FAILED) return;
    mprotect(m, page, PROT_NONE);  // an overflow of the handler itself faults instead of corrupting
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(m) + page;
    ss.ss_size = kAltStackSize;
    ss.ss_flags = 0;
    stack_t previous{};
    if (sigaltstack(&ss, &previous) != 0) {
        munmap(m, size);
        return;
    }
    tAltStack.mapping = m;
    tAltStack.mappingSize = size;
    tAltStack.previous = previous;
}

void LearnStack() {
    if (tState.stackLow) return;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    void* addr = nullptr;
    std::size_t size = 0;
    std::size_t guard = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
        pthread_attr_getguardsize(&attr, &guard);
        tState.stackLow = reinterpret_cast<std::uintptr_t>(addr);
        tState.guardSize = guard;
    }
    pthread_attr_destroy(&attr);
}

void DefaultAction(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, nullptr);
}

void CopyContext(const void* uc) {
    std::memcpy(&tState.context, uc, sizeof(ucontext_t));
#if defined(__x86_64__)
    const auto* src = static_cast<const ucontext_t*>(uc);
    if (src->uc_mcontext.fpregs) {
        std::memcpy(&tState.context.__fpregs_mem, src->uc_mcontext.fpregs,
                    sizeof(tState.context.__fpregs_mem));
        tState.context.uc_mcontext.fpregs = &tState.context.__fpregs_mem;
    }
#endif
}

void HandleFault(int sig, siginfo_t* info, void* uc) {
    FaultState& st = tState;
    const Translator translator = TranslatorOf(st);
    // si_code <= 0: sent by a process (kill, raise), not raised by the processor.
    if (info->si_code <= 0 || translator == nullptr) {
        DefaultAction(sig);
        if (info->si_code <= 0) raise(sig);  // delivered once this handler returns
        return;                              // a real fault repeats and now ends the process
    }
    FillExceptionRecord(sig, info->si_code, info->si_addr, uc, st.stackLow, st.guardSize,
                        st.record);
    CopyContext(uc);
    if (RecoveryPoint* p = st.point) {
        st.point = p->prev;
        siglongjmp(p->env, 1);
    }
    ExceptionPointers pointers{&st.record, &st.context};
    translator(st.record.ExceptionCode, &pointers);
    DefaultAction(sig);
}

[[gnu::noinline]] void RunBody(RecoveryPoint* point, void (*body)(void*), void* arg) {
    FaultState& st = tState;
    st.point = point;
    struct Pop {
        RecoveryPoint* prev;
        ~Pop() { tState.point = prev; }
    } pop{point->prev};
    body(arg);
}

[[gnu::noinline]] void TranslateRecovered(int releasesBefore) {
    FaultState& st = tState;
    if (std::mutex* held = st.heldAcrossWait) {
        st.heldAcrossWait = nullptr;
        held->unlock();
    }
    // Those of the abandoned frames, innermost first.
    while (st.releaseCount > releasesBefore) {
        const int i = --st.releaseCount;
        if (i < kReleaseRoom) st.releases[i].release(st.releases[i].arg);
    }
    ExceptionRecord record = st.record;  // a later fault of this thread overwrites the state
    ExceptionPointers pointers{&record, &st.context};
    if (Translator t = TranslatorOf(st)) t(record.ExceptionCode, &pointers);
}

std::uintptr_t InstructionAddress(const void* context, const void* fallback) {
    if (context) {
        const auto* uc = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
        return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
        return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
        (void)uc;
#endif
    }
    return reinterpret_cast<std::uintptr_t>(fallback);
}

// 0 read, 1 write, 8 instruction fetch.
std::uintptr_t AccessKind(const void* context) {
#if defined(__x86_64__)
    if (context) {
        const auto err = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR];
        if (err & 0x10) return 8;
        if (err & 0x2) return 1;
    }
#else
    (void)context;
#endif
    return 0;
}

}  // namespace

void FillExceptionRecord(int signal, int siCode, const void* faultAddress, const void* context,
                         std::uintptr_t stackLow, std::uintptr_t guardSize, ExceptionRecord& out) {
    out = ExceptionRecord{};
    out.ExceptionAddress = reinterpret_cast<void*>(InstructionAddress(context, faultAddress));
    const auto data = reinterpret_cast<std::uintptr_t>(faultAddress);
    auto setAccess = [&](std::uint32_t code) {
        out.ExceptionCode = code;
        out.NumberParameters = 2;
        out.ExceptionInformation[0] = AccessKind(context);
        out.ExceptionInformation[1] = data;
    };
    switch (signal) {
    case SIGSEGV: {
        // An access just below the lowest usable stack address is the stack running out.
        const std::uintptr_t below = guardSize > (1u << 20) ? guardSize : (1u << 20);
        const bool overflow = stackLow != 0 && data < stackLow + 4096 && data + below >= stackLow;
        setAccess(overflow ? EXCEPTION_STACK_OVERFLOW : EXCEPTION_ACCESS_VIOLATION);
        break;
    }
    case SIGBUS:
        if (siCode == BUS_ADRALN) {
            out.ExceptionCode = EXCEPTION_DATATYPE_MISALIGNMENT;
        } else {
            setAccess(EXCEPTION_IN_PAGE_ERROR);
        }
        break;
    case SIGFPE:
        switch (siCode) {
        case FPE_INTDIV: out.ExceptionCode = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: out.ExceptionCode = EXCEPTION_INT_OVERFLOW; break;
        case FPE_FLTDIV: out.ExceptionCode = EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: out.ExceptionCode = EXCEPTION_FLT_OVERFLOW; break;
        case FPE_FLTUND: out.ExceptionCode = EXCEPTION_FLT_UNDERFLOW; break;
        case FPE_FLTRES: out.ExceptionCode = EXCEPTION_FLT_INEXACT_RESULT; break;
        case FPE_FLTSUB: out.ExceptionCode = EXCEPTION_ARRAY_BOUNDS_EXCEEDED; break;
        default: out.ExceptionCode = EXCEPTION_FLT_INVALID_OPERATION; break;
        }
        break;
    case SIGILL:
        out.ExceptionCode = (siCode == ILL_PRVOPC || siCode == ILL_PRVREG)
                                ? EXCEPTION_PRIV_INSTRUCTION
                                : EXCEPTION_ILLEGAL_INSTRUCTION;
        break;
    default: out.ExceptionCode = EXCEPTION_ILLEGAL_INSTRUCTION; break;
    }
}

HeldAcrossWait::HeldAcrossWait(std::mutex& held) : previous_(tState.heldAcrossWait) {
    tState.heldAcrossWait = &held;
}

HeldAcrossWait::~HeldAcrossWait() { tState.heldAcrossWait = previous_; }

ReleasedOnFault::ReleasedOnFault(void (*release)(void*), void* arg) {
    FaultState& st = tState;
    if (st.releaseCount < kReleaseRoom) st.releases[st.releaseCount] = {release, arg};
    ++st.releaseCount;
}

ReleasedOnFault::~ReleasedOnFault() { --tState.releaseCount; }

void UnlockIfHeld(std::mutex& mutex) {
    // The thread library records the owner of a locked mutex; the glibc layout is its ABI.
    if (mutex.native_handle()->__data.__owner == static_cast<int>(::gettid())) mutex.unlock();
}

Translator SetTranslator(Translator translator) {
    InstallHandlerOnce();
    if (translator) {
        EnsureAltStack();
        LearnStack();
    }
    Translator previous = tState.translator;
    tState.translator = translator;
    return previous;
}

Translator GetTranslator() { return tState.translator; }

void SetPlatformTranslator(Translator translator) {
    InstallHandlerOnce();
    gPlatformTranslator.store(translator);
}

std::thread StartPlatformThread(const char* name, std::function<void()> body) {
    const Translator own = GetTranslator();
    std::string threadName = name ? name : "";
    return std::thread([own, threadName, body = std::move(body)]() mutable {
        SetCurrentThreadName(threadName.c_str());
        tState.platformThread = true;
        // The stack a fault is handled on, whichever translator takes it.
        EnsureAltStack();
        LearnStack();
        if (own) SetTranslator(own);
        CallWithRecovery([](void* f) { (*static_cast<std::function<void()>*>(f))(); }, &body);
    });
}

bool CallWithRecovery(void (*body)(void*), void* arg) {
    RecoveryPoint point;
    point.prev = tState.point;
    point.releases = tState.releaseCount;
    if (sigsetjmp(point.env, 1) != 0) {
        // The handler has already popped this point.
        TranslateRecovered(point.releases);
        return false;
    }
    RunBody(&point, body, arg);
    return true;
}

}  // namespace platform
