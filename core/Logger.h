#pragma once
// The process-wide queued log: any thread queues records, one writer thread appends them to a
// file chosen by a date pattern and the record's own time.
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/Config.h"
#include "core/Format.h"
#include "core/LogData.h"
#include "core/Worker.h"
#include "platform/fs.h"

class Logger {
public:
    // The process-wide logger: set by the first constructor, cleared by its destructor. Other
    // threads may read it meanwhile: a log site loads it once.
    static std::atomic<Logger*> Instance;

    Logger();
    virtual ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Stops a running writer, applies the settings, writes the start banner, starts the writer
    // and deletes log files older than expireDays (when greater than 0).
    virtual void Start(std::uint32_t outputFlags, std::uint32_t levelMask,
                       const char* fileNamePattern, int expireDays);
    // Writes the stop banner, ends the writer and discards what is still queued.
    virtual void Stop();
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

protected:
    // Writes one record on the writer thread (tests wrap it to act on that thread).
    virtual void WriteRecord(const LogData& record);

private:
    bool Queue(int level, const char* file, int line, const char* function, std::string&& text);
    void Push(std::unique_ptr<LogData> record);
    void Discard();
    void WriterMain();
    void Expire(int expireDays);

    Worker writer_;
    std::mutex queueLock_;
    std::condition_variable queueSignal_;
    std::deque<std::unique_ptr<LogData>> queue_;
    std::atomic<std::uint32_t> outputFlags_{LOG_DEFAULT_OUTPUT};
    std::atomic<std::uint32_t> levelMask_{LOG_DEFAULT_LEVEL};
    platform::fs::AppendFile file_;
    std::string extension_;
    std::string directory_;
    std::string pattern_;
    std::string currentName_;
};

// Lets a line through at most once per period, by the program's clock: under a flood of one event
// the log shows a line a second, and each line written says how many were left out before it.
class LogThrottle {
public:
    explicit LogThrottle(std::int64_t periodMs = 1000) : periodMs_(periodMs) {}
    // True when the line is to be written now; `omitted` is then the number of lines left out
    // since the last one written.
    bool Pass(int& omitted);

private:
    std::mutex mutex_;
    const std::int64_t periodMs_;
    bool passed_ = false;
    std::int64_t lastMs_ = 0;
    int omitted_ = 0;
};

// The log's configuration keys, read by the application for Start.
struct LoggerSettings {
    static constexpr IntSetting output{"logger.output", static_cast<int>(LOG_DEFAULT_OUTPUT)};
    static constexpr IntSetting level{"logger.level", static_cast<int>(LOG_DEFAULT_LEVEL)};
    static constexpr TextSetting fileName{"logger.file.name", "./log/ZAVO3.1-%Y%m%d.log"};
    static constexpr IntSetting fileExpire{"logger.file.expire", 14};
};

// Every log site: skipped entirely (its arguments too) while no logger exists.
#define ZAVO_LOG(level, file, line, func, fmt, ...)                                               \
    ([&]() -> bool {                                                                              \
        ::Logger* const zavoLogger_ = ::Logger::Instance.load(std::memory_order_acquire);         \
        return zavoLogger_ != nullptr &&                                                          \
               zavoLogger_->Log((level), (file), (line), (func), fmt __VA_OPT__(, ) __VA_ARGS__); \
    }())

// Hex dump after an accepted trace line: if (ZAVO_LOG(LOG_TRACE, ...)) ZAVO_DUMP(data, length);
#define ZAVO_DUMP(data, len)                                                               \
    ([&]() -> bool {                                                                       \
        ::Logger* const zavoLogger_ = ::Logger::Instance.load(std::memory_order_acquire);  \
        return zavoLogger_ != nullptr &&                                                   \
               zavoLogger_->Dump(0x000000F1, (data), static_cast<std::uint32_t>(len), 16); \
    }())
