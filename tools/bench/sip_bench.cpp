// Venue join to first sound, against the physical floor.
//
// A stream joins the fake venue (on loopback), which sends 1,200-byte datagrams of 8 kHz 8-bit
// mono at the real pace (each one 150 ms after the one before, the first 150 ms after the hole
// punch: a datagram leaves once its sound exists). The stream plays on the test sink with the real
// clock. Measured, per join: "invite" to the first buffer handed to the device, split into the
// INVITE (Invite called to the request at the venue), the first hole punch (request to punch at
// the venue), the first datagram (punch to its send), the pre-roll (first send to the send of the
// datagram that completes it) and the hand-over (that send to the first buffer at the device);
// and per datagram after the pre-roll, its send at the venue to its hand-over to the device
// (loopback included). The floor is the sound the ring must hold before it plays: half the ring,
// 4 x 150 ms at the defaults. What the program adds is the INVITE, the hole punch and the
// hand-over; the rest beyond the floor is the fake venue's own lateness in sending. A first join
// warms the process up and is not counted.
//
//   sip_bench [joins [datagrams]]     (defaults: 5, 40)
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/ServerConfig.h"
#include "bridge/SipClient.h"
#include "core/Config.h"
#include "core/Logger.h"
#include "platform/audio/waveout_sink.h"
#include "platform/net/socket.h"
#include "platform/system/clock.h"
#include "tools/fake_venue/FakeVenue.h"

namespace {

constexpr int kPaceMs = 150;
constexpr int kSize = 1200;

double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t i = std::size_t(p / 100.0 * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

int Number(const std::string& block) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = (n << 8) | std::uint8_t(block[std::size_t(i)]);
    return int(n);
}

struct Join {
    double invite = 0, punch = 0, datagram = 0, preroll = 0, handOver = 0, total = 0;  // ms
    std::vector<double> handOverUs;
    bool ok = false;
};

Join RunJoin(ServerConfig& serverConfig, int datagrams) {
    Join join;
    fake_venue::Options options;
    options.clock = [] { return platform::SteadyNowUs(); };
    fake_venue::FakeVenue venue(options);
    if (!venue.Start()) return join;
    serverConfig.LoadFromText(
        "A.sip.hostname: 127.0.0.1\nA.sip.port: " + std::to_string(venue.SipPort()) +
        "\nA.holepunch.port: " + std::to_string(venue.DistPort()) + "\nA.holepunch.interval: 5\n");
    platform::ClearWaveSinksForTest();
    SipClient client;
    auto sinks = platform::WaveSinksForTest();
    if (sinks.empty()) return join;
    auto sink = sinks.back();
    auto plan = fake_venue::FakeVenue::Paced(1, datagrams, kSize, kPaceMs);
    plan[0].delayMs = kPaceMs;
    venue.Play(plan);

    const std::int64_t t0 = platform::SteadyNowUs();
    if (!client.Invite("A", "Main", "{b}{00001}{Main}")) return join;
    const int limitMs = (datagrams + 10) * kPaceMs + 10000;
    if (!venue.WaitFor([&](const auto& n) { return n.sent >= datagrams; }, limitMs)) return join;
    // The last datagram's hand-over.
    for (int i = 0; i < 200; ++i) {
        auto w = sink->Written();
        if (!w.empty() && Number(w.back()) == datagrams) break;
        usleep(10000);
    }
    const auto requests = venue.SipRequests();
    const auto punches = venue.Punches();
    const auto sent = venue.SentTimes();
    std::vector<std::pair<int, std::int64_t>> handed;
    for (const auto& e : sink->Events())
        if (e.kind == platform::WaveSinkEvent::kWrite)
            handed.push_back({Number(e.bytes), e.timeUs});
    client.Bye();
    if (requests.empty() || punches.empty() || handed.empty() || sent.empty() || sent[0] < 0)
        return join;

    join.invite = double(requests[0].timeMs - t0) / 1000;
    join.punch = double(punches[0].timeMs - requests[0].timeMs) / 1000;
    join.datagram = double(sent[0] - punches[0].timeMs) / 1000;
    if (sent.size() < 4 || sent[3] < 0) return join;
    join.preroll = double(sent[3] - sent[0]) / 1000;
    join.handOver = double(handed[0].second - sent[3]) / 1000;
    join.total = double(handed[0].second - t0) / 1000;
    // After the pre-roll every datagram goes to the device as it comes.
    for (const auto& [number, at] : handed)
        if (number > 4 && number <= int(sent.size()) && sent[std::size_t(number - 1)] >= 0)
            join.handOverUs.push_back(double(at - sent[std::size_t(number - 1)]));
    join.ok = true;
    return join;
}

}  // namespace

int main(int argc, char** argv) {
    const int joins = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int datagrams = argc > 2 ? std::max(8, std::atoi(argv[2])) : 40;

    char root[] = "/tmp/zavo-sip-bench-XXXXXX";
    if (::mkdtemp(root) == nullptr) return 1;
    ::setenv("ZAVO_PLATFORM_ROOT", root, 1);
    std::ofstream(std::string(root) + "/settings") << "waveout = test\n";

    Config config;
    ServerConfig serverConfig;
    Logger logger;
    // As the program runs: information and above, to a file.
    const std::string logPattern = std::string(root) + "/bench.log";
    logger.Start(0x00150000, 0x00FFF000, logPattern.c_str(), 0);
    platform::WSAStartup();

    // The first join of a process pays for what runs for the first time; it is not counted.
    const Join warmUp = RunJoin(serverConfig, 8);
    std::printf("warm-up join: invite->first sound %.3f ms (not counted)\n", warmUp.total);
    std::vector<double> invite, punch, datagram, preroll, first, total, program, handOver;
    for (int j = 0; j < joins; ++j) {
        Join r = RunJoin(serverConfig, datagrams);
        if (!r.ok) {
            std::fprintf(stderr, "join %d failed\n", j + 1);
            continue;
        }
        invite.push_back(r.invite);
        punch.push_back(r.punch);
        datagram.push_back(r.datagram);
        preroll.push_back(r.preroll);
        first.push_back(r.handOver);
        total.push_back(r.total);
        program.push_back(r.invite + r.punch + r.handOver);
        handOver.insert(handOver.end(), r.handOverUs.begin(), r.handOverUs.end());
        std::printf("join %d: invite->first sound %.3f ms\n", j + 1, r.total);
    }
    logger.Stop();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    if (total.empty()) return 1;

    const double floorMs = 4.0 * kPaceMs;
    std::printf("\n%zu joins, %d datagrams each, medians:\n", total.size(), datagrams);
    std::printf("  INVITE at the venue        %8.3f ms  program\n", Median(invite));
    std::printf("  first hole punch           %8.3f ms  venue's answer and program\n",
                Median(punch));
    std::printf("  first datagram             %8.3f ms  venue: 150 ms of sound\n",
                Median(datagram));
    std::printf("  pre-roll (to the 4th)      %8.3f ms  venue: 3 x 150 ms\n", Median(preroll));
    std::printf("  4th datagram -> device     %8.3f ms  program\n", Median(first));
    std::printf("  invite -> first sound      %8.3f ms  floor %.0f ms  ratio %.4f\n", Median(total),
                floorMs, Median(total) / floorMs);
    std::printf("  added by the program       %8.3f ms  (the rest is the venue's lateness)\n",
                Median(program));
    std::printf("  per datagram, send -> hand-over (%zu): median %.1f us, p99 %.1f us\n",
                handOver.size(), Median(handOver), Percentile(handOver, 99));
    return 0;
}
