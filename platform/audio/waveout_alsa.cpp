// The ALSA backend of the wave output; the only file that includes ALSA's headers.
//
// One thread per device owns the PCM handle: every ALSA call after the set-up is made on it, so one
// handle is never used by two threads. Write only queues the header and wakes that thread; Reset
// and Close are requests the thread carries out. ALSA's own buffer is kept small (about 100 ms in
// 20 ms periods), and a header is DONE only when the frames that ALSA still holds no longer reach
// its end, so DONE means played, not copied. The PCM is non-blocking: the thread waits in poll on
// the PCM's descriptors and on an eventfd that the caller's calls signal.
//
// ALSA's null device (what a machine without a sound card is told to use) has no clock: it takes
// every frame at once and holds none. For it the backend keeps the time of a card itself (Pace),
// so that its headers are DONE at the stream's rate, as on a real device.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/audio/waveout.h"
#include "platform/files/settings.h"
#include "platform/process/fault.h"
#include "platform/thread_annotations.h"

namespace platform {

namespace {

constexpr unsigned kBufferUs = 100000;
constexpr unsigned kPeriodUs = 20000;
constexpr int kRecoveries = 3;  // in one pass; beyond it the PCM counts as broken

// The library prints its errors on stderr by default; the result codes say enough.
void Quiet(const char*, int, const char*, int, const char*, ...) {}

int ResultFromAlsa(int err) {
    switch (-err) {
    case ENOENT:
    case ENODEV:
    case ENXIO: return MMSYSERR_BADDEVICEID;
    case EBUSY: return MMSYSERR_ALLOCATED;
    case ENOMEM: return MMSYSERR_NOMEM;
    case EINVAL: return WAVERR_BADFORMAT;
    default: return MMSYSERR_ERROR;
    }
}

// The time of a device that plays `rate` frames a second from a buffer of `capacity` frames:
// how much of what was given it still holds, and how much more it takes. It runs on the steady
// clock of the machine, not on the program's (which tests may hold still): a card's time is its
// own. A device that has played everything starts again with the next frame given.
class Pace {
public:
    Pace(std::uint32_t rate, std::uint64_t capacity) : rate_(rate), capacity_(capacity) {}

    static std::int64_t NowUs() {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    std::uint64_t Held(std::int64_t nowUs) const {
        const std::uint64_t played = std::uint64_t(nowUs - startUs_) * rate_ / 1000000;
        return played >= given_ ? 0 : given_ - played;
    }
    std::uint64_t Room(std::int64_t nowUs) const {
        const std::uint64_t held = Held(nowUs);
        return held >= capacity_ ? 0 : capacity_ - held;
    }
    void Give(std::uint64_t frames, std::int64_t nowUs) {
        if (Held(nowUs) == 0) {
            startUs_ = nowUs;
            given_ = 0;
        }
        given_ += frames;
    }
    void Reset() { given_ = 0; }

private:
    const std::uint64_t rate_;
    const std::uint64_t capacity_;
    std::int64_t startUs_ = 0;  // when the frames of this run began to play
    std::uint64_t given_ = 0;   // frames given since then
};

class AlsaWaveOut : public WaveOut {
public:
    AlsaWaveOut(const WaveFormat& format, snd_pcm_t* pcm, int wake)
        : WaveOut(format), pcm_(pcm), wake_(wake) {
        if (snd_pcm_type(pcm) == SND_PCM_TYPE_NULL)
            pace_ = std::make_unique<Pace>(
                format.samplesPerSec, std::uint64_t(format.samplesPerSec) * kBufferUs / 1000000);
    }

    ~AlsaWaveOut() override {
        if (thread_.joinable() && !closed_) {
            Reset();
            Close();
        }
        if (!released_) Release();
    }

    bool Start() {
        return StartDeviceThread(thread_, [this] { Run(); });
    }

