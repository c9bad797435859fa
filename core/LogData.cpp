/*
 * Builds and formats one log record. The constructors stamp the current time in 100 ns units, plus
 * the process and thread ids. The string Format turns the time into local time, appends the prefix
 * items chosen by the output flags in a fixed order, then appends the text. The stream Format
 * builds that string and writes it out.
 */
#include "core/LogData.h"

#include <cstdio>

#include "platform/process/ids.h"
#include "platform/system/clock.h"

namespace {

// LOG_FATAL is -1, which has every bit set, so it is matched by equality first. Otherwise the
// highest group with any bit set wins: 0x000000F1 gives "[TRACE] ".
const char* LevelTag(int level) {
    if (level == LOG_FATAL) return "[FATAL] ";
    if (level & LOG_ERROR) return "[ERROR] ";
    if (level & LOG_WARN) return "[WARN] ";
    if (level & LOG_INFO) return "[INFO] ";
    if (level & LOG_DEBUG) return "[DEBUG] ";
    if (level & LOG_TRACE) return "[TRACE] ";
    return "";
}

}  // namespace

std::int64_t LogData::Now() { return platform::WallNowUs() * 10; }

LogData::LogData(std::uint32_t flags_, int level_, const char* file_, int line_,
                 const char* function_, const char* text_)
    : LogData(flags_, level_, file_, line_, function_, std::string(text_ ? text_ : "")) {}

LogData::LogData(std::uint32_t flags_, int level_, const char* file_, int line_,
                 const char* function_, std::string&& text_)
    : flags(flags_),
      level(level_),
      time(Now()),
      processId(platform::CurrentProcessId()),
      threadId(platform::CurrentThreadId()),
      file(file_),
      line(line_),
      function(function_),
      text(std::move(text_)) {}

LogData::~LogData() = default;

std::tm& LogData::Format(std::tm& timeOut, std::string& out) const {
    std::time_t seconds = static_cast<std::time_t>(time / 10000000);
    // Division truncates toward zero, so negative times step back one second to floor them: time
    // -5 gives -1, not 0.
    if (time < 0 && time % 10000000 != 0) --seconds;
    timeOut = std::tm{};
    ::localtime_r(&seconds, &timeOut);
    // Example: time 12345678 gives 1234 / 1000 remainder 234 ms.
    long long ms = (time / 10000) % 1000;
    if (ms < 0) ms += 1000;

    char buf[96];
    if (flags & ADD_TIME) {
        std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &timeOut);
        out.append(buf, n);
        std::snprintf(buf, sizeof buf, ".%03lld ", ms);
        out.append(buf);
    }
    if (flags & ADD_FILE) {
        out.append(file ? file : "");
        std::snprintf(buf, sizeof buf, "(%d) ", line);
        out.append(buf);
    }
    const bool fn = flags & ADD_FUNCTION, ids = flags & ADD_PROCESS;
    if (fn) {
        out.append(function ? function : "");
        // With ADD_PROCESS set, the ids' own trailing space separates them, as in "Main[12:34] ".
        if (!ids) out.push_back(' ');
    }
    if (ids) {
        std::snprintf(buf, sizeof buf, "[%u:%u] ", processId, threadId);
        out.append(buf);
    }
    if (flags & ADD_LEVEL) out.append(LevelTag(level));
    // Records with no output flag, such as dump rows, get the text bare, with no ": ".
    if (flags & LOG_OUTPUT_MASK) out.append(": ");
    out.append(text);
    return timeOut;
}

std::tm& LogData::Format(std::tm& timeOut, std::ostream& stream) const {
    std::string line;
    Format(timeOut, line);
    stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    return timeOut;
}
