// The fake venue as a program, for runs by hand against the real program: it prints the server
// configuration lines of a hall named by the first argument, answers the joins, and sends audio
// at the real pace to the first stream that punches its hole, until its lifetime ends; then a
// summary on its standard error.
//
//   fake_venue [hall [seconds [datagrams]]]     (defaults: A, 60, 400)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/fake_venue/FakeVenue.h"

namespace {

const char kUsage[] =
    "usage: fake_venue [HALL [SECONDS [DATAGRAMS]]]\n"
    "\n"
    "A fake venue on 127.0.0.1 for a run of the program by hand. It prints the server\n"
    "configuration lines of the hall HALL (default A): put them into the server.conf that the\n"
    "program fetches. It answers the program's INVITE, BYE and keep-alives, and sends\n"
    "DATAGRAMS (default 400) datagrams of 8 kHz 8-bit mono audio, 150 ms each, to the first\n"
    "stream that punches its hole. It ends after SECONDS (default 60) and prints what it saw\n"
    "on its standard error; Ctrl-C ends it sooner.\n";

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (argv[i][0] == '-') {
            std::fprintf(stderr, "fake_venue: unknown option %s\n\n%s", argv[i], kUsage);
            return 2;
        }
    }
    const std::string hall = argc > 1 ? argv[1] : "A";
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    const int datagrams = argc > 3 ? std::atoi(argv[3]) : 400;
    fake_venue::Options options;
    options.lifetimeMs = (seconds > 0 ? seconds : 60) * 1000;
    fake_venue::FakeVenue venue(options);
    if (!venue.Start()) {
        std::fprintf(stderr, "fake_venue: cannot bind its ports on 127.0.0.1\n");
        return 1;
    }
    std::printf("%s.sip.hostname: 127.0.0.1\n%s.sip.port: %d\n", hall.c_str(), hall.c_str(),
                venue.SipPort());
    std::printf("%s.keepalive.hostname: 127.0.0.1\n%s.keepalive.port: %d\n", hall.c_str(),
                hall.c_str(), venue.KeepAlivePort());
    std::printf("%s.keepalive.interval: 10\n%s.holepunch.port: %d\n%s.holepunch.interval: 5\n",
                hall.c_str(), hall.c_str(), venue.DistPort(), hall.c_str());
    std::fflush(stdout);
    // 150 ms of 8 kHz 8-bit mono per datagram.
    venue.Play(fake_venue::FakeVenue::Paced(1, datagrams > 0 ? datagrams : 400, 1200, 150));
    venue.WaitFor([](const fake_venue::FakeVenue::Counts&) { return false; }, options.lifetimeMs);
    // On the error output: the standard output is the served server.conf.
    std::fprintf(stderr, "requests %zu, pings %zu, hole punches %zu\n", venue.SipRequests().size(),
                 venue.Pings().size(), venue.Punches().size());
    return 0;
}