    int Reset() override {
        MutexLock lock(mutex_);
        if (closed_) return MMSYSERR_INVALHANDLE;
        const std::uint64_t asked = ++resetAsked_;
        Wake();
        // A fault outside the lock may mark the thread lost between a look and the wait: the wait
        // looks again every period.
        while (resetDone_ < asked && !lost_) mutex_.WaitFor(done_, kPeriodUs / 1000);
        // Without the device thread nothing plays any more: every header is given back.
        if (lost_) FinishAll();
        return MMSYSERR_NOERROR;
    }

    int Close() override {
        bool lost;
        {
            MutexLock lock(mutex_);
            if (closed_) return MMSYSERR_INVALHANDLE;
            if (!waiting_.empty() || !given_.empty()) return WAVERR_STILLPLAYING;
            closed_ = true;
            lost = lost_;
            Wake();
        }
        if (thread_.joinable()) {
            // A device thread that a fault took away may run the restart's shutdown that closes
            // us; the PCM it left in the middle of a call is not touched again.
            if (lost)
                thread_.detach();
            else
                thread_.join();
        }
        if (lost) {
            released_ = true;
            ::close(wake_);
            return MMSYSERR_NOERROR;
        }
        return Release() < 0 ? MMSYSERR_ERROR : MMSYSERR_NOERROR;
    }

protected:
    void Queue(WaveHeader& header) override {
        MutexLock lock(mutex_);
        waiting_.push_back(&header);
        Wake();
    }

private:
    struct Given {
        WaveHeader* header;
        std::uint64_t endFrame;  // position of its last frame in the frames given since prepare
    };

    int Release() {
        released_ = true;
        // What is still in ALSA's buffer belongs to no header: everything given has been played.
        snd_pcm_drop(pcm_);
        const int rc = snd_pcm_close(pcm_);
        ::close(wake_);
        return rc;
    }

    void Wake() {
        const std::uint64_t one = 1;
        ssize_t n = ::write(wake_, &one, sizeof one);
        (void)n;  // a full counter still wakes the thread
    }

    // The device thread's fault: marked lost before the lock goes free, so that whoever takes it
    // next (a Close, a Reset) sees the thread gone; then a Reset waiting for it is let go. No lock
    // is taken here: the thread that faulted does not wait on the others.
    static void ThreadLost(void* self) {
        auto* device = static_cast<AlsaWaveOut*>(self);
        device->lost_.store(true);
        UnlockIfHeld(device->mutex_.Native());
        device->done_.notify_all();
    }

    // The device thread. Everything but the wait runs under the lock; the ALSA calls are all
    // non-blocking.
    void Run() {
        ReleasedOnFault lost(&AlsaWaveOut::ThreadLost, this);
        std::vector<pollfd> fds(1 + std::size_t(std::max(0, snd_pcm_poll_descriptors_count(pcm_))));
        MutexLock lock(mutex_);
        for (;;) {
            if (resetDone_ < resetAsked_) {
                DoReset();
                continue;
            }
            if (closed_) break;
            const std::int64_t playedWithinMs = UpdatePlayed();
            const bool full = Give();
            int timeout = -1;
            nfds_t count = 1;
            if (full && pace_) {
                timeout = int(kPeriodUs / 1000);  // the null device's descriptor is always ready
            } else if (full) {
                count = nfds_t(
                    1 + snd_pcm_poll_descriptors(pcm_, fds.data() + 1, unsigned(fds.size() - 1)));
                timeout = int(2 * kPeriodUs / 1000);
            } else if (!given_.empty()) {
                timeout = int(std::max<std::int64_t>(1, playedWithinMs));
            }
            fds[0] = pollfd{wake_, POLLIN, 0};
            WaitUnlocked(fds.data(), count, timeout);
        }
    }

    // The thread's wait: on the PCM and the wake-up, with the lock given up meanwhile.
    void WaitUnlocked(pollfd* fds, nfds_t count, int timeout) REQUIRES(mutex_) {
        mutex_.Unlock();
        if (::poll(fds, count, timeout) > 0 && (fds[0].revents & POLLIN)) {
            std::uint64_t value;
            ssize_t n = ::read(wake_, &value, sizeof value);
            (void)n;
        }
        mutex_.Lock();
    }

