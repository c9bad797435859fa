// The crash record ("crush.log") and the restart allowance file ("crush.restarts"): numbers and
// lines without the C library's formatting, written with raw calls and fixed buffers, as the
// fault path needs (see ExceptionState.h).
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/Exception.h"
#include "core/ExceptionState.h"
#include "platform/process/spawn.h"

namespace exception_internal {

namespace {

thread_local bool tWritingRecord = false;

// ---- numbers and the record line, without the C library's formatting ----

char* Decimal(char* out, unsigned long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

char* Hex(char* out, std::uintptr_t value, bool upper, int width) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[2 * sizeof value];
    int n = 0;
    do {
        digits[n++] = set[value & 0xF];
        value >>= 4;
    } while (value != 0);
    while (n < width) digits[n++] = '0';
    while (n > 0) *out++ = digits[--n];
    return out;
}

char* Text(char* out, const char* text) {
    while (*text) *out++ = *text++;
    return out;
}

// Room for the longest line: the head, a 64-bit address and fifteen parameters.
constexpr std::size_t kLineRoom = 512;

// The record line (no line end) into out, which holds kLineRoom bytes; returns its length.
std::size_t FormatRecordLine(char* out, const platform::ExceptionRecord& record, const std::tm& t,
                             int milliseconds) {
    char* p = out;
    p = Decimal(p, static_cast<unsigned long>(t.tm_year + 1900), 4);
    *p++ = '/';
    p = Decimal(p, static_cast<unsigned long>(t.tm_mon + 1), 2);
    *p++ = '/';
    p = Decimal(p, static_cast<unsigned long>(t.tm_mday), 2);
    *p++ = ' ';
    p = Decimal(p, static_cast<unsigned long>(t.tm_hour), 2);
    *p++ = ':';
    p = Decimal(p, static_cast<unsigned long>(t.tm_min), 2);
    *p++ = ':';
    p = Decimal(p, static_cast<unsigned long>(t.tm_sec), 2);
    *p++ = '.';
    p = Decimal(p, static_cast<unsigned long>(milliseconds), 3);
    p = Text(p, " [ERROR] ADDR:");
    p = Hex(p, reinterpret_cast<std::uintptr_t>(record.ExceptionAddress), true, 8);
    p = Text(p, " CODE:");
    p = Hex(p, record.ExceptionCode, false, 1);
    p = Text(p, " FLAG:");
    p = Hex(p, record.ExceptionFlags, false, 1);
    const unsigned n =
        std::min<unsigned>(record.NumberParameters, platform::EXCEPTION_MAXIMUM_PARAMETERS);
    for (unsigned i = 0; i < n; ++i) {
        p = Text(p, " [");
        p = Hex(p, i, false, 1);
        *p++ = ']';
        p = Hex(p, record.ExceptionInformation[i], false, 1);
    }
    return static_cast<std::size_t>(p - out);
}

bool WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// ---- the times of the restart allowance ----

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The next number of the restart file from p (an optional "-" and digits), saturated at the ends
// of the range; p moves past it. False when no number is left.
bool ParseTime(const char*& p, const char* end, long& out) {
    for (;;) {
        while (p < end && *p != '-' && !IsDigit(*p)) ++p;
        if (p == end) return false;
        const bool negative = *p == '-';
        if (negative) ++p;
        if (p == end || !IsDigit(*p)) continue;
        long value = 0;
        for (; p < end && IsDigit(*p); ++p) {
            const int digit = *p - '0';
            if (negative) {
                value = value < (LONG_MIN + digit) / 10 ? LONG_MIN : value * 10 - digit;
            } else {
                value = value > (LONG_MAX - digit) / 10 ? LONG_MAX : value * 10 + digit;
            }
        }
        out = value;
        return true;
    }
}

// Recent restart times, gathered from every place that keeps them.
struct Times {
    long at[kRestartLimit];
    int n = 0;

