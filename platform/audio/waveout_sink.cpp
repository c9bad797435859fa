#include "platform/audio/waveout_sink.h"

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>

#include "platform/files/settings.h"
#include "platform/process/fault.h"
#include "platform/system/clock.h"
#include "platform/thread_annotations.h"

namespace platform {

namespace {

class SinkState : public WaveSink {
public:
    SinkState(const WaveFormat& format, bool manual, bool stall, const std::string& file,
              void (*finish)(WaveHeader&))
        : format_(format), manual_(manual), stall_(stall), finish_(finish) {
        if (!file.empty()) file_.open(file, std::ios::binary | std::ios::app);
    }

    WaveFormat Format() const override { return format_; }

    std::vector<WaveSinkEvent> Events() const override {
        TimedLock lock(cond_);
        return {events_.begin(), events_.end()};
    }

    std::vector<std::string> Written() const override {
        TimedLock lock(cond_);
        std::vector<std::string> blocks;
        for (const auto& e : events_)
            if (e.kind == WaveSinkEvent::kWrite) blocks.push_back(e.bytes);
        return blocks;
    }

    int Resets() const override {
        TimedLock lock(cond_);
        return resets_;
    }

    int Queued() const override {
        TimedLock lock(cond_);
        return int(queue_.size());
    }

    int Refused() const override {
        TimedLock lock(cond_);
        return refused_;
    }

    bool Closed() const override {
        TimedLock lock(cond_);
        return closed_;
    }

    std::size_t PlayForTest(std::int64_t ms) override {
        TimedLock lock(cond_);
        if (!manual_ || stall_ || ms <= 0) return 0;
        carry_ += std::uint64_t(ms) * format_.avgBytesPerSec;
        std::uint64_t budget = carry_ / 1000;
        carry_ %= 1000;
        std::size_t played = 0;
        while (budget > 0 && !queue_.empty()) {
            WaveHeader& head = *queue_.front();
            std::uint64_t take = std::min<std::uint64_t>(budget, head.bufferLength - headPlayed_);
            headPlayed_ += std::uint32_t(take);
            budget -= take;
            played += std::size_t(take);
            if (headPlayed_ >= head.bufferLength) FinishHead(SteadyNowMs());
        }
        return played;
    }

    // The device's calls.
    void Queue(WaveHeader& header) {
        const std::int64_t us = SteadyNowUs();
        TimedLock lock(cond_);
        if (queue_.empty()) headStartMs_ = SteadyNowMs();
        queue_.push_back(&header);
        Record({WaveSinkEvent::kWrite, SteadyNowMs(), std::string(header.data, header.bufferLength),
                us});
        cond_.NotifyAll();
    }

    void Reset() {
        TimedLock lock(cond_);
        for (WaveHeader* h : queue_) finish_(*h);
        queue_.clear();
        headPlayed_ = 0;
        ++resets_;
        ++generation_;
        Record({WaveSinkEvent::kReset, SteadyNowMs(), {}});
        cond_.NotifyAll();
    }

    bool Close() {
        {
            TimedLock lock(cond_);
            if (!queue_.empty()) {
                ++refused_;
                return false;
            }
            closed_ = true;
            Record({WaveSinkEvent::kClose, SteadyNowMs(), {}});
            cond_.NotifyAll();
        }
        if (player_.joinable()) {
            // A player that a fault took away may run the restart's shutdown that closes us.
            if (playerLost_)
                player_.detach();
            else
                player_.join();
        }
        file_.close();
        return true;
    }

    void Refuse() {
        TimedLock lock(cond_);
        ++refused_;
    }

    bool Start() {
        if (manual_) return true;
        return StartDeviceThread(player_, [this] { Play(); });
    }

private:
    // Plays the queue by the program's clock: each header ends when its bytes have taken their
    // time at the byte rate, counted from the end of the one before (or from its write when the
    // queue had run dry). It holds the lock but while it waits: a fault gives it back.
    void Play() {
        platform::ReleasedOnFault lost(&SinkState::PlayerLost, this);
        TimedLock lock(cond_);
        while (!closed_) {
            if (stall_ || queue_.empty()) {
                auto ready = [&]() REQUIRES(cond_) {
                    return closed_ || (!stall_ && !queue_.empty());
                };
                cond_.Wait(ready);
                continue;
            }
            const WaveHeader& head = *queue_.front();
            const std::int64_t due =
                headStartMs_ + std::int64_t((std::uint64_t(head.bufferLength) * 1000 +
                                             format_.avgBytesPerSec - 1) /
                                            format_.avgBytesPerSec);
            const std::uint64_t generation = generation_;
            auto cut = [&]() REQUIRES(cond_) { return closed_ || generation_ != generation; };
            if (cond_.WaitUntil(due, cut)) continue;
            FinishHead(due);
            headStartMs_ = due;
        }
    }

