/*
 * Exercises the wave output layer: a settings file picks the backend (the recording test sink,
 * ALSA, or a name that is refused), opening checks that the PCM format is self-consistent, and
 * each header must be prepared before it is written. The test sink records each write, finished
 * block, reset and close as an event. It plays queued bytes at the format's byte rate, either on a
 * manual clock driven by PlayForTest or on the program clock, and hands a header back by setting
 * WHDR_DONE. Reset returns every queued header as done, and Close is refused while anything is
 * still queued. Each test enters a fresh session and clears the process's sink list first; the
 * real clock is restored afterwards.
 */
#include "platform/audio/waveout.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "../app/ProgramFixture.h"
#include "platform/audio/waveout_sink.h"
#include "platform/system/clock.h"

namespace {

using namespace platform;

WaveFormat Pcm(int bits, int channels, int rate) {
    WaveFormat f;
    f.channels = std::uint16_t(channels);
    f.bitsPerSample = std::uint16_t(bits);
    f.samplesPerSec = std::uint32_t(rate);
    // Integer division: 16 bits in stereo gives 4, but 4 bits in mono gives 0, which the open must
    // refuse.
    f.blockAlign = std::uint16_t(bits * channels / 8);
    // At 44100 samples a second and a block of 4 this is 176400; the open checks this product, as
    // the wrongAverage case shows.
    f.avgBytesPerSec = f.blockAlign * f.samplesPerSec;
    return f;
}

// A header over a block of its own, filled with `fill`.
struct Buffer {
    // The header points into block's own storage; Refill keeps the size, so that pointer stays
    // valid for the Buffer's life.
    explicit Buffer(std::size_t size, char fill = 'a') : block(size, fill) {
        header.data = block.data();
        header.bufferLength = std::uint32_t(size);
    }
    void Refill(char fill) {
        std::fill(block.begin(), block.end(), fill);
        // Assigning the flags clears WHDR_DONE and any queue flag left from an earlier round, so
        // Done() is false again until the device hands the header back.
        header.flags = WHDR_BEGINLOOP | WHDR_ENDLOOP;
        header.loops = 1;
    }
    bool Done() const { return header.flags.load() & WHDR_DONE; }
    std::string block;
    WaveHeader header;
};

class WaveOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.Enter();
        // Without this, sinks from earlier tests would be returned by Sink() and would count
        // towards the number of sinks kept.
        ClearWaveSinksForTest();
    }
    // Tests that switch to the manual program clock would otherwise leave it in place for the next
    // test.
    void TearDown() override { UseRealClockForTest(); }
    void Settings(const std::string& text) {
        testenv::WriteFile(session.PlatformRoot() / "settings", text);
    }
    std::shared_ptr<WaveSink> Sink() {
        auto sinks = WaveSinksForTest();
        // The newest sink is last; the result is nullptr when no open has made one.
        return sinks.empty() ? nullptr : sinks.back();
    }
    int PrepareAndWrite(WaveOut& out, Buffer& b) {
        int rc = out.Prepare(b.header);
        // Write is tried only when Prepare succeeded, so the code of the first failing call is
        // returned.
        return rc != 0 ? rc : out.Write(b.header);
    }
    testenv::Session session;
};

}  // namespace

