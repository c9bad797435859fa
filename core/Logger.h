#pragma once
// The process-wide queued log: any thread queues records, one writer thread appends them to a
// file chosen by a date pattern and the record's own time.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/Config.h"
#include "core/Format.h"
#include "core/LogData.h"
#include "core/Worker.h"
#include "platform/files/fs.h"
#include "platform/thread_annotations.h"

class Logger {
public:
    // The process-wide logger: set by the first constructor, cleared by its destructor. Other
    // threads may read it meanwhile: a log site loads it once.
    static std::atomic<Logger*> Instance;

    // Bytes of records that may wait for the writer; a record that does not fit is dropped, and
    // the next one queued is preceded by a line giving the number dropped. Banners always fit.
    static constexpr std::size_t MAX_QUEUE_BYTES = 4u << 20;
    // Bytes that one log file may reach: a line that would pass it is not written, one line
    // says so, and nothing more goes to that file (also by later runs). A loop of events from
    // outside cannot fill the disk.
    static constexpr std::uint64_t MAX_FILE_BYTES = 64u << 20;

    explicit Logger(std::size_t queueLimit = MAX_QUEUE_BYTES,
                    std::uint64_t fileLimit = MAX_FILE_BYTES);
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Stops a running writer, applies the settings, writes the start banner, starts the writer
    // and deletes log files older than expireDays (when greater than 0).
    virtual void Start(std::uint32_t outputFlags, std::uint32_t levelMask,
                       const char* fileNamePattern, int expireDays);
    // Writes the stop banner, ends the writer and discards what is still queued. On the writer
    // itself it only queues the banner: the writer ends on it, and the next Stop, Start or the
    // destructor joins it.
    virtual void Stop();
    // The file that a file name pattern names for a record written now; empty when none.
    static std::string FileNameNow(const std::string& pattern);
    // Queues a ready text; false when the level is disabled.
    virtual bool Post(int level, const char* file, int line, const char* function,
                      const char* text);
    // Expands format (placeholders "{%d}" ...) and queues it; false when the level is disabled.
    virtual bool Write(int level, const char* file, int line, const char* function,
                       const char* format, ...);
    // Queues a hex dump, one record a row; false when dumps (bit 0) or the level are disabled.
    virtual bool Dump(int level, const void* data, std::uint32_t length, int bytesPerRow);

    // Typed form of Write used by ZAVO_LOG: the format is checked against the arguments when
    // the program is compiled.
    template <class... A>
    bool Log(int level, const char* file, int line, const char* function,
             zavo_format::CheckedFormat<A...> format, const A&... args) {
        if (!Enabled(level)) return false;
        const std::array<zavo_format::Arg, sizeof...(A)> packed{zavo_format::MakeArg(args)...};
        return Queue(level, file, line, function,
                     zavo_format::ExpandArgs(format.text, packed.data(), packed.size()));
    }

    bool Enabled(int level) const {
        return (static_cast<std::uint32_t>(level) & levelMask_.load(std::memory_order_relaxed)) !=
               0;
    }
    std::uint32_t OutputFlags() const { return outputFlags_.load(std::memory_order_relaxed); }
    std::uint32_t LevelMask() const { return levelMask_.load(std::memory_order_relaxed); }
    std::size_t QueuedBytesForTest();

protected:
    // Writes one record on the writer thread (tests wrap it to act on that thread).
    virtual void WriteRecord(const LogData& record);

private:
    bool Queue(int level, const char* file, int line, const char* function, std::string&& text);
    void Push(std::unique_ptr<LogData> record);
    void Discard();
    void WriterMain();
    void Expire(int expireDays);
    // Writer thread: opens the file the record's time names; false when none is to be written.
    bool OpenFile(const std::tm& t);
    // Writer thread: appends one line whole, or nothing (false: the disk took none of it); a
    // line past the file's limit is replaced by the one line that tells of the limit.
    bool Append(const std::string& line);
    // Writer thread: a line of the log's own, as a record of now would be formatted.
    std::string OwnLine(std::string text);

    Worker writer_;
    Mutex queueLock_;
    std::condition_variable queueSignal_;
    std::deque<std::unique_ptr<LogData>> queue_ GUARDED_BY(queueLock_);
    const std::size_t queueLimit_;
    std::size_t queuedBytes_ GUARDED_BY(queueLock_) = 0;
    int dropped_ GUARDED_BY(queueLock_) = 0;
    std::atomic<std::uint32_t> outputFlags_{LOG_DEFAULT_OUTPUT};
    std::atomic<std::uint32_t> levelMask_{LOG_DEFAULT_LEVEL};
    // Writer thread only.
    platform::fs::AppendFile file_;
    const std::uint64_t fileLimit_;
    std::uint64_t fileBytes_ = 0;  // the open file's size
    bool fileFull_ = false;        // the open file has reached its limit
    int lost_ = 0;                 // lines the disk did not take since the last written
    std::string extension_;
    std::string directory_;
    std::string pattern_;
    std::string currentName_;
};

