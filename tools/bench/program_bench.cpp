// The running program, as a user's machine carries it.
//
// Starts the real program (ZAVO3.1.exe beside this benchmark, with "--debug") in a folder and a
// platform root of its own, with the scripted POS device, the test sink on the real clock, and a
// server configuration served from here that names the fake venue's hall. Measured:
//   - idle CPU (per cent of one core) and wake-ups a second, per thread and in all, over SECONDS
//     with no page; CPU and button turns a second with one page that has subscribed to the
//     buttons and joined a stream of the venue (1,200-byte datagrams every 150 ms, played on the
//     sink at the real pace);
//   - resident memory after the start, after 100 page connections in a row (each upgrades,
//     logs in and closes), and after each of five waves of 200 pages at once;
//   - press-to-page latency of the scripted button: the script changes, and the page receives the
//     button state that holds the change (median, 99th percentile and maximum), against one
//     polling period ("pos.polling.buttons", 50 ms: a press waits for the next poll). The presses
//     come at times uniform over two periods after an event, so every phase of the period is
//     sampled alike. Then the same again while a second page takes the buttons and never reads.
// A wake-up is one time a thread went to sleep and was woken (its voluntary context switches in
// /proc/PID/task/TID/status). The machine's load average is printed with the figures. The page
// is a TLS WebSocket client in this process, not a browser.
//
//   program_bench [SECONDS [PRESSES]]     (defaults: 60, 100)
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/TlsPage.h"
#include "tools/fake_venue/FakeVenue.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char kDevice[] = "C21D046D";
constexpr int kButtonsMs = 50;  // the default "pos.polling.buttons"
constexpr int kWaves = 5;
constexpr int kWavePages = 200;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::size_t(p / 100.0 * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Written whole, then renamed into place: the program never reads half a file.
void Replace(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    const fs::path tmp = p.string() + ".new";
    std::ofstream(tmp, std::ios::binary | std::ios::trunc) << text;
    fs::rename(tmp, p);
}

// Answers every request on 127.0.0.1 with one body (HTTP/1.0, then close).
class ConfigServer {
public:
    explicit ConfigServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0)
            return;
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Loop(); });
    }
    ~ConfigServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) thread_.join();
        ::close(fd_);
    }
    int Port() const { return port_; }