TEST_F(WaveOutTest, OnlyConsistentPcmFormatsOpen) {
    Settings("waveout = test\nwaveout.test.clock = manual\n");
    // Every other field agrees: 8000 samples of one byte would give 8000, not 4000.
    WaveFormat wrongAverage = Pcm(8, 1, 8000);
    wrongAverage.avgBytesPerSec = 4000;
    WaveFormat notPcm = Pcm(8, 1, 8000);
    // A format tag other than the one Pcm leaves in place is refused.
    notPcm.formatTag = 2;
    const struct {
        WaveFormat format;
        int result;
    } cases[] = {
        {Pcm(8, 1, 8000), MMSYSERR_NOERROR}, {Pcm(16, 2, 44100), MMSYSERR_NOERROR},
        {Pcm(4, 1, 8000), WAVERR_BADFORMAT}, {Pcm(24, 1, 8000), WAVERR_BADFORMAT},
        {Pcm(8, 0, 8000), WAVERR_BADFORMAT}, {Pcm(8, 1, 0), WAVERR_BADFORMAT},
        {wrongAverage, WAVERR_BADFORMAT},    {notPcm, WAVERR_BADFORMAT},
    };
    for (const auto& c : cases) {
        std::unique_ptr<WaveOut> out;
        EXPECT_EQ(WaveOutOpen(out, c.format), c.result)
            << c.format.bitsPerSample << " bits, " << c.format.channels << " channels";
        // A failed open leaves the pointer empty, and a successful one fills it.
        EXPECT_EQ(out != nullptr, c.result == 0);
    }
    Settings("waveout = sdl\n");
    std::unique_ptr<WaveOut> out;
    EXPECT_EQ(WaveOutOpen(out, Pcm(8, 1, 8000)), MMSYSERR_NODRIVER) << "an unknown backend";
}

TEST_F(WaveOutTest, SinkPlaysInOrderAndRefusesWhatTheContractForbids) {
    Settings("waveout = test\nwaveout.test.clock = manual\n");
    std::unique_ptr<WaveOut> out;
    ASSERT_EQ(WaveOutOpen(out, Pcm(8, 1, 8000)), 0);
    auto sink = Sink();
    ASSERT_NE(sink, nullptr);

    Buffer a(1200, 'a'), b(800, 'b');
    // Before Prepare the header is refused. This call, the second Write and the Prepare while
    // queued are the three refusals counted below.
    EXPECT_EQ(out->Write(a.header), WAVERR_UNPREPARED);
    a.Refill('a');
    EXPECT_EQ(PrepareAndWrite(*out, a), 0);
    EXPECT_EQ(out->Write(a.header), MMSYSERR_INVALPARAM) << "already queued";
    EXPECT_EQ(out->Prepare(a.header), WAVERR_STILLPLAYING);
    b.Refill('b');
    EXPECT_EQ(PrepareAndWrite(*out, b), 0);
    EXPECT_EQ(sink->Refused(), 3);
    // Both headers are still queued, so the close is refused and the sink stays open.
    EXPECT_EQ(out->Close(), WAVERR_STILLPLAYING);

    // 8000 bytes a second: 149 ms leave the first block one byte short.
    EXPECT_EQ(sink->PlayForTest(149), 1192u);
    EXPECT_FALSE(a.Done());
    // The next millisecond plays 8 bytes, exactly the rest of a. The header a then loses
    // WHDR_INQUEUE and gains WHDR_DONE, while b has not finished.
    EXPECT_EQ(sink->PlayForTest(1), 8u);
    EXPECT_TRUE(a.Done());
    EXPECT_FALSE(a.header.flags.load() & WHDR_INQUEUE);
    EXPECT_FALSE(b.Done());
    // 1000 ms would allow 8000 bytes, but the device plays only what is queued.
    EXPECT_EQ(sink->PlayForTest(1000), 800u) << "nothing beyond the queue";
    EXPECT_TRUE(b.Done());
    // Written holds each block once, as it was handed over, in queue order.
    EXPECT_EQ(sink->Written(), (std::vector<std::string>{a.block, b.block}));

    a.Refill('c');
    EXPECT_EQ(PrepareAndWrite(*out, a), 0);
    // Reset ends the queued block without playing it, so PlayForTest then finds nothing to play.
    EXPECT_EQ(out->Reset(), 0);
    EXPECT_TRUE(a.Done()) << "a reset returns every queued header as done";
    EXPECT_EQ(sink->Queued(), 0);
    EXPECT_EQ(sink->PlayForTest(1000), 0u);
    EXPECT_EQ(out->Close(), 0);

    std::vector<WaveSinkEvent::Kind> kinds;
    for (const auto& e : sink->Events()) kinds.push_back(e.kind);
    // Refused calls and Prepare leave no event; each write, each finished block, the reset and the
    // close add one event each, in that order.
    EXPECT_EQ(kinds, (std::vector<WaveSinkEvent::Kind>{
                         WaveSinkEvent::kWrite, WaveSinkEvent::kWrite, WaveSinkEvent::kPlayed,
                         WaveSinkEvent::kPlayed, WaveSinkEvent::kWrite, WaveSinkEvent::kReset,
                         WaveSinkEvent::kClose}));
    EXPECT_TRUE(sink->Closed());
}

