// The stream's audio: the wave-output device and its ring of buffers, the receive thread, the
// mutes and the teardown.
#include <algorithm>
#include <cstring>

#include "bridge/SipClient.h"
#include "core/Config.h"
#include "core/Logger.h"
#include "net/Socket.h"

namespace {

constexpr const char* kFile = "SipClient";
constexpr std::uint32_t kFilled = platform::WHDR_BEGINLOOP | platform::WHDR_ENDLOOP;  // 12
constexpr int kReadPauseMs = 100;             // after a failed read, so a closed socket never spins
constexpr std::int64_t kForeignLogMs = 1000;  // at most one line a second for foreign datagrams

}  // namespace

void SipClient::ReadSoundSettings() {
    using S = SipClientSettings;
    format.formatTag = std::uint16_t(Config::Read(S::waveFormat));
    format.channels = std::uint16_t(Config::Read(S::channels));
    format.samplesPerSec = std::uint32_t(Config::Read(S::frequency));
    format.bitsPerSample = std::uint16_t(Config::Read(S::bits));
    // A block alignment of 0 (bits below 8) makes the device refuse the format.
    format.blockAlign = std::uint16_t(format.bitsPerSample * format.channels / 8);
    format.avgBytesPerSec = format.blockAlign * format.samplesPerSec;
    bufferSize = Config::Read(S::bufferSize);
    bufferCount = Config::Read(S::bufferCount);
}

void SipClient::OpenDevice(const char* tag, bool quiet) {
    const int rc = platform::WaveOutOpen(waveOut, format);
    if (rc != platform::MMSYSERR_NOERROR) {
        if (!quiet)
            ZAVO_LOG(LOG_ERROR, tag,
                     "オーディオデバイスのオープン(waveOutOpen)に失敗しました。(エラーコード:{%d})",
                     rc);
        return;
    }
    blocks = std::make_unique<char[]>(std::size_t(bufferCount) * std::size_t(bufferSize));
    buffers = std::vector<platform::WaveHeader>(std::size_t(bufferCount));
    for (int i = 0; i < bufferCount; ++i) {
        platform::WaveHeader& h = buffers[std::size_t(i)];
        h.data = blocks.get() + std::size_t(i) * std::size_t(bufferSize);
        h.bufferLength = std::uint32_t(bufferSize);
        h.flags = kFilled;
        h.loops = 1;
    }
    played = 0;
    written = 0;
}

void SipClient::ResetOutput() {
    MutexLock lock(soundLock);
    if (waveOut) waveOut->Reset();
}

void SipClient::CloseDevice() {
    if (!waveOut) return;
    ResetOutput();
    buffers.clear();
    blocks.reset();
    const int rc = waveOut->Close();
    if (rc != platform::MMSYSERR_NOERROR)
        ZAVO_LOG(LOG_ERROR, "SipClient::~SipClient",
                 "オーディオデバイスのクローズ(waveOutClose)に失敗しました。(エラーコード:{%d})",
                 rc);
    waveOut.reset();
}

void SipClient::DataReceiveThread() {
    const char* tag = "SipClient::DataReceiveThread";
    std::vector<char> buffer(static_cast<std::size_t>(bufferSize));
    ZAVO_LOG(LOG_INFO, tag, "音声データ受信({%d}):データ受信を開始します。", localPort);
    distKnown = Socket::Lookup(distHost.c_str(), distAddress, &streamCut,
                               platform::SteadyNowMs() + limits.exchangeMs) == 0;
    foreignDropped = 0;
    foreignLogMs = platform::SteadyNowMs() - kForeignLogMs;
    while (receiveThread.Running()) {
        const int n = dataSocket.Read(buffer.data(), bufferSize);
        if (n == 0) continue;
        if (n < 0) {
            // A datagram larger than a buffer is dropped by itself; any other failure (the
            // socket closed) pauses before the next read.
            if (dataSocket.GetError() != platform::WSAEMSGSIZE)
                receiveThread.Signal().WaitFor(kReadPauseMs);
            continue;
        }
        if (!FromDistributionHost()) {
            DropForeign();
            continue;
        }
        MutexLock lock(soundLock);
        PlayDatagram(buffer.data(), n);
    }
    ZAVO_LOG(LOG_INFO, tag, "音声データ受信({%d}):データ受信を終了します。", localPort);
}

// Anyone who can reach the port could otherwise play sound into the user's live audio: only the
// DIST server's address, and its port when the answer named one, is heard.
bool SipClient::FromDistributionHost() {
    const sockaddr_in& from = dataSocket.GetAddress();
    return distKnown && from.sin_addr.s_addr == distAddress.sin_addr.s_addr &&
           (distPort == 0 || ntohs(from.sin_port) == distPort);
}

