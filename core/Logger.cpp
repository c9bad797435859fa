#include "core/Logger.h"

#include "platform/process/fault.h"
#include "platform/system/clock.h"
#include "platform/system/diagnostics.h"

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <vector>

std::atomic<Logger*> Logger::Instance{nullptr};

namespace {

constexpr const char* kFile = "Logger.cpp";
constexpr const char* kStartBanner = "******************** ログ出力 開始 ********************";
constexpr const char* kStopBanner = "******************** ログ出力 終了 ********************";
// The end of the line that closes a file at its limit, and the bytes kept free for that line.
constexpr std::string_view kFullEnd = "本日はこれ以上ログを出力しません。";
const std::string kFullTail = std::string(kFullEnd) + "\r\n";
constexpr std::size_t kFullNoteRoom = 1024;

// The pattern's strftime conversions filled from t; empty when the result cannot be built.
std::string ExpandPattern(const std::string& pattern, const std::tm& t) {
    // strftime gives 0 both for "too small" and for an empty result, so the room is bounded.
    constexpr std::size_t kMaxName = 65536;
    for (std::size_t room = pattern.size() * 4 + 64; room <= kMaxName * 4; room *= 4) {
        std::vector<char> buf(room);
        std::size_t n = std::strftime(buf.data(), buf.size(), pattern.c_str(), &t);
        if (n > 0) return std::string(buf.data(), n);
        if (room > kMaxName) break;
    }
    return {};
}

// The file is written as in text mode: every line end is CR LF.
void AppendLine(std::string& out, const std::string& line) {
    out.reserve(line.size() + 16);
    for (char c : line) {
        if (c == '\n') out.push_back('\r');
        out.push_back(c);
    }
    out.append("\r\n");
}

}  // namespace

namespace {

// The platform layer's lines go to the process-wide log like any other.
void PlatformLine(platform::Severity severity, const char* file, int line, const char* function,
                  const char* text) {
    const int level = severity == platform::Severity::Warn   ? LOG_WARN
                      : severity == platform::Severity::Info ? LOG_INFO
                                                             : LOG_DEBUG;
    if (Logger* log = Logger::Instance.load(std::memory_order_acquire))
        log->Post(level, file, line, function, text);
}

}  // namespace

Logger::Logger(std::size_t queueLimit, std::uint64_t fileLimit)
    : queueLimit_(queueLimit), fileLimit_(fileLimit) {
    Logger* none = nullptr;
    if (Instance.compare_exchange_strong(none, this)) platform::SetDiagnosticSink(PlatformLine);
}

Logger::~Logger() {
    Stop();
    Logger* self = this;
    Instance.compare_exchange_strong(self, nullptr);
}

void Logger::Start(std::uint32_t outputFlags, std::uint32_t levelMask, const char* fileNamePattern,
                   int expireDays) {
    Stop();
    // Bits 0 to 15 are the record kind, never an output flag.
    outputFlags_ = outputFlags & LOG_OUTPUT_MASK;
    levelMask_ = levelMask;
    pattern_ = fileNamePattern ? fileNamePattern : "";
    extension_ = platform::fs::Extension(pattern_);
    directory_ = platform::fs::ParentPath(pattern_);
    if (!directory_.empty()) platform::fs::CreateDirectories(directory_);

    Push(std::make_unique<LogData>(outputFlags_.load() | LOG_KIND_START, LOG_INFO, kFile, __LINE__,
                                   "Logger::Start", kStartBanner));
    // The writer runs under the crash guard. Without a writer the program goes on unlogged.
    writer_.Start(
        "zavo-log", [this] { WriterMain(); }, kFile, "Logger::Start");

    if (expireDays > 0) Expire(expireDays);
}

std::string Logger::FileNameNow(const std::string& pattern) {
    if (pattern.empty()) return {};
    std::tm t{};
    std::string ignored;
    LogData(0, LOG_INFO, "", 0, "", "").Format(t, ignored);
    return ExpandPattern(pattern, t);
}

void Logger::Expire(int expireDays) {
    std::vector<platform::fs::DirEntry> entries;
    if (!platform::fs::ListDirectory(directory_, entries)) return;
    const std::int64_t now = LogData::Now();
    for (const auto& e : entries) {
        if (!e.regular) continue;
        if (platform::fs::Extension(e.name) != extension_) continue;
        std::string path = directory_.empty() ? e.name : directory_ + "/" + e.name;
        std::optional<std::int64_t> written = platform::fs::LastWriteTime(path);
        if (!written) continue;
        long long age = (now - *written) / 10000000;
        if (static_cast<double>(age) / 86400.0 <= static_cast<double>(expireDays)) continue;
        if (!platform::fs::RemoveFile(path)) continue;
        ZAVO_LOG(LOG_INFO, "Logger::Start",
                 "保存期間({%d}日)を過ぎたため、ログファイルを削除します:{%s}", expireDays, path);
    }
}

