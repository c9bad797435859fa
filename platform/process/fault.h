#pragma once
// Processor faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) delivered to a per-thread translator as an
// exception record.
//
// How a fault reaches the translator:
// - One process-wide handler runs on the faulting thread's own alternate signal stack, so even a
//   stack overflow can be caught. It only fills the thread's record (plain stores) and then leaves
//   the signal context with siglongjmp to the innermost recovery point of the thread
//   (CallWithRecovery). The translator runs there, in normal code, with the signal mask restored,
//   so it may open files, format text, ask the user and start programs.
// - A thread that has a translator but is outside any recovery point has no normal frame to go
//   back to. There the translator is called on the alternate stack (the same position a fault
//   handler of the original platform has: before any unwinding). If it returns, the fault gets its
//   default action (the process ends with the signal).
// - A thread without a translator, and a fault signal sent by another process (kill), get the
//   default action. The platform's own threads (StartPlatformThread) without a translator of
//   their own take the platform translator, which the layer above sets once.
// Frames between the fault and the recovery point are abandoned: their destructors do not run.
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

constexpr unsigned EXCEPTION_MAXIMUM_PARAMETERS = 15;

// Codes the fault signals are mapped to.
constexpr std::uint32_t EXCEPTION_ACCESS_VIOLATION =
    0xC0000005;  // SIGSEGV: [0] 0 read, 1 write, 8 execute; [1] address
constexpr std::uint32_t EXCEPTION_IN_PAGE_ERROR = 0xC0000006;  // SIGBUS: [0] and [1] as above
constexpr std::uint32_t EXCEPTION_DATATYPE_MISALIGNMENT = 0x80000002;  // SIGBUS, misaligned access
constexpr std::uint32_t EXCEPTION_ILLEGAL_INSTRUCTION = 0xC000001D;
constexpr std::uint32_t EXCEPTION_PRIV_INSTRUCTION = 0xC0000096;
constexpr std::uint32_t EXCEPTION_INT_DIVIDE_BY_ZERO = 0xC0000094;
constexpr std::uint32_t EXCEPTION_INT_OVERFLOW = 0xC0000095;
constexpr std::uint32_t EXCEPTION_FLT_DIVIDE_BY_ZERO = 0xC000008E;
constexpr std::uint32_t EXCEPTION_FLT_INEXACT_RESULT = 0xC000008F;
constexpr std::uint32_t EXCEPTION_FLT_INVALID_OPERATION = 0xC0000090;
constexpr std::uint32_t EXCEPTION_FLT_OVERFLOW = 0xC0000091;
constexpr std::uint32_t EXCEPTION_FLT_UNDERFLOW = 0xC0000093;
constexpr std::uint32_t EXCEPTION_ARRAY_BOUNDS_EXCEEDED =
    0xC000008C;                                                 // SIGFPE, subscript out of range
constexpr std::uint32_t EXCEPTION_STACK_OVERFLOW = 0xC00000FD;  // SIGSEGV on the stack's guard area

struct ExceptionRecord {
    std::uint32_t ExceptionCode = 0;
    std::uint32_t ExceptionFlags = 0;
    void* ExceptionAddress = nullptr;  // the faulting instruction
    std::uint32_t NumberParameters = 0;
    std::uintptr_t ExceptionInformation[EXCEPTION_MAXIMUM_PARAMETERS] = {};
};

struct ExceptionPointers {
    ExceptionRecord* record = nullptr;
    const void* context = nullptr;  // the signal's ucontext_t
};

using Translator = void (*)(unsigned code, ExceptionPointers* pointers);

// Sets the calling thread's translator (null removes it) and gives the thread its alternate
// signal stack; installs the process-wide handler on first use (and ignores SIGPIPE from then on,
// so a write to a closed connection is an error, not the end of the process). Returns the
// previous translator.
Translator SetTranslator(Translator translator);
Translator GetTranslator();

// The translator of the platform's own threads (the signal thread, the watch of the control file,
// the waits for a child process, the device threads). The layer above sets it with its crash
// guard; it is looked up when a fault comes, so that a thread started before it was set (the
// signal thread) is guarded too. Until then such a fault gets the default action.
void SetPlatformTranslator(Translator translator);

// Starts a platform thread named `name` (15 bytes at most) that runs body under a recovery
// point, with the starting thread's translator when it has one, else the platform translator.
// Throws std::system_error when no thread can be made.
std::thread StartPlatformThread(const char* name, std::function<void()> body);

// Runs body(arg). When a fault on this thread interrupts it, the translator is called here after
// the signal context was left, and false is returned (unless the translator does not return).
// A C++ exception from body passes through unchanged.
bool CallWithRecovery(void (*body)(void*), void* arg);

// A mutex the calling thread holds across a wait on a condition, from its lock to its unlock.
// A fault that abandons the wait leaves that mutex locked (the thread library locks it again as
// the wait is left, and the frame that would unlock it never runs): the recovery unlocks it before
// the translator runs, so the shutdown that follows can take it. Nests.
class HeldAcrossWait {
public:
    explicit HeldAcrossWait(std::mutex& held);
    ~HeldAcrossWait();
    HeldAcrossWait(const HeldAcrossWait&) = delete;
    HeldAcrossWait& operator=(const HeldAcrossWait&) = delete;

private:
    std::mutex* previous_;
};

// Work after which others wait (a device thread's turn, a connection's service): a fault that
// abandons it leaves them waiting for ever, and a lock it held across more than a wait stays
// held. While one is in scope, the recovery calls release(arg) on the faulting thread before the
// translator runs (innermost first), so that the shutdown which follows finds the way free. The
// release must neither allocate nor wait long. Nests up to four deep per recovery point.
class ReleasedOnFault {
public:
    ReleasedOnFault(void (*release)(void*), void* arg);
    ~ReleasedOnFault();
    ReleasedOnFault(const ReleasedOnFault&) = delete;
    ReleasedOnFault& operator=(const ReleasedOnFault&) = delete;
};

// Unlocks mutex when the calling thread holds it: for a release after a fault, which cannot tell
// where the thread stood (inside its work, or waiting with the lock given up).
void UnlockIfHeld(std::mutex& mutex);

// Fills a record from a signal's details (pure; the handler and the tests use it).
// stackLow/guardSize describe the thread's stack, to tell a stack overflow from other faults.
void FillExceptionRecord(int signal, int siCode, const void* faultAddress, const void* context,
                         std::uintptr_t stackLow, std::uintptr_t guardSize, ExceptionRecord& out);

}  // namespace platform