// A stream that plays for hours, and many streams one after another: the sink keeps the blocks
// handed over once (not again as they are played) and only its latest events, and the process
// keeps its open sinks and only the latest closed ones.
TEST_F(WaveOutTest, SinksKeepWhatTheirReadersNeedWithinABound) {
    Settings("waveout = test\nwaveout.test.clock = manual\n");
    std::unique_ptr<WaveOut> out;
    ASSERT_EQ(WaveOutOpen(out, Pcm(8, 1, 8000)), 0);
    auto sink = Sink();
    ASSERT_NE(sink, nullptr);
    Buffer b(1200);
    // Each round adds a write and a played event, so 3 × kKeptEvents rounds add six times as many
    // events as are kept, and the oldest must be dropped.
    constexpr int kBlocks = 3 * WaveSink::kKeptEvents;
    for (int i = 0; i < kBlocks; ++i) {
        b.Refill(static_cast<char>('a' + i % 26));
        ASSERT_EQ(PrepareAndWrite(*out, b), 0);
        // 1200 bytes at 8000 a second take exactly 150 ms, so each block finishes within its own
        // round.
        ASSERT_EQ(sink->PlayForTest(150), 1200u);
    }
    const auto events = sink->Events();
    EXPECT_EQ(events.size(), static_cast<std::size_t>(WaveSink::kKeptEvents));
    std::size_t held = 0;
    for (const auto& e : events) {
        held += e.bytes.size();
        if (e.kind == WaveSinkEvent::kPlayed) {
            // A played event refers to its block without holding the bytes a second time.
            EXPECT_TRUE(e.bytes.empty());
        }
    }
    // Only write events hold bytes, and they alternate with played ones, so at most half the kept
    // events hold a block of 1200 bytes.
    EXPECT_LE(held, WaveSink::kKeptEvents / 2 * 1200u);
    const auto written = sink->Written();
    ASSERT_FALSE(written.empty());
    // The last of the kBlocks rounds was filled with 'a' + (kBlocks − 1) % 26.
    EXPECT_EQ(written.back(), std::string(1200, static_cast<char>('a' + (kBlocks - 1) % 26)))
        << "the latest are kept";
    EXPECT_EQ(out->Close(), 0);
    out.reset();

    // The WaveOut of each iteration is destroyed at its end, so 3 × kKeptClosedSinks closed sinks
    // pile up beyond the limit, together with the first one.
    for (int i = 0; i < 3 * WaveSink::kKeptClosedSinks; ++i) {
        std::unique_ptr<WaveOut> another;
        ASSERT_EQ(WaveOutOpen(another, Pcm(8, 1, 8000)), 0);
    }
    std::unique_ptr<WaveOut> open;
    ASSERT_EQ(WaveOutOpen(open, Pcm(8, 1, 8000)), 0);
    const auto sinks = WaveSinksForTest();
    // Closed sinks are trimmed to the latest kKeptClosedSinks, and the open one is kept on top of
    // them.
    EXPECT_EQ(sinks.size(), static_cast<std::size_t>(WaveSink::kKeptClosedSinks) + 1);
    EXPECT_FALSE(sinks.back()->Closed()) << "the open one is kept";
}