void Logger::Stop() {
    if (writer_.Held()) {
        auto banner = std::make_unique<LogData>(outputFlags_.load() | LOG_KIND_STOP, LOG_INFO,
                                                kFile, __LINE__, "Logger::Stop", kStopBanner);
        if (writer_.OnWorkerThread()) {
            // On the writer itself (a fault there runs the shutdown) nothing waits: the writer
            // ends on the banner, closing the file, if it gets back to its loop. The thread stays
            // ours: the next stop from another thread, or the destructor, joins it before any
            // member goes.
            Discard();
            Push(std::move(banner));
            return;
        }
        Push(std::move(banner));
        writer_.Stop();
    }
    Discard();
}

bool Logger::Post(int level, const char* file, int line, const char* function, const char* text) {
    if (!Enabled(level)) return false;
    return Queue(level, file, line, function, std::string(text ? text : ""));
}

bool Logger::Write(int level, const char* file, int line, const char* function, const char* format,
                   ...) {
    if (!Enabled(level)) return false;
    va_list args;
    va_start(args, format);
    std::string text = FormatStringV(format, args);
    va_end(args);
    return Queue(level, file, line, function, std::move(text));
}

bool Logger::Dump(int level, const void* data, std::uint32_t length, int bytesPerRow) {
    const std::uint32_t mask = levelMask_.load(std::memory_order_relaxed);
    if (!(mask & 1) || !(static_cast<std::uint32_t>(level) & mask)) return false;
    const std::uint32_t n =
        bytesPerRow < 1 || bytesPerRow > 16 ? 16 : static_cast<std::uint32_t>(bytesPerRow);
    if (!data) return true;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    static const char kHex[] = "0123456789ABCDEF";

    std::string rule = "----------+-";
    rule.append(3 * n, '-');
    rule.append("+-");
    rule.append(n, '-');
    rule.push_back('-');

    for (std::uint64_t offset = 0; offset < length; offset += n) {
        std::string text;
        if (offset == 0) {
            text.append(" ADDRESS  | ");
            for (std::uint32_t j = 0; j < n; ++j) {
                text.push_back('+');
                text.push_back(kHex[j]);
                text.push_back(' ');
            }
            text.append("| ASCII\n");
            text.append(rule);
            text.push_back('\n');
        }
        char addr[16];
        std::snprintf(addr, sizeof addr, " %08X | ", static_cast<unsigned>(offset));
        text.append(addr);
        for (std::uint32_t j = 0; j < n; ++j) {
            if (offset + j < length) {
                unsigned char b = bytes[offset + j];
                text.push_back(kHex[b >> 4]);
                text.push_back(kHex[b & 15]);
                text.push_back(' ');
            } else {
                text.append("   ");
            }
        }
        text.append("| ");
        for (std::uint32_t j = 0; j < n; ++j) {
            if (offset + j < length) {
                unsigned char b = bytes[offset + j];
                text.push_back(b >= 0x20 && b <= 0x7E ? static_cast<char>(b) : '.');
            } else {
                text.push_back(' ');
            }
        }
        if (offset + n >= length) {
            text.push_back('\n');
            text.append(rule);
        }
        Push(std::make_unique<LogData>(0, level, nullptr, 0, nullptr, std::move(text)));
    }
    return true;
}

bool Logger::Queue(int level, const char* file, int line, const char* function,
                   std::string&& text) {
    Push(std::make_unique<LogData>(outputFlags_.load(std::memory_order_relaxed), level, file, line,
                                   function, std::move(text)));
    return true;
}

namespace {
// What a queued record costs, near enough.
std::size_t Weight(const LogData& record) { return sizeof(LogData) + record.text.size(); }
}  // namespace

void Logger::Push(std::unique_ptr<LogData> record) {
    const bool banner = (record->flags & LOG_KIND_MASK) != LOG_KIND_RECORD;
    const std::size_t weight = Weight(*record);
    MutexLock lock(queueLock_);
    if (!banner && queuedBytes_ + weight > queueLimit_) {
        // The writer is behind: the line is dropped, and counted.
        ++dropped_;
        return;
    }
    // The writer waits only on an empty queue and takes all of it at once.
    const bool wasEmpty = queue_.empty();
    if (dropped_ > 0) {
        if (Enabled(LOG_WARN)) {
            std::string text = "ログの出力が追いつかないため、" + std::to_string(dropped_) +
                               "件のログを破棄しました。";
            auto note =
                std::make_unique<LogData>(outputFlags_.load(std::memory_order_relaxed), LOG_WARN,
                                          kFile, __LINE__, "Logger::Write", std::move(text));
            queuedBytes_ += Weight(*note);
            queue_.push_back(std::move(note));
        }
        dropped_ = 0;
    }
    queuedBytes_ += weight;
    queue_.push_back(std::move(record));
    if (wasEmpty) queueSignal_.notify_one();
}

