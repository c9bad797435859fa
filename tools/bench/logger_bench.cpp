// Our queued log against an asynchronous logging library, same work on both sides:
// T threads log N lines each (an int and a text), every line flushed to its file.
// Prints the time the callers spent, the time until everything was on disk, and the ratios.
//
//   cmake -S . -B build-bench -G Ninja -DZAVO_BENCH=ON && cmake --build build-bench --target
//   logger_bench build-bench/bin/logger_bench [threads] [lines-per-thread]
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/Logger.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Result {
    double callers;  // seconds until every caller returned
    double total;    // seconds until the last line was written
};

template <class Body>
double RunThreads(int threads, Body body) {
    auto start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
    for (auto& th : pool) th.join();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

Result Ours(const std::string& dir, int threads, int lines) {
    Logger log;
    std::string pattern = dir + "/ours/ZAVO3.1-%Y%m%d.log";
    log.Start(0x001D0000, 0x00FFF00F, pattern.c_str(), 0);
    const std::string text = "a message text of moderate length";
    auto start = Clock::now();
    double callers = RunThreads(threads, [&](int t) {
        for (int i = 0; i < lines; ++i)
            ZAVO_LOG_AT(LOG_INFO, "Bench.cpp", 1, "Bench::Run", "thread {%d} line {%d}: {%s}", t, i,
                        text);
    });
    log.Stop();
    return {callers, std::chrono::duration<double>(Clock::now() - start).count()};
}

Result Library(const std::string& dir, int threads, int lines, bool flushEveryLine,
               std::size_t queueSlots) {
    spdlog::init_thread_pool(queueSlots, 1);
    auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(
        dir + "/lib/" + std::to_string(flushEveryLine) + "-" + std::to_string(queueSlots) + ".log",
        true);
    auto logger = std::make_shared<spdlog::async_logger>("bench", sink, spdlog::thread_pool(),
                                                         spdlog::async_overflow_policy::block);
    logger->set_pattern("%Y/%m/%d %H:%M:%S.%e %![%P:%t] [%l] : %v");
    if (flushEveryLine) logger->flush_on(spdlog::level::info);
    const std::string text = "a message text of moderate length";
    auto start = Clock::now();
    double callers = RunThreads(threads, [&](int t) {
        for (int i = 0; i < lines; ++i) logger->info("thread {} line {}: {}", t, i, text);
    });
    logger->flush();
    spdlog::shutdown();  // waits for the queue to drain
    return {callers, std::chrono::duration<double>(Clock::now() - start).count()};
}

}  // namespace

int main(int argc, char** argv) {
    int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    int lines = argc > 2 ? std::atoi(argv[2]) : 200000;
    if (threads < 1 || lines < 1) {
        std::fprintf(stderr, "usage: %s [threads] [lines-per-thread]\n", argv[0]);
        return 2;
    }
    char tmpl[] = "/tmp/zavo-logger-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    std::filesystem::create_directories(dir + "/lib");

    // The library's queue is bounded (callers block when it is full); ours is not, so the
    // library also runs with a queue that holds every line.
    const std::size_t all = static_cast<std::size_t>(threads) * static_cast<std::size_t>(lines);
    Result ours = Ours(dir, threads, lines);
    Result lib = Library(dir, threads, lines, true, 8192);
    Result big = Library(dir, threads, lines, true, all < (1u << 20) ? all : (1u << 20));
    Result buffered = Library(dir, threads, lines, false, 8192);

    const double n = static_cast<double>(all);
    std::printf("%d threads x %d lines\n", threads, lines);
    std::printf("%-40s %10s %10s %12s\n", "", "callers s", "total s", "lines/s");
    auto row = [&](const char* name, const Result& r) {
        std::printf("%-40s %10.3f %10.3f %12.0f\n", name, r.callers, r.total, n / r.total);
    };
    row("ours (flush every line)", ours);
    row("library (flush every line, 8192 queue)", lib);
    row("library (flush every line, large queue)", big);
    row("library (buffered, 8192 queue)", buffered);
    std::printf("ratio ours/library, flush every line, 8192 queue: callers %.2f, total %.2f\n",
                ours.callers / lib.callers, ours.total / lib.total);
    std::printf("ratio ours/library, flush every line, large queue: callers %.2f, total %.2f\n",
                ours.callers / big.callers, ours.total / big.total);
    std::printf("(below 1: ours faster)\n");
    std::filesystem::remove_all(dir);
    return 0;
}
