/*
 * Checks a header's flags or a format before handing work to a backend. Prepare, Unprepare and
 * Write refuse a header in the wrong state through Refuse, and Write marks it queued before the
 * backend's Queue. WaveOutOpen rejects a format Accepted refuses, then opens the backend the
 * "waveout" setting names.
 */
#include "platform/audio/waveout.h"

#include <system_error>

#include "platform/files/settings.h"
#include "platform/process/fault.h"

namespace platform {

namespace {

bool Accepted(const WaveFormat& f) {
    if (f.formatTag != WAVE_FORMAT_PCM || f.channels == 0 || f.samplesPerSec == 0) return false;
    if (f.bitsPerSample != 8 && f.bitsPerSample != 16) return false;
    // For example, 16-bit stereo at 44100 gives align 4, so blockAlign must be 4 and
    // avgBytesPerSec 176400.
    const std::uint32_t align = std::uint32_t(f.bitsPerSample) * f.channels / 8;
    if (align == 0 || f.blockAlign != align) return false;
    // Widened to 64 bits so that align times the rate cannot wrap around.
    return std::uint64_t(f.avgBytesPerSec) == std::uint64_t(align) * f.samplesPerSec;
}

}  // namespace

int WaveOut::Prepare(WaveHeader& header) {
    if (header.flags.load() & WHDR_INQUEUE) {
        Refuse(WAVERR_STILLPLAYING);
        return WAVERR_STILLPLAYING;
    }
    header.flags.fetch_or(WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

int WaveOut::Unprepare(WaveHeader& header) {
    if (header.flags.load() & WHDR_INQUEUE) {
        Refuse(WAVERR_STILLPLAYING);
        return WAVERR_STILLPLAYING;
    }
    header.flags.fetch_and(~WHDR_PREPARED);
    return MMSYSERR_NOERROR;
}

int WaveOut::Write(WaveHeader& header) {
    const std::uint32_t flags = header.flags.load();
    const int refused = !(flags & WHDR_PREPARED)                           ? WAVERR_UNPREPARED
                        : (flags & WHDR_INQUEUE) || header.data == nullptr ? MMSYSERR_INVALPARAM
                                                                           : MMSYSERR_NOERROR;
    if (refused != MMSYSERR_NOERROR) {
        Refuse(refused);
        return refused;
    }
    // Stored before Queue: once queued, the device thread may set DONE at any moment, and a later
    // store would wipe it.
    header.flags.store((flags & ~WHDR_DONE) | WHDR_INQUEUE);
    Queue(header);
    return MMSYSERR_NOERROR;
}

bool StartDeviceThread(std::thread& thread, std::function<void()> body) {
    try {
        thread = StartPlatformThread("zavo-sound", std::move(body));
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

int WaveOutOpen(std::unique_ptr<WaveOut>& device, const WaveFormat& format) {
    // Cleared first, so that every failure below leaves `device` empty.
    device.reset();
    if (!Accepted(format)) return WAVERR_BADFORMAT;
    const std::string backend = SettingText(Setting::kWaveOut);
    if (backend == "test") return OpenWaveSink(device, format);
    if (backend == "alsa") return OpenAlsaWaveOut(device, format);
    return MMSYSERR_NODRIVER;
}

}  // namespace platform