void Logger::Discard() {
    std::deque<std::unique_ptr<LogData>> old;
    {
        MutexLock lock(queueLock_);
        old.swap(queue_);
        queuedBytes_ = 0;
        dropped_ = 0;
    }
}

std::size_t Logger::QueuedBytesForTest() {
    MutexLock lock(queueLock_);
    return queuedBytes_;
}

void Logger::WriterMain() {
    std::deque<std::unique_ptr<LogData>> batch;
    for (;;) {
        {
            MutexLock lock(queueLock_);
            platform::HeldAcrossWait held(queueLock_.Native());
            while (queue_.empty()) queueLock_.Wait(queueSignal_);
            batch.swap(queue_);
            queuedBytes_ = 0;
        }
        // Each record is still written and flushed on its own, in queue order.
        while (!batch.empty()) {
            std::unique_ptr<LogData> record = std::move(batch.front());
            batch.pop_front();
            WriteRecord(*record);
            if ((record->flags & LOG_KIND_MASK) == LOG_KIND_STOP) {
                // What was queued after the banner is never written.
                file_.Close();
                return;
            }
        }
    }
}

void Logger::WriteRecord(const LogData& record) {
    std::tm t{};
    std::string line;
    record.Format(t, line);
    if (pattern_.empty() || !OpenFile(t) || fileFull_) return;
    if (lost_ > 0) {
        // Space is back once the count itself can be written; until then this line is lost too.
        const std::string note = OwnLine("ログファイルに書き込めなかったため、" +
                                         std::to_string(lost_) + "件のログを破棄しました。");
        if (Enabled(LOG_WARN) && !Append(note)) {
            ++lost_;
            return;
        }
        lost_ = 0;
    }
    if (!Append(line)) ++lost_;
}

bool Logger::OpenFile(const std::tm& t) {
    std::string name = ExpandPattern(pattern_, t);
    if (name != currentName_) {
        currentName_ = name;
        file_.Close();
    }
    if (!file_.IsOpen() && !currentName_.empty()) {
        std::string parent = platform::fs::ParentPath(currentName_);
        if ((!parent.empty() && !platform::fs::CreateDirectories(parent)) ||
            !file_.Open(currentName_)) {
            // Nothing more is written during this run.
            pattern_.clear();
            return false;
        }
        fileBytes_ = file_.Size();
        // A file that an earlier run filled to its limit stays as that run left it.
        fileFull_ = file_.Tail(kFullTail.size()) == kFullTail;
    }
    return file_.IsOpen();
}

bool Logger::Append(const std::string& line) {
    // The limit's line was the last: also for a line that follows the lost lines' count.
    if (fileFull_) return true;
    std::string bytes;
    AppendLine(bytes, line);
    // Room for the line that tells of the limit is kept below it.
    const bool atLimit = fileBytes_ + bytes.size() + kFullNoteRoom > fileLimit_;
    if (atLimit) {
        if (!Enabled(LOG_WARN)) {
            fileFull_ = true;
            return true;
        }
        bytes.clear();
        AppendLine(bytes, OwnLine("ログファイルのサイズが上限(" + std::to_string(fileLimit_) +
                                  "バイト)に達したため、" + std::string(kFullEnd)));
    }
    // Full only once that line is in the file: a full disk may refuse it, and it comes later.
    if (!file_.Write(bytes)) return false;
    fileBytes_ += bytes.size();
    if (atLimit) fileFull_ = true;
    return true;
}

std::string Logger::OwnLine(std::string text) {
    std::tm t{};
    std::string line;
    LogData(outputFlags_.load(std::memory_order_relaxed), LOG_WARN, kFile, __LINE__,
            "Logger::Write", std::move(text))
        .Format(t, line);
    return line;
}

bool LogThrottle::Pass(int& omitted) {
    const std::int64_t now = platform::SteadyNowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    if (!passed_ || now - lastMs_ >= periodMs_) {
        passed_ = true;
        lastMs_ = now;
        passedInPeriod_ = 0;
    }
    if (passedInPeriod_ >= burst_) {
        ++omitted_;
        return false;
    }
    // What the shared limit holds back it counts itself, and the next line through it tells.
    int sharedOmitted = 0;
    if (shared_ != nullptr && !shared_->Pass(sharedOmitted)) return false;
    ++passedInPeriod_;
    omitted = omitted_ + sharedOmitted;
    omitted_ = 0;
    return true;
}

void LogThrottle::Within(LogThrottle* shared) {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_ = shared;
}