private:
    void Loop() {
        while (!stop_) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            timeval tv{5, 0};
            ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, std::size_t(n));
            }
            const std::string answer =
                "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body_.size()) + "\r\n\r\n" +
                body_;
            (void)!::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(c);
        }
    }
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Program {
    pid_t pid = -1;
    fs::path dir, root;

    bool Start(const fs::path& exe, const fs::path& base) {
        dir = base / "prog";
        root = base / "platform";
        fs::create_directories(dir);
        fs::create_directories(base / "home");
        fs::copy_file(exe, dir / "ZAVO3.1.exe", fs::copy_options::overwrite_existing);
        std::vector<std::string> env = {
            "HOME=" + (base / "home").string(),
            "XDG_DATA_HOME=" + (base / "home/.local/share").string(),
            "XDG_STATE_HOME=" + (base / "home/.local/state").string(),
            "XDG_CONFIG_HOME=" + (base / "home/.config").string(),
            "ZAVO_PLATFORM_ROOT=" + root.string(),
            "PATH=/usr/bin:/bin",
        };
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = (dir / "ZAVO3.1.exe").string();
        std::string debug = "--debug";
        char* argv[] = {program.data(), debug.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return rc == 0;
    }
    std::string Log() const {
        std::string text;
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& e : fs::directory_iterator(dir / "log", ec)) files.push_back(e.path());
        std::sort(files.begin(), files.end());
        for (const auto& f : files) text += Read(f);
        return text;
    }
    // The endpoint's port once the log names it; 0 after the time limit.
    int WaitListening() const {
        const std::string mark = " ポート:";
        const auto end = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < end) {
            const std::string log = Log();
            const auto at = log.rfind(mark);
            if (at != std::string::npos &&
                log.find("WebSocket の待ち受けを開始しました。") != std::string::npos)
                return std::atoi(log.c_str() + at + mark.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return 0;
    }
    // Time on a CPU of the process's threads, in seconds: the scheduler's own count in
    // nanoseconds (the tick-sampled times of /proc/PID/stat over-count short wake-ups). A window
    // measured here sees no thread end.
    double CpuSeconds() const {
        long long ns = 0;
        std::error_code ec;
        for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
            ns += std::atoll(Read(t.path() / "schedstat").c_str());
        return double(ns) / 1e9;
    }
    // Times each thread went to sleep and was woken so far (the kernel's voluntary context
    // switches; a thread that is only preempted is not woken), by thread id, with its name.
    std::map<int, std::pair<std::string, long long>> Runs() const {
        std::map<int, std::pair<std::string, long long>> runs;
        std::error_code ec;
        for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::istringstream status(Read(t.path() / "status"));
            const std::string key = "voluntary_ctxt_switches:";
            long long count = 0;
            for (std::string line; std::getline(status, line);)
                if (line.rfind(key, 0) == 0) count = std::atoll(line.c_str() + key.size());
            std::string name = Read(t.path() / "comm");
            while (!name.empty() && name.back() == '\n') name.pop_back();
            runs[std::atoi(t.path().filename().c_str())] = {name, count};
        }
        return runs;
    }
    long RssKb() const {
        std::istringstream in(Read("/proc/" + std::to_string(pid) + "/status"));
        std::string line;
        while (std::getline(in, line))
            if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
        return 0;
    }
    int Stop() {
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
};

void Script(const Program& p, unsigned mask) {
    char line[96];
    std::snprintf(line, sizeof line, "device 1 %s buttons=%X\n", kDevice, mask);
    Replace(p.root / "input/script.txt", line);
}

// The button state of a pos event for `mask` (button 0 first).
std::string Bits(unsigned mask) {
    std::string bits;
    for (int i = 0; i < 16; ++i) bits += (mask >> i) & 1 ? '1' : '0';
    return std::string("pos#") + kDevice + ":" + bits;
}

// What the program did while `during` ran: per cent of one core, and wake-ups a second of each
// thread that woke (most first) and of all.
struct Window {
    double cpu = 0;
    std::vector<std::pair<std::string, double>> threads;  // name, wake-ups a second
    double wakeups = 0;
};

template <typename F>
Window Measure(const Program& p, F during) {
    const double cpu = p.CpuSeconds();
    const auto runs = p.Runs();
    const auto start = Clock::now();
    during();
    const double seconds = Ms(Clock::now() - start) / 1000.0;
    Window w;
    w.cpu = (p.CpuSeconds() - cpu) / seconds * 100.0;
    for (const auto& [tid, after] : p.Runs()) {
        const auto it = runs.find(tid);
        const long long n = after.second - (it == runs.end() ? 0 : it->second.second);
        if (n <= 0) continue;
        w.threads.emplace_back(after.first, double(n) / seconds);
        w.wakeups += double(n) / seconds;
    }
    std::sort(w.threads.begin(), w.threads.end(),
              [](const auto& a, const auto& b) { return a.second > b.second; });
    return w;
}

std::string LoadAverage() {
    std::istringstream in(Read("/proc/loadavg"));
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// A page that logs in and waits until the hall's SIP server is known.
bool LogIn(TlsPage& page) {
    std::string text;
    if (!page.Upgrade() || !page.Send("user bench hall-1") || !page.NextStarting("user#", text))
        return false;
    for (int i = 0; i < 100; ++i) {
        if (!page.Send("status") || !page.NextStarting("status#", text)) return false;
        if (text == "status#ready") return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int presses = argc > 2 ? std::atoi(argv[2]) : 100;
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "ZAVO3.1.exe";
    const fs::path base =
        fs::temp_directory_path() / ("zavo-program-bench-" + std::to_string(::getpid()));
    fs::remove_all(base);

    fake_venue::Options options;
    options.lifetimeMs = (seconds * 3 + 120) * 1000;
    fake_venue::FakeVenue venue(options);
    if (!venue.Start()) {
        std::fprintf(stderr, "the fake venue cannot start\n");
        return 1;
    }
    ConfigServer config(
        "hall-1.sip.hostname: 127.0.0.1\nhall-1.sip.port: " + std::to_string(venue.SipPort()) +
        "\nhall-1.keepalive.hostname: 127.0.0.1\nhall-1.keepalive.port: " +
        std::to_string(venue.KeepAlivePort()) +
        "\nhall-1.holepunch.port: " + std::to_string(venue.DistPort()) +
        // The venue plays to the sender of the first hole punch: without punches, no sound.
        "\nhall-1.holepunch.interval: 5\n");

    Program program;
    Replace(base / "platform/settings", "input = script\nwaveout = test\n");
    program.root = base / "platform";
    Script(program, 0);
    Replace(base / "prog/ZAVO3.1.setting",
            "websocket.server.port: 0\nlogger.level: 0x00FFF000\n"
            "server.config.url[0]: \"http://127.0.0.1:" +
                std::to_string(config.Port()) +
                "/server.conf\"\nserver.config.reload.initial: 0\n");
    if (!program.Start(exe, base)) {
        std::fprintf(stderr, "%s cannot start\n", exe.c_str());
        return 1;
    }
    const int port = program.WaitListening();
    if (port == 0) {
        std::fprintf(stderr, "the program does not listen\n%s", program.Log().c_str());
        program.Stop();
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rssStart = program.RssKb();

    const std::string loadBefore = LoadAverage();
    const Window idle =
        Measure(program, [&] { std::this_thread::sleep_for(std::chrono::seconds(seconds)); });

    // One page with the buttons and a stream.
    Window busy;
    long events = 0;
    std::vector<double> latencies, latenciesBesideStalled;
    {
        TlsPage page(port);
        if (!LogIn(page) || !page.Send("pos +*") || !page.Send("invite main ch1")) {
            std::fprintf(stderr, "the page cannot log in\n");
            program.Stop();
            return 1;
        }
        if (!venue.WaitFor([](const fake_venue::FakeVenue::Counts& c) { return c.punches >= 1; },
                           20000)) {
            std::fprintf(stderr, "the stream sends no hole punch\n");
            program.Stop();
            return 1;
        }
        venue.Play(fake_venue::FakeVenue::Paced(1, (seconds * 1000 + 5000) / 150, 1200, 150));
        // The events queued while the stream was set up first: the window counts live turns.
        std::string queued;
        for (auto last = Clock::now(); page.Next(queued);) {
            const auto now = Clock::now();
            if (queued.rfind("pos#", 0) == 0 &&
                now - last > std::chrono::milliseconds(kButtonsMs / 2))
                break;
            last = now;
        }
        busy = Measure(program, [&] {
            const auto end = Clock::now() + std::chrono::seconds(seconds);
            std::string text;
            while (Clock::now() < end)
                if (page.Next(text) && text.rfind("pos#", 0) == 0) ++events;
        });

        std::mt19937 random(7);
        std::uniform_int_distribution<int> phaseUs(0, 2 * kButtonsMs * 1000 - 1);
        unsigned mask = 0;
        const auto press = [&](std::vector<double>& into) {
            for (int i = 0; i < presses; ++i) {
                // Right after an event: a press at a time uniform over two polling periods.
                std::this_thread::sleep_for(std::chrono::microseconds(phaseUs(random)));
                mask ^= 1;
                const std::string want = Bits(mask);
                std::string text;
                const auto at = Clock::now();
                Script(program, mask);
                while (page.Next(text) && text != want) {}
                if (text == want) into.push_back(Ms(Clock::now() - at));
            }
        };
        press(latencies);
        // Again beside a page that takes the buttons too but never reads: its queue fills, and
        // the first page's events must not wait for it.
        TlsPage stalled(port);
        if (LogIn(stalled) && stalled.Send("pos +*")) {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            press(latenciesBesideStalled);
        }
        page.Send("bye main");
    }

    int connected = 0;
    for (int i = 0; i < 100; ++i) {
        TlsPage page(port);
        std::string text;
        if (page.Upgrade() && page.Send("user bench hall-1") && page.NextStarting("user#", text))
            ++connected;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long rssAfter = program.RssKb();

    // Waves of pages at once: each page has a connection thread of its own in the program (the
    // client limit refuses most of them after their handshake).
    std::vector<long> rssWaves;
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::thread> pages;
        for (int i = 0; i < kWavePages; ++i) {
            pages.emplace_back([port] {
                TlsPage page(port);
                std::string text;
                if (page.Upgrade() && page.Send("user bench hall-1"))
                    page.NextStarting("user#", text);
            });
        }
        for (auto& t : pages) t.join();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        rssWaves.push_back(program.RssKb());
    }
    const int code = program.Stop();

    std::printf(
        "program_bench: %d s per CPU window, %d presses; load average %s before, %s after\n",
        seconds, presses, loadBefore.c_str(), LoadAverage().c_str());
    std::printf("idle CPU, no page:                    %.4f %% of one core\n", idle.cpu);
    std::printf("idle wake-ups, no page:               %.2f a second in all\n", idle.wakeups);
    for (const auto& [name, rate] : idle.threads)
        std::printf("    %-16s                  %.2f a second\n", name.c_str(), rate);
    std::printf("idle CPU, one page (buttons, stream): %.3f %% of one core\n", busy.cpu);
    std::printf("wake-ups, one page:                   %.2f a second in all\n", busy.wakeups);
    for (const auto& [name, rate] : busy.threads)
        std::printf("    %-16s                  %.2f a second\n", name.c_str(), rate);
    std::printf("button turns, one page:               %.2f a second\n", double(events) / seconds);
    std::printf("resident memory after start:          %ld kB\n", rssStart);
    std::printf("resident memory after %d pages:      %ld kB (%+ld kB)\n", connected, rssAfter,
                rssAfter - rssStart);
    std::printf("resident memory after waves of %d pages at once:", kWavePages);
    for (long kb : rssWaves) std::printf(" %+ld", kb - rssStart);
    std::printf(" kB\n");
    std::printf(
        "press to page: median %.1f ms, p99 %.1f ms, max %.1f ms (%zu presses); one polling "
        "period %d ms; median / period %.2f, p99 - period %+.1f ms\n",
        Percentile(latencies, 50), Percentile(latencies, 99), Percentile(latencies, 100),
        latencies.size(), kButtonsMs, Percentile(latencies, 50) / kButtonsMs,
        Percentile(latencies, 99) - kButtonsMs);
    std::printf(
        "press to page beside a page that does not read: median %.1f ms, p99 %.1f ms, max %.1f "
        "ms (%zu presses)\n",
        Percentile(latenciesBesideStalled, 50), Percentile(latenciesBesideStalled, 99),
        Percentile(latenciesBesideStalled, 100), latenciesBesideStalled.size());
    std::printf("program exit code %d\n", code);
    fs::remove_all(base);
    return 0;
}