// Lets at most `burst` lines through per period, by the program's clock: under a flood of one
// event the log shows a few lines a second, and each line written says how many were left out
// before it (ZAVO_LOG_THROTTLED writes that count).
class LogThrottle {
public:
    explicit LogThrottle(std::int64_t periodMs = 1000, int burst = 1)
        : periodMs_(periodMs), burst_(burst) {}
    // True when the line is to be written now; `omitted` is then the number of lines left out
    // since the last one written.
    bool Pass(int& omitted);
    // From now on a line passes only when `shared` lets it through too (one limit for the lines
    // of many sources, each of which keeps its own); a line that shared holds back is counted
    // there, and the next line through shared, from any source, counts it. shared outlives this
    // throttle and has no shared throttle of its own.
    void Within(LogThrottle* shared);

private:
    std::mutex mutex_;
    LogThrottle* shared_ = nullptr;
    const std::int64_t periodMs_;
    const int burst_;
    bool passed_ = false;
    std::int64_t lastMs_ = 0;  // start of the current period
    int passedInPeriod_ = 0;
    int omitted_ = 0;
};

// The log's configuration keys, read by the application for Start.
struct LoggerSettings {
    static constexpr IntSetting output{"logger.output", static_cast<int>(LOG_DEFAULT_OUTPUT)};
    static constexpr IntSetting level{"logger.level", static_cast<int>(LOG_DEFAULT_LEVEL)};
    static constexpr TextSetting fileName{"logger.file.name", "./log/ZAVO3.1-%Y%m%d.log"};
    static constexpr IntSetting fileExpire{"logger.file.expire", 14};
};

// A log site with its file tag and line given: a caller's own tag, or a fixed line number that
// the line must carry. Skipped entirely (its arguments too) while no logger exists.
#define ZAVO_LOG_AT(level, file, line, func, fmt, ...)                                            \
    ([&]() -> bool {                                                                              \
        ::Logger* const zavoLogger_ = ::Logger::Instance.load(std::memory_order_acquire);         \
        return zavoLogger_ != nullptr &&                                                          \
               zavoLogger_->Log((level), (file), (line), (func), fmt __VA_OPT__(, ) __VA_ARGS__); \
    }())

// Every other log site: the file's own tag (its kFile) and the line of the call.
#define ZAVO_LOG(level, func, fmt, ...) \
    ZAVO_LOG_AT(level, kFile, __LINE__, func, fmt __VA_OPT__(, ) __VA_ARGS__)

// Hex dump after an accepted trace line: if (ZAVO_LOG(LOG_TRACE, ...)) ZAVO_DUMP(data, length);
#define ZAVO_DUMP(data, len)                                                               \
    ([&]() -> bool {                                                                       \
        ::Logger* const zavoLogger_ = ::Logger::Instance.load(std::memory_order_acquire);  \
        return zavoLogger_ != nullptr &&                                                   \
               zavoLogger_->Dump(0x000000F1, (data), static_cast<std::uint32_t>(len), 16); \
    }())

// A log site under a throttle: a disabled level costs nothing of the throttle; a line after left
// out ones ends with their number.
#define ZAVO_LOG_THROTTLED_AT(throttle, level, file, line, func, fmt, ...)                \
    ([&]() -> bool {                                                                      \
        ::Logger* const zavoLogger_ = ::Logger::Instance.load(std::memory_order_acquire); \
        int zavoOmitted_ = 0;                                                             \
        if (zavoLogger_ == nullptr || !zavoLogger_->Enabled(level) ||                     \
            !(throttle).Pass(zavoOmitted_))                                               \
            return false;                                                                 \
        if (zavoOmitted_ == 0)                                                            \
            return zavoLogger_->Log((level), (file), (line), (func),                      \
                                    fmt __VA_OPT__(, ) __VA_ARGS__);                      \
        return zavoLogger_->Log((level), (file), (line), (func),                          \
                                fmt "(同様の{%d}件を省略しました)",                       \
                                __VA_ARGS__ __VA_OPT__(, ) zavoOmitted_);                 \
    }())

// The same with the file's own tag and the line of the call.
#define ZAVO_LOG_THROTTLED(throttle, level, func, fmt, ...) \
    ZAVO_LOG_THROTTLED_AT(throttle, level, kFile, __LINE__, func, fmt __VA_OPT__(, ) __VA_ARGS__)