    void DoReset() REQUIRES(mutex_) {
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
        FinishAll();
        resetDone_ = resetAsked_;
        done_.notify_all();
    }

    void FinishAll() REQUIRES(mutex_) {
        for (const Given& g : given_) Finish(*g.header);
        given_.clear();
        for (WaveHeader* h : waiting_) Finish(*h);
        waiting_.clear();
        offset_ = 0;
        framesGiven_ = 0;
        if (pace_) pace_->Reset();
    }

    // Marks DONE what has been played; the time in ms until the next given header will have
    // played (at most one period), for the next look.
    std::int64_t UpdatePlayed() REQUIRES(mutex_) {
        if (given_.empty()) return 0;
        snd_pcm_sframes_t delay = 0;
        if (pace_) {
            delay = snd_pcm_sframes_t(pace_->Held(Pace::NowUs()));
        } else if (snd_pcm_state(pcm_) == SND_PCM_STATE_XRUN || snd_pcm_delay(pcm_, &delay) < 0) {
            // Underrun: ALSA's buffer ran empty, so all that was given has been played.
            for (const Given& g : given_) Finish(*g.header);
            given_.clear();
            if (!Recover(-EPIPE)) Drop();
            return 0;
        }
        const std::uint64_t held = delay > 0 ? std::uint64_t(delay) : 0;
        const std::uint64_t played = framesGiven_ > held ? framesGiven_ - held : 0;
        while (!given_.empty() && given_.front().endFrame <= played) {
            Finish(*given_.front().header);
            given_.pop_front();
        }
        if (given_.empty()) return 0;
        const std::uint64_t left = given_.front().endFrame - played;
        const std::int64_t ms = std::int64_t(left * 1000 / Format().samplesPerSec) + 1;
        return std::min<std::int64_t>(ms, kPeriodUs / 1000);
    }

    // Hands the waiting headers to ALSA as far as its buffer takes them; true when it is full.
    bool Give() REQUIRES(mutex_) {
        const std::uint32_t frameBytes = Format().blockAlign;
        int recoveries = 0;
        while (!waiting_.empty()) {
            WaveHeader& head = *waiting_.front();
            const snd_pcm_uframes_t left = (head.bufferLength - offset_) / frameBytes;
            if (left == 0) {
                given_.push_back({&head, framesGiven_});
                waiting_.pop_front();
                offset_ = 0;
                continue;
            }
            snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
            if (pace_ && avail >= 0)
                avail = std::min(avail, snd_pcm_sframes_t(pace_->Room(Pace::NowUs())));
            if (avail < 0) {
                if (++recoveries > kRecoveries || !Recover(int(avail))) return Drop();
                continue;
            }
            if (avail == 0) return true;
            const snd_pcm_uframes_t frames = std::min<snd_pcm_uframes_t>(left, avail);
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, head.data + offset_, frames);
            if (n == -EAGAIN) return true;
            if (n < 0) {
                if (++recoveries > kRecoveries || !Recover(int(n))) return Drop();
                continue;
            }
            offset_ += std::uint32_t(n) * frameBytes;
            framesGiven_ += std::uint64_t(n);
            if (pace_) pace_->Give(std::uint64_t(n), Pace::NowUs());
        }
        return false;
    }

    // An underrun or a suspend is recovered with prepare (or resume); true when the PCM can take
    // frames again.
    bool Recover(int err) REQUIRES(mutex_) {
        if (snd_pcm_recover(pcm_, err, 1) != 0) return false;
        for (const Given& g : given_) Finish(*g.header);
        given_.clear();
        framesGiven_ = 0;
        if (pace_) pace_->Reset();
        return true;
    }

