#pragma once
// Wave output: the sound device a stream hands its buffers to.
//
// The caller owns the headers and their blocks. It fills a block, sets the header's flags (which
// clears PREPARED and DONE), prepares the header and writes it. Write never blocks: the device
// queues the header and returns, plays the queued headers in order, each once, and sets DONE on
// a header when its last sample has been played, not merely copied. DONE is written on the
// device's side and read on the caller's, so the flags are atomic.
//
// Reset stops playback at once, marks every queued header DONE and returns only when the device
// touches no block any more: the caller may refill or free them right afterwards. Close fails
// with WAVERR_STILLPLAYING while headers are queued; the object is deleted after Close (deleting
// a device that still plays resets it first). One thread calls a device at a time (the caller
// serialises its calls). Results are 0 or one of the codes below.
//
// The device is chosen by the platform settings (platform/files/settings.h): "waveout" picks
// ALSA playback (the default) or the test sink (platform/audio/waveout_sink.h); "waveout.device"
// and "waveout.alsa.config" name the ALSA device, the "waveout.test.*" keys the sink's clock, its
// file and its failures.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace platform {

// Result codes, numbered as the original platform numbers them.
constexpr int MMSYSERR_NOERROR = 0;
constexpr int MMSYSERR_ERROR = 1;
constexpr int MMSYSERR_BADDEVICEID = 2;
constexpr int MMSYSERR_ALLOCATED = 4;
constexpr int MMSYSERR_INVALHANDLE = 5;
constexpr int MMSYSERR_NODRIVER = 6;
constexpr int MMSYSERR_NOMEM = 7;
constexpr int MMSYSERR_INVALPARAM = 11;
constexpr int WAVERR_BADFORMAT = 32;
constexpr int WAVERR_STILLPLAYING = 33;
constexpr int WAVERR_UNPREPARED = 34;

// Header flags.
constexpr std::uint32_t WHDR_DONE = 0x01;
constexpr std::uint32_t WHDR_PREPARED = 0x02;
constexpr std::uint32_t WHDR_BEGINLOOP = 0x04;
constexpr std::uint32_t WHDR_ENDLOOP = 0x08;
constexpr std::uint32_t WHDR_INQUEUE = 0x10;

constexpr std::uint16_t WAVE_FORMAT_PCM = 1;

// Linear PCM; 8-bit samples are unsigned, 16-bit ones signed little-endian. A device accepts
// a format only when blockAlign = bitsPerSample * channels / 8 (not 0) and
// avgBytesPerSec = blockAlign * samplesPerSec.
struct WaveFormat {
    std::uint16_t formatTag = WAVE_FORMAT_PCM;
    std::uint16_t channels = 1;
    std::uint32_t samplesPerSec = 8000;
    std::uint32_t avgBytesPerSec = 8000;
    std::uint16_t blockAlign = 1;
    std::uint16_t bitsPerSample = 8;
};

// One buffer. The device plays bufferLength bytes of data once (loop flags with loops 1, or
// none); the ALSA device cannot play a last partial frame and leaves it out.
struct WaveHeader {
    char* data = nullptr;
    std::uint32_t bufferLength = 0;
    std::atomic<std::uint32_t> flags{0};
    std::uint32_t loops = 0;
};

class WaveOut {
public:
    virtual ~WaveOut() = default;
    WaveOut(const WaveOut&) = delete;
    WaveOut& operator=(const WaveOut&) = delete;

    // Sets PREPARED; a header still queued gives WAVERR_STILLPLAYING.
    int Prepare(WaveHeader& header);
    // Clears PREPARED; a header still queued gives WAVERR_STILLPLAYING.
    int Unprepare(WaveHeader& header);
    // Queues a prepared header (DONE cleared, INQUEUE set) and returns at once. An unprepared one
    // gives WAVERR_UNPREPARED, one already queued or without data MMSYSERR_INVALPARAM.
    int Write(WaveHeader& header);
    virtual int Reset() = 0;
    virtual int Close() = 0;

    const WaveFormat& Format() const { return format_; }

protected:
    explicit WaveOut(const WaveFormat& format) : format_(format) {}
    // Takes a header Write has checked and marked; never blocks.
    virtual void Queue(WaveHeader& header) = 0;
    // A refused call, with its result code (the test sink counts them).
    virtual void Refuse(int code) { (void)code; }
    // The device's side, after it has dropped the header from its queue and touches its block no
    // more: one atomic step, since the caller may refill the header as soon as it sees DONE.
    static void Finish(WaveHeader& header) {
        std::uint32_t old = header.flags.load();
        while (!header.flags.compare_exchange_weak(old, (old | WHDR_DONE) & ~WHDR_INQUEUE)) {}
    }

private:
    WaveFormat format_;
};

// Opens the device the settings name, for `format`; 0 with `device` set, or a result code with
// `device` empty (WAVERR_BADFORMAT for a format no device accepts).
int WaveOutOpen(std::unique_ptr<WaveOut>& device, const WaveFormat& format);

// The backends (each in its own file), and the start of a device's own thread ("zavo-sound"): it
// runs under the fault translator of the thread that opened the device, else the platform's
// (platform/process/fault.h). False when no thread could be made.
int OpenAlsaWaveOut(std::unique_ptr<WaveOut>& device, const WaveFormat& format);
int OpenWaveSink(std::unique_ptr<WaveOut>& device, const WaveFormat& format);
bool StartDeviceThread(std::thread& thread, std::function<void()> body);

}  // namespace platform