void SipClient::DropForeign() {
    ++foreignDropped;
    const std::int64_t now = platform::SteadyNowMs();
    if (now - foreignLogMs < kForeignLogMs) return;
    const sockaddr_in& from = dataSocket.GetAddress();
    ZAVO_LOG(LOG_DEBUG, "SipClient::DataReceiveThread",
             "音声データ受信({%d}): 配信サーバー以外({%s}:{%d})からの"
             "受信データを破棄します。(破棄数:{%d})",
             localPort, platform::DottedAddress(from), int(ntohs(from.sin_port)), foreignDropped);
    foreignDropped = 0;
    foreignLogMs = now;
}

void SipClient::PlayDatagramForTest(const char* data, int length) {
    MutexLock lock(soundLock);
    PlayDatagram(data, length);
}

std::pair<int, int> SipClient::RingCountsForTest() {
    MutexLock lock(soundLock);
    return {played, written};
}

// One datagram, under soundLock. The log lines get copies of the counts: the log macro reads its
// arguments inside a lambda, where the lock check does not see soundLock held.
void SipClient::PlayDatagram(const char* data, int n) {
    const char* tag = "SipClient::DataReceiveThread";
    if (!waveOut || muted || mutedAll) {
        ZAVO_LOG(LOG_TRACE, tag, "音声データ受信({%d}): 受信データ長={%d}", localPort, n);
        return;
    }
    while (played < written &&
           (buffers[std::size_t(played % bufferCount)].flags.load() & platform::WHDR_DONE))
        ++played;
    // Both counts move down by whole rings: the same buffers, and no overflow after days of sound.
    if (played >= bufferCount) {
        const int rings = played - played % bufferCount;
        played -= rings;
        written -= rings;
    }
    if (played == written) {
        played = 0;
        written = 0;
        prebufferLeft = bufferCount / 2;
        ZAVO_LOG(LOG_TRACE, tag, "音声データ受信({%d}): バッファリング開始", localPort);
    }
    if (prebufferLeft > 0) {
        Fill(written, data, n);
        ++written;
        --prebufferLeft;
        if (prebufferLeft <= 0) {
            ZAVO_LOG(LOG_TRACE, tag, "音声データ受信({%d}): バッファリング完了", localPort);
            for (int i = written - bufferCount / 2; i < written; ++i) {
                Hand(i);
                const int p = played;
                ZAVO_LOG(LOG_TRACE, tag, "音声データ受信({%d}): 再生済/バッファ済={%d}/{%d}",
                         localPort, p, i);
            }
        } else {
            const int p = played, w = written;
            ZAVO_LOG(LOG_TRACE, tag,
                     "音声データ受信({%d}): 受信データ長={%d} 再生済/バッファ済={%d}/{%d}",
                     localPort, n, p, w);
        }
        return;
    }
    if (written < played + bufferCount) {
        Fill(written, data, n);
        ++written;
        Hand(written - 1);
        const int p = played, w = written;
        ZAVO_LOG(LOG_TRACE, tag,
                 "音声データ受信({%d}): 受信データ長={%d} 再生済/バッファ済={%d}/{%d}", localPort,
                 n, p, w);
        return;
    }
    ZAVO_LOG(LOG_DEBUG, tag,
             "音声データ受信({%d}): 受信データ長={%d} バッファが一杯のため破棄します。", localPort,
             n);
}

// The rest of a short datagram is the format's silence: 0x80 for unsigned 8-bit samples (0x00
// would be full scale, a click), 0x00 for 16-bit ones.
void SipClient::Fill(int ring, const char* data, int n) {
    platform::WaveHeader& h = buffers[std::size_t(ring % bufferCount)];
    std::memset(h.data, format.bitsPerSample == 8 ? 0x80 : 0x00, std::size_t(bufferSize));
    std::memcpy(h.data, data, std::size_t(std::min(n, bufferSize)));
    h.flags = kFilled;
    h.loops = 1;
}

void SipClient::Hand(int ring) {
    platform::WaveHeader& h = buffers[std::size_t(ring % bufferCount)];
    waveOut->Prepare(h);
    waveOut->Write(h);
}

bool SipClient::SetMute(bool flag) { return SetMuteFlag(false, flag); }

bool SipClient::SetMuteAll(bool flag) { return SetMuteFlag(true, flag); }

// A change from sounding to muted silences the device at once; unmuting needs nothing, as the
// next datagram finds the ring empty and starts buffering.
bool SipClient::SetMuteFlag(bool all, bool flag) {
    MutexLock lock(soundLock);
    const bool before = muted || mutedAll;
    if (!waveOut) return before;
    (all ? mutedAll : muted) = flag;
    if (flag && !before) {
        waveOut->Reset();
        played = 0;
        written = 0;
    }
    return before;
}
