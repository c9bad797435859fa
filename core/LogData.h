#pragma once
// One queued log record and the layout of its line.
#include <cstdint>
#include <ctime>
#include <ostream>
#include <string>

// Level groups; a log call passes one whole group, a dump the trace group plus bit 0.
inline constexpr int LOG_ERROR = 0x00F00000;
inline constexpr int LOG_WARN = 0x000F0000;
inline constexpr int LOG_INFO = 0x0000F000;
inline constexpr int LOG_DEBUG = 0x00000F00;
inline constexpr int LOG_TRACE = 0x000000F0;
inline constexpr int LOG_DUMP = 0x0000000F;
inline constexpr int LOG_FATAL = -1;

// Output flags: bits 16 to 31 of a record's flags word choose the prefix items.
inline constexpr std::uint32_t ADD_TIME = 0x00010000;
inline constexpr std::uint32_t ADD_FILE = 0x00020000;
inline constexpr std::uint32_t ADD_FUNCTION = 0x00040000;
inline constexpr std::uint32_t ADD_PROCESS = 0x00080000;
inline constexpr std::uint32_t ADD_LEVEL = 0x00100000;
inline constexpr std::uint32_t LOG_OUTPUT_MASK = 0xFFFF0000;

// What the log writes until it is started, and without configuration: time, function and level
// tag (0x150000); errors, warnings and information (0xFFF000).
inline constexpr std::uint32_t LOG_DEFAULT_OUTPUT = ADD_TIME | ADD_FUNCTION | ADD_LEVEL;
inline constexpr std::uint32_t LOG_DEFAULT_LEVEL = LOG_ERROR | LOG_WARN | LOG_INFO;

// Record kinds: bits 0 to 15 of the flags word.
inline constexpr std::uint32_t LOG_KIND_MASK = 0x0000FFFF;
inline constexpr std::uint32_t LOG_KIND_RECORD = 0;
inline constexpr std::uint32_t LOG_KIND_START = 1;
inline constexpr std::uint32_t LOG_KIND_STOP = 2;

class LogData {
public:
    // Stamps the time (100 ns units since 1970), the process id and the calling thread's id.
    // file and function are not owned: they are literals that live as long as the process.
    LogData(std::uint32_t flags, int level, const char* file, int line, const char* function,
            const char* text);
    LogData(std::uint32_t flags, int level, const char* file, int line, const char* function,
            std::string&& text);
    virtual ~LogData();

    // Appends the line (without a line end) and returns the record's local time in timeOut.
    std::tm& Format(std::tm& timeOut, std::ostream& stream) const;
    std::tm& Format(std::tm& timeOut, std::string& out) const;

    // The program's wall time (platform/system/clock.h) in 100 ns units since 1970.
    static std::int64_t Now();

    std::uint32_t flags;
    int level;
    std::int64_t time;
    std::uint32_t processId;
    std::uint32_t threadId;
    const char* file;
    int line;
    const char* function;
    std::string text;
};
