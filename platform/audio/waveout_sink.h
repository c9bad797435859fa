#pragma once
// The test sink behind the wave-output interface (platform/audio/waveout.h, "waveout = test").
//
// It plays nothing audible: every header handed over is recorded with its bytes and the time of the
// program's clock, as is every reset, its play and its close; the latest kKeptEvents events stay.
// It plays the queued headers in order at the format's byte rate, on the program's clock (so a
// test's manual clock drives it too) or, with "waveout.test.clock = manual", only when the test
// calls PlayForTest. A header is DONE when its last byte has been played; the bytes played can be
// appended to a file. It also checks the calls it gets: a Write or a Prepare it refuses is counted.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/audio/waveout.h"

namespace platform {

struct WaveSinkEvent {
    enum Kind { kWrite, kPlayed, kReset, kClose };
    Kind kind;
    std::int64_t timeMs;      // SteadyNowMs when it happened
    std::string bytes;        // kWrite: the block handed over (a kPlayed plays it)
    std::int64_t timeUs = 0;  // SteadyNowUs of a write (for measurements)
};

class WaveSink {
public:
    // The latest events a sink keeps, and the closed sinks the process keeps beside its open
    // ones.
    static constexpr int kKeptEvents = 1024;
    static constexpr int kKeptClosedSinks = 16;

    virtual ~WaveSink() = default;

    virtual WaveFormat Format() const = 0;
    virtual std::vector<WaveSinkEvent> Events() const = 0;
    // The blocks handed over, in order (those of the events kept).
    virtual std::vector<std::string> Written() const = 0;
    virtual int Resets() const = 0;
    // Headers written and neither played nor reset.
    virtual int Queued() const = 0;
    // Calls refused with a result code (a Write of an unprepared header, a Close while playing).
    virtual int Refused() const = 0;
    virtual bool Closed() const = 0;
    // Plays `ms` milliseconds of sound at once (manual clock), finishing each header that ends
    // within them; the rest of a header is played by the next call. Returns the bytes played.
    virtual std::size_t PlayForTest(std::int64_t ms) = 0;
};

// The test sinks opened in this process, oldest first: every open one, and the latest
// kKeptClosedSinks closed ones.
std::vector<std::shared_ptr<WaveSink>> WaveSinksForTest();
void ClearWaveSinksForTest();

}  // namespace platform