    // A PCM that cannot be recovered: what is queued is dropped as played, so the caller's ring
    // keeps turning instead of filling up for good. The next Write tries the PCM again.
    bool Drop() REQUIRES(mutex_) {
        FinishAll();
        return false;
    }

    snd_pcm_t* const pcm_;
    const int wake_;
    std::unique_ptr<Pace> pace_;  // only for a device without a clock of its own
    std::thread thread_;
    Mutex mutex_;
    std::condition_variable done_;
    std::deque<WaveHeader*> waiting_ GUARDED_BY(mutex_);  // written, not yet all in ALSA's buffer
    std::deque<Given> given_ GUARDED_BY(mutex_);          // all in ALSA's buffer, not yet played
    std::uint32_t offset_ GUARDED_BY(mutex_) = 0;         // bytes of waiting_.front() already given
    std::uint64_t framesGiven_ GUARDED_BY(mutex_) = 0;
    std::uint64_t resetAsked_ GUARDED_BY(mutex_) = 0;
    std::uint64_t resetDone_ GUARDED_BY(mutex_) = 0;
    bool closed_ GUARDED_BY(mutex_) = false;
    bool released_ = false;          // the owner's, after the thread
    std::atomic<bool> lost_{false};  // a fault ended the device thread
};

int OpenPcm(snd_pcm_t** pcm, const std::string& name) {
    const std::string path = SettingText(Setting::kWaveOutAlsaConfig);
    if (path.empty())
        return snd_pcm_open(pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    std::ifstream in(path, std::ios::binary);
    if (!in) return -ENOENT;
    std::stringstream text;
    text << in.rdbuf();
    const std::string conf = text.str();
    snd_config_t* top = nullptr;
    snd_input_t* input = nullptr;
    int err = snd_config_top(&top);
    if (err >= 0) err = snd_input_buffer_open(&input, conf.data(), ssize_t(conf.size()));
    if (err >= 0) err = snd_config_load(top, input);
    if (input != nullptr) snd_input_close(input);
    if (err >= 0)
        err = snd_pcm_open_lconf(pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK, top);
    if (top != nullptr) snd_config_delete(top);
    return err;
}

int SetUp(snd_pcm_t* pcm, const WaveFormat& format) {
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err < 0) return err;
    const snd_pcm_format_t sample =
        format.bitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
    unsigned bufferUs = kBufferUs;
    unsigned periodUs = kPeriodUs;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, sample)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, format.channels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_resample(pcm, hw, 1)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, format.samplesPerSec, 0)) < 0)
        return -EINVAL;
    if ((err = snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferUs, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodUs, nullptr)) < 0 ||
        (err = snd_pcm_hw_params(pcm, hw)) < 0)
        return err;
    snd_pcm_uframes_t period = 0;
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    // Playback starts with the first frame: a short buffer must not wait for more.
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
        (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1)) < 0 ||
        (err = snd_pcm_sw_params_set_avail_min(pcm, sw, period)) < 0 ||
        (err = snd_pcm_sw_params(pcm, sw)) < 0)
        return err;
    return snd_pcm_prepare(pcm);
}

}  // namespace

int OpenAlsaWaveOut(std::unique_ptr<WaveOut>& device, const WaveFormat& format) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { snd_lib_error_set_handler(Quiet); });
    const std::string name = SettingText(Setting::kWaveOutDevice);
    snd_pcm_t* pcm = nullptr;
    int err = OpenPcm(&pcm, name);
    if (err < 0) return ResultFromAlsa(err);
    err = SetUp(pcm, format);
    if (err < 0) {
        snd_pcm_close(pcm);
        return ResultFromAlsa(err);
    }
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        snd_pcm_close(pcm);
        return MMSYSERR_NOMEM;
    }
    auto alsa = std::make_unique<AlsaWaveOut>(format, pcm, wake);
    if (!alsa->Start()) return MMSYSERR_NOMEM;  // its destructor closes the PCM
    device = std::move(alsa);
    return MMSYSERR_NOERROR;
}

}  // namespace platform