    int CountOf(long t) const {
        int c = 0;
        for (int i = 0; i < n; ++i) c += at[i] == t;
        return c;
    }
    // Adds the times of text inside the window that are not here already as often: one history
    // kept in several places counts once. False once they reach the limit.
    bool Merge(const char* p, const char* end, long now) {
        Times source;
        long t = 0;
        while (ParseTime(p, end, t)) {
            // Only times inside the window count: entries from the future (a clock that went
            // back) and crafted ones far outside it are dropped without computing now - t.
            if (t > now || t <= now - kRestartWindowSeconds) continue;
            if (source.n == kRestartLimit) return false;
            const int earlier = source.CountOf(t);
            source.at[source.n++] = t;
            if (CountOf(t) > earlier) continue;
            if (n == kRestartLimit) return false;
            at[n++] = t;
        }
        return n < kRestartLimit;
    }
};

// Merges the times kept in the file at path (a missing or unreadable one keeps none).
bool MergeFile(Times& times, const char* path, long now) {
    if (path[0] == '\0') return true;
    char buf[1024];
    ssize_t size = 0;
    const int in = open(path, O_RDONLY | O_CLOEXEC);
    if (in >= 0) {
        size = read(in, buf, sizeof buf);
        close(in);
    }
    return times.Merge(buf, buf + (size > 0 ? size : 0), now);
}

// Replaces the file at path by one holding text, written beside it first: a kill or a full disk
// leaves the old file or the new one, never a cut one. False when it could not.
bool ReplaceFile(const char* path, const char* temporary, const char* text, std::size_t size) {
    if (path[0] == '\0') return false;
    const int out = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (out < 0) return false;
    bool ok = WriteAll(out, text, size);
    if (close(out) != 0) ok = false;
    if (ok && rename(temporary, path) == 0) return true;
    unlink(temporary);
    return false;
}

// What the new copy is handed, made by TakeAllowance (a restart is taken once per process).
constexpr std::size_t kVariableRoom = 32;
char gHanded[kVariableRoom + kRestartLimit * 24];
std::atomic<bool> gHandedReady{false};

// The entry "NAME=t1,t2,..." into gHanded; false when the environment leaves it no room.
bool HandOn(const Times& times) {
    if (!platform::RawEnvironmentFits()) return false;
    gHandedReady.store(false);
    char* q = Text(gHanded, kRestartTimesVariable);
    *q++ = '=';
    for (int i = 0; i < times.n; ++i) {
        if (i > 0) *q++ = ',';
        q = Decimal(q, static_cast<unsigned long>(times.at[i]), 1);
    }
    *q = '\0';
    gHandedReady.store(true);
    return true;
}

}  // namespace

// Appends the record line with its CR LF in one write. A line that cannot be written whole is
// taken back, and reported as not written. localtime_r finds the time zone loaded at start
// (tzset), so it reads no file and allocates nothing.
bool WriteRecord(const platform::ExceptionRecord& record) {
    const Prepared* plan = Plan();
    if (!plan) return false;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    char line[kLineRoom + 2];
    std::size_t n = FormatRecordLine(line, record, local, static_cast<int>(now.tv_nsec / 1000000));
    line[n++] = '\r';
    line[n++] = '\n';
    tWritingRecord = true;
    bool written = false;
    const int fd = open(plan->recordPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0) {
        const off_t start = lseek(fd, 0, SEEK_END);
        written = WriteAll(fd, line, n);
        if (!written && start >= 0) {
            const int cut = ftruncate(fd, start);
            (void)cut;  // nothing more can be done for the file
        }
        if (close(fd) != 0) written = false;
    }
    tWritingRecord = false;
    return written;
}

bool WritingRecord() { return tWritingRecord; }

// Raw calls and fixed buffers: the fault path runs it.
Allowance TakeAllowance(const Prepared& plan) {
    const long now = static_cast<long>(time(nullptr));
    Times times;
    const char* handed = getenv(kRestartTimesVariable);
    if (!MergeFile(times, plan.statePath, now) || !MergeFile(times, plan.fallbackPath, now) ||
        (handed && !times.Merge(handed, handed + strlen(handed), now)))
        return Allowance::kLimitReached;
    times.at[times.n++] = now;
    char text[kRestartLimit * 24];
    char* q = text;
    for (int i = 0; i < times.n; ++i) {
        q = Decimal(q, static_cast<unsigned long>(times.at[i]), 1);
        *q++ = '\n';
    }
    const std::size_t size = static_cast<std::size_t>(q - text);
    bool kept = ReplaceFile(plan.statePath, plan.stateTemporary, text, size);
    if (!kept && plan.fallbackFolder[0] != '\0') {
        mkdir(plan.fallbackFolder, 0700);  // an existing one is fine
        kept = ReplaceFile(plan.fallbackPath, plan.fallbackTemporary, text, size);
    }
    const bool handedOn = HandOn(times);
    return kept || handedOn ? Allowance::kGranted : Allowance::kUncounted;
}

const char* HandedTimes() { return gHandedReady.load() ? gHanded : nullptr; }

}  // namespace exception_internal

std::string Exception::RecordLine(const platform::ExceptionRecord& record, const std::tm& localTime,
                                  int milliseconds) {
    char line[exception_internal::kLineRoom];
    return std::string(line,
                       exception_internal::FormatRecordLine(line, record, localTime, milliseconds));
}