TEST_F(WaveOutTest, SinkOnTheProgramClockPlaysAtTheByteRateAndAppendsToItsFile) {
    const auto file = session.Root() / "played.raw";
    Settings("waveout = test\nwaveout.test.file = " + file.string() + "\n");
    // The program clock starts at 10000 ms, and the sink's event times are read from it.
    UseManualClockForTest(10000, 0);
    std::unique_ptr<WaveOut> out;
    ASSERT_EQ(WaveOutOpen(out, Pcm(16, 1, 8000)), 0);  // 16000 bytes a second
    auto sink = Sink();
    // At 16000 bytes a second, a lasts 100 ms and b lasts 200 ms.
    Buffer a(1600, 'a'), b(3200, 'b');
    a.Refill('a');
    b.Refill('b');
    ASSERT_EQ(PrepareAndWrite(*out, a), 0);
    ASSERT_EQ(PrepareAndWrite(*out, b), 0);
    AdvanceClockForTest(100);
    // On the program clock the sink plays by itself as the clock moves, so the test waits up to 10
    // s for the header instead of calling PlayForTest.
    ASSERT_TRUE(testenv::WaitUntil([&] { return a.Done(); }, 10000));
    AdvanceClockForTest(200);
    ASSERT_TRUE(testenv::WaitUntil([&] { return b.Done(); }, 10000));

    std::vector<std::int64_t> played;
    for (const auto& e : sink->Events())
        if (e.kind == WaveSinkEvent::kPlayed) played.push_back(e.timeMs);
    // b starts the moment a ends, so it ends at 10100 + 200 = 10300.
    EXPECT_EQ(played, (std::vector<std::int64_t>{10100, 10300})) << "back to back";
    EXPECT_EQ(out->Close(), 0);
    // Every played byte is appended to the file in play order.
    EXPECT_EQ(testenv::ReadFile(file), a.block + b.block);
}

TEST_F(WaveOutTest, SinkFailureModes) {
    Settings("waveout = test\nwaveout.test.open = 4\n");
    std::unique_ptr<WaveOut> out;
    // This open setting makes the open fail with MMSYSERR_ALLOCATED and leaves no WaveOut.
    EXPECT_EQ(WaveOutOpen(out, Pcm(8, 1, 8000)), MMSYSERR_ALLOCATED);
    EXPECT_EQ(out, nullptr);

    Settings("waveout = test\nwaveout.test.stall = yes\n");
    ASSERT_EQ(WaveOutOpen(out, Pcm(8, 1, 8000)), 0);
    Buffer a(8, 'a');
    a.Refill('a');
    ASSERT_EQ(PrepareAndWrite(*out, a), 0);
    UseManualClockForTest(0, 0);
    // A stalled sink plays nothing, whether the program clock or the test's own clock is moved.
    AdvanceClockForTest(60000);
    EXPECT_EQ(Sink()->PlayForTest(60000), 0u);
    EXPECT_FALSE(a.Done()) << "a stalled device plays nothing";
    EXPECT_EQ(out->Close(), WAVERR_STILLPLAYING);
    // Reset is the way out of a stall: it returns the header as done, and the close then succeeds.
    EXPECT_EQ(out->Reset(), 0);
    EXPECT_TRUE(a.Done());
    EXPECT_EQ(out->Close(), 0);
}

// The real ALSA backend without a sound card: the file plugin over the null device, from a
// configuration of the test's own (no system or home configuration is read).
TEST_F(WaveOutTest, AlsaHandsEveryFrameToTheDevice) {
    for (int bits : {8, 16}) {
        const auto file = session.Root() / ("alsa-" + std::to_string(bits) + ".raw");
        const auto conf = session.Root() / "asound.conf";
        // The configuration defines a file plugin over ALSA's null device, so every frame the
        // backend writes lands in the file in raw form.
        testenv::WriteFile(conf,
                           "pcm.zavo_capture {\n  type file\n  slave.pcm { type null }\n"
                           "  file \"" +
                               file.string() + "\"\n  format raw\n}\n");
        Settings("waveout = alsa\nwaveout.device = zavo_capture\nwaveout.alsa.config = " +
                 conf.string() + "\n");
        std::unique_ptr<WaveOut> out;
        // The same 1200-byte buffers hold 1200 frames at 8 bits and 600 frames at 16 bits.
        ASSERT_EQ(WaveOutOpen(out, Pcm(bits, 1, 8000)), 0) << bits;

        std::array<Buffer, 4> ring{Buffer(1200), Buffer(1200), Buffer(1200), Buffer(1200)};
        std::string expected;
        for (int turn = 0; turn < 3; ++turn) {
            for (std::size_t i = 0; i < ring.size(); ++i) {
                // The letters A to L across three turns of four buffers make each block distinct
                // in the file.
                ring[i].Refill(char('A' + turn * 4 + int(i)));
                ASSERT_EQ(PrepareAndWrite(*out, ring[i]), 0);
                // expected grows in write order, which is the order the file must show.
                expected += ring[i].block;
            }
            // The null device plays at once: every header comes back done.
            ASSERT_TRUE(testenv::WaitUntil(
                [&] {
                    // A buffer is refilled only after all four have come back, so no header is
                    // prepared while it is still queued.
                    for (auto& b : ring)
                        if (!b.Done()) return false;
                    return true;
                },
                10000))
                << bits << " bits, turn " << turn;
        }
        EXPECT_EQ(out->Reset(), 0);
        EXPECT_EQ(out->Close(), 0);
        // The file is compared only after the WaveOut is gone.
        out.reset();
        EXPECT_EQ(testenv::ReadFile(file), expected) << bits << " bits";
    }
}

