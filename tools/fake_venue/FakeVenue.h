#pragma once
// A venue of our own for tests and benchmarks: the hall's SIP server, its keep-alive server and
// its audio distribution (DIST) host, all on 127.0.0.1 at ports the system picks. It records what
// comes in and answers as told. Written on plain POSIX sockets, so it shares no code with what it
// tests. Bounded: every connection and the whole venue end at its lifetime at the latest, and a
// connection that is never answered is held only until then.
//
// SIP: each connection carries one request head (up to the empty line); it is recorded and answered
// by its method's answer (at once, after a delay, or a byte at a time), then the connection is
// closed. Keep-alive: what a connection sends is recorded as one message; the reply
// (keepAliveReplyBytes bytes, at once or a byte at a time) follows the first bytes, then the
// connection is closed. DIST: every datagram is checked as a hole punch (21 bytes: cia padded with
// zeros to 20, then 0x32); the sender of the first valid one is where audio goes.
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fake_venue {

enum class Answer {
    kOk,            // 200 with Cia and Dis
    kOkWithoutIds,  // 200 without Cia and Dis
    kBusy,          // 486
    kSilent,        // accepted, never answered
    kHalfHead,      // the first lines of a 200 answer, then the close (no empty line)
};

struct Options {
    Answer invite = Answer::kOk;
    Answer bye = Answer::kOk;
    std::string cia = "C0001";
    // Dis is "<disHost> <DIST port>", or "<disHost>" alone without disPort.
    std::string disHost = "127.0.0.1";
    bool disPort = true;
    int keepAliveReplyBytes = 300;
    // The INVITE's answer comes this long after the request.
    int inviteDelayMs = 0;
    // Above 0: every SIP answer, and the keep-alive reply, goes out one byte per this many ms.
    int sipTrickleMs = 0;
    int keepAliveTrickleMs = 0;
    int lifetimeMs = 60000;
    // Time of the records; steady milliseconds when empty.
    std::function<std::int64_t()> clock;
};

struct Record {
    std::string bytes;
    std::int64_t timeMs = 0;
};

// One planned audio datagram: sent `delayMs` after the one before (after the start for the first).
struct Send {
    int number = 0;
    int size = 0;
    int delayMs = 0;
};

class FakeVenue {
public:
    explicit FakeVenue(Options options = {});
    ~FakeVenue();
    FakeVenue(const FakeVenue&) = delete;
    FakeVenue& operator=(const FakeVenue&) = delete;

    // Binds the three ports and starts serving; false when a socket could not be made.
    bool Start();
    // Ends every connection and the sender; idempotent.
    void Stop();

    int SipPort() const { return sipPort_; }
    int KeepAlivePort() const { return keepAlivePort_; }
    int DistPort() const { return distPort_; }

    // Copies of what has come in so far.
    std::vector<Record> SipRequests();
    std::vector<Record> Pings();
    std::vector<Record> Punches();  // valid hole punches
    int InvalidPunches();
    // Send times of the audio datagrams, in plan order (-1: not sent).
    std::vector<std::int64_t> SentTimes();

    // The recorded SIP requests whose method is `method` ("INVITE", "BYE").
    int CountRequests(const std::string& method);

    // Waits (real time, at most ms) until pred holds; pred runs under the venue's lock, so it may
    // call none of the copying getters above: it gets the counts.
    struct Counts {
        int sipRequests, pings, punches, invalidPunches, sent, openConnections, byes;
    };
    bool WaitFor(const std::function<bool(const Counts&)>& pred, int ms);

    // Sends the plan to the sender of the first valid hole punch, once it is known, on a thread
    // of its own; a plan already running is replaced.
    void Play(std::vector<Send> plan);
    // Sends one datagram now from another address of the loopback network (not the DIST host's).
    bool SendFromElsewhere(const std::string& fromIp, const std::string& bytes);

    // The bytes of datagram `number`: its number (4 bytes, little-endian), then bytes from 0x10 to
    // 0x6F, never the 0x80 of 8-bit silence.
    static std::string Payload(int number, int size);
    // count datagrams of `size` bytes numbered from `first`, every paceMs.
    static std::vector<Send> Paced(int first, int count, int size, int paceMs);

private:
    struct Connection;
    void Serve();
    void OnReadable(Connection& c);
    void Answer(Connection& c, bool invite);
    // Sends what is due of the connection's reply; the poll wait until the next byte is due.
    void Flush(Connection& c, std::chrono::steady_clock::time_point now);
    void OnDatagram();
    void Sender(std::vector<Send> plan, std::uint64_t generation);
    std::int64_t Now() const;
    Counts CountsLocked() const;

    const Options options_;
    int sipFd_ = -1, keepAliveFd_ = -1, distFd_ = -1, wakeFd_ = -1;
    int sipPort_ = 0, keepAlivePort_ = 0, distPort_ = 0;
    std::thread server_;
    std::thread sender_;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::uint64_t planGeneration_ = 0;
    std::vector<Record> sip_, pings_, punches_;
    int invalidPunches_ = 0;
    int openConnections_ = 0;
    bool listenerKnown_ = false;
    sockaddr_in listener_{};
    std::vector<std::int64_t> sent_;
};

}  // namespace fake_venue