    // The player's fault: nothing plays from now on, and the lock goes free. Marked lost first,
    // so that a Close that takes the lock next does not wait for the player.
    static void PlayerLost(void* self) {
        auto* state = static_cast<SinkState*>(self);
        state->playerLost_.store(true);
        UnlockIfHeld(state->cond_.Mutex());
    }

    void FinishHead(std::int64_t timeMs) REQUIRES(cond_) {
        WaveHeader* head = queue_.front();
        queue_.pop_front();
        headPlayed_ = 0;
        if (file_.is_open()) {
            file_.write(head->data, std::streamsize(head->bufferLength));
            file_.flush();
        }
        // The bytes played are those written: the write's event holds them, the file gets them.
        Record({WaveSinkEvent::kPlayed, timeMs, {}});
        finish_(*head);
    }

    // A stream may play for hours: only the latest events stay.
    void Record(WaveSinkEvent event) REQUIRES(cond_) {
        events_.push_back(std::move(event));
        if (events_.size() > std::size_t(kKeptEvents)) events_.pop_front();
    }

    const WaveFormat format_;
    const bool manual_;
    const bool stall_;
    void (*const finish_)(WaveHeader&);
    mutable TimedCondition cond_;
    std::deque<WaveHeader*> queue_ GUARDED_BY(cond_);
    std::uint32_t headPlayed_ GUARDED_BY(cond_) = 0;
    std::int64_t headStartMs_ GUARDED_BY(cond_) = 0;
    std::uint64_t carry_ GUARDED_BY(cond_) = 0;
    std::uint64_t generation_ GUARDED_BY(cond_) = 0;
    std::deque<WaveSinkEvent> events_ GUARDED_BY(cond_);
    int resets_ GUARDED_BY(cond_) = 0;
    int refused_ GUARDED_BY(cond_) = 0;
    bool closed_ GUARDED_BY(cond_) = false;
    std::atomic<bool> playerLost_{false};
    std::ofstream file_;  // written as a header finishes, under the lock; closed once nothing plays
    std::thread player_;
};

class SinkDevice : public WaveOut {
public:
    SinkDevice(const WaveFormat& format, std::shared_ptr<SinkState> state)
        : WaveOut(format), state_(std::move(state)) {}
    ~SinkDevice() override {
        if (!state_->Closed()) {
            state_->Reset();
            state_->Close();
        }
    }

    int Reset() override {
        state_->Reset();
        return MMSYSERR_NOERROR;
    }
    int Close() override {
        if (state_->Closed()) return MMSYSERR_INVALHANDLE;
        return state_->Close() ? MMSYSERR_NOERROR : WAVERR_STILLPLAYING;
    }

protected:
    void Queue(WaveHeader& header) override { state_->Queue(header); }
    void Refuse(int) override { state_->Refuse(); }

public:
    static void FinishHeader(WaveHeader& header) { Finish(header); }

private:
    std::shared_ptr<SinkState> state_;
};

// The sinks this process opened, for the tests to look at.
struct OpenedSinks {
    Mutex lock;
    std::vector<std::shared_ptr<WaveSink>> sinks GUARDED_BY(lock);
};
OpenedSinks& Opened() {
    static auto* opened = new OpenedSinks;  // threads may outlive main
    return *opened;
}

}  // namespace

int OpenWaveSink(std::unique_ptr<WaveOut>& device, const WaveFormat& format) {
    const int code = SettingNumber(Setting::kWaveOutTestOpen).value();
    if (code != 0) return code;
    auto state = std::make_shared<SinkState>(
        format, SettingText(Setting::kWaveOutTestClock) == "manual",
        SettingSwitch(Setting::kWaveOutTestStall).value(), SettingText(Setting::kWaveOutTestFile),
        &SinkDevice::FinishHeader);
    if (!state->Start()) return MMSYSERR_NOMEM;
    device = std::make_unique<SinkDevice>(format, state);
    OpenedSinks& opened = Opened();
    MutexLock lock(opened.lock);
    auto& sinks = opened.sinks;
    // A program that runs with the sink opens one per stream: beside the open ones, only the
    // latest closed ones stay.
    int closed = 0;
    for (auto it = sinks.rbegin(); it != sinks.rend(); ++it)
        if ((*it)->Closed() && ++closed > WaveSink::kKeptClosedSinks) it->reset();
    std::erase(sinks, nullptr);
    sinks.push_back(state);
    return MMSYSERR_NOERROR;
}

std::vector<std::shared_ptr<WaveSink>> WaveSinksForTest() {
    OpenedSinks& opened = Opened();
    MutexLock lock(opened.lock);
    return opened.sinks;
}

void ClearWaveSinksForTest() {
    OpenedSinks& opened = Opened();
    MutexLock lock(opened.lock);
    opened.sinks.clear();
}

}  // namespace platform