// ALSA's null device, which a machine without a sound card is told to use, takes every frame at
// once: the backend plays it at the stream's rate, as a card would, so the stream's ring keeps
// its buffers outstanding instead of running dry after each datagram. Time only delays DONE on a
// loaded machine, so the lower bounds hold there too.
TEST_F(WaveOutTest, AlsaNullDevicePlaysAtTheStreamsRate) {
    Settings("waveout = alsa\nwaveout.device = null\n");
    std::unique_ptr<WaveOut> out;
    ASSERT_EQ(WaveOutOpen(out, Pcm(8, 1, 8000)), 0);
    // 8000 one-byte frames a second make each 1200-byte buffer last 150 ms.
    std::array<Buffer, 3> ring{Buffer(1200), Buffer(1200), Buffer(1200)};  // 150 ms each
    const std::int64_t start = SteadyNowMs();
    for (Buffer& b : ring) ASSERT_EQ(PrepareAndWrite(*out, b), 0);
    std::array<std::int64_t, 3> doneAt{};
    ASSERT_TRUE(testenv::WaitUntil(
        [&] {
            for (std::size_t i = 0; i < ring.size(); ++i)
                if (doneAt[i] == 0 && ring[i].Done()) doneAt[i] = SteadyNowMs() - start;
            return ring.back().Done();
        },
        10000));
    // Buffer i cannot finish before 150 × (i + 1) ms, allowing 2 ms of slack: at least 148, 298
    // and 448 ms.
    for (std::size_t i = 0; i < ring.size(); ++i)
        EXPECT_GE(doneAt[i], std::int64_t(150 * (i + 1)) - 2) << "buffer " << i;

    // After a gap the device starts again from the next frame; a reset ends what is queued at
    // once.
    ring[0].Refill('b');
    ring[1].Refill('c');
    const std::int64_t again = SteadyNowMs();
    ASSERT_EQ(PrepareAndWrite(*out, ring[0]), 0);
    ASSERT_EQ(PrepareAndWrite(*out, ring[1]), 0);
    ASSERT_TRUE(testenv::WaitUntil([&] { return ring[0].Done(); }, 10000));
    // The first buffer after the gap still takes its 150 ms, less the same 2 ms of slack.
    EXPECT_GE(SteadyNowMs() - again, 148);
    EXPECT_EQ(out->Reset(), 0);
    // The second buffer comes back as done from the reset without playing its 150 ms.
    EXPECT_TRUE(ring[1].Done());
    EXPECT_EQ(out->Close(), 0);
}

TEST_F(WaveOutTest, AlsaDeviceThatIsNotConfiguredFailsTheOpen) {
    const auto conf = session.Root() / "asound.conf";
    testenv::WriteFile(conf, "pcm.other { type null }\n");
    // There is no backend line, so the default backend must read this configuration and refuse the
    // device it does not define.
    Settings("waveout.device = zavo_missing\nwaveout.alsa.config = " + conf.string() + "\n");
    std::unique_ptr<WaveOut> out;
    // Any nonzero code will do, but the open must leave no WaveOut.
    EXPECT_NE(WaveOutOpen(out, Pcm(8, 1, 8000)), 0);
    EXPECT_EQ(out, nullptr);
}
