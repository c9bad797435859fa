#pragma once
// One named audio stream of a page client: it joins a channel of the hall's live audio and plays
// it.
//
// Signalling (SipClient.cpp, SipClientSignalling.cpp): Invite binds the stream's UDP port (the
// first free one from 3000 up) and starts the INVITE thread, which asks the hall's SIP server for
// the channel over TCP, reads the client id ("Cia") and the audio distribution host ("Dis") from a
// 200 answer, and starts the keep-alive (TCP), receive and hole-punch (UDP) threads. Bye ends
// those threads at once and sends BYE on a thread of its own; Stop ends every thread, BYE
// included when one is owed. Invite and Bye return without waiting for an answer.
//
// Every exchange (connect, request, the whole answer) has one deadline. A join the venue may have
// accepted gets exactly one BYE: an INVITE under way when the stream is left or invited again is
// waited for (within its deadline) and followed by BYE when it was answered 200 or not answered at
// all; a BYE under way is waited for, never doubled. While the program ends (Ending) every wait
// and exchange ends by the end's deadline, so the shutdown stays short whatever the venue does.
//
// Audio (SipClientAudio.cpp): one wave-output device per object, with a ring of bufferCount
// buffers of bufferSize bytes. The receive thread takes the raw PCM datagrams of the channel
// (only those from the distribution host's address and port), holds back half the ring before
// it starts playback, hands each later datagram to the device at once, and drops datagrams while
// the ring is full or the stream is muted. A mute silences the device at once.
//
// Threads: Invite, Bye, Stop, SetMute, SetMuteAll and the destructor run on the page's connection
// thread (Invite and Bye under the page client's stream-map mutex, which comes before soundLock).
// The INVITE thread hands cia, dis, distHost and inviteUnanswered over to the callers, which read
// them only after joining it; it starts the stream threads only while the stream is not being
// left (leaveLock). soundLock guards the mute flags, the ring counters and every device call; the
// receive thread never holds it while it reads.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bridge/ServerConfig.h"
#include "core/Config.h"
#include "core/Worker.h"
#include "net/ConnectionCut.h"
#include "net/DataSocket.h"
#include "net/HttpClient.h"
#include "platform/audio/waveout.h"
#include "platform/net/socket.h"
#include "platform/system/clock.h"
#include "platform/thread_annotations.h"

// The stream's keys of the local configuration, read when a stream object is made. The device
// refuses a format it cannot play, so the format's keys need no range of their own.
struct SipClientSettings {
    static constexpr IntSetting waveFormat{"sound.wave.format", 1};
    static constexpr IntSetting channels{"sound.wave.channels", 1};
    static constexpr IntSetting frequency{"sound.sample.frequency", 8000};
    static constexpr IntSetting bits{"sound.sample.bits", 8};
    // A ring needs a buffer of at least one byte; a datagram holds at most 65,507 bytes.
    static constexpr IntSetting bufferSize{"sound.buffer.size", 1200, 1, 65507};
    static constexpr IntSetting bufferCount{"sound.buffer.count", 8, 1, 64};
};

class SipClient {
public:
    // What the owner of a stream hands it.
    struct Limits {
        // The port the search starts at; 0: FirstPort().
        int firstPort = 0;
        // The deadline of every SIP and keep-alive exchange.
        int exchangeMs = 10000;
    };
    // The program's end, shared by the streams of one owner: once set, every SIP exchange of those
    // streams, and every wait for one, ends by steadyMs (a BYE still gets a short moment to go
    // out); 0 lifts it.
    class Ending {
    public:
        void EndBy(std::int64_t steadyMs) { at_ = steadyMs > 0 ? steadyMs : 0; }
        std::int64_t At() const { return at_.load(); }

    private:
        std::atomic<std::int64_t> at_{0};
    };

    // A stream with the default limits that never ends early.
    SipClient();
    // ending outlives the stream.
    SipClient(const Limits& limits, const Ending& ending);
    ~SipClient();
    SipClient(const SipClient&) = delete;
    SipClient& operator=(const SipClient&) = delete;

    // Ends any earlier join (BYE answered or failed first), binds the data socket and starts the
    // INVITE thread. False only when no port up to 65535 could be bound or no thread started.
    bool Invite(const std::string& venue, const std::string& channel, const std::string& identity);
    // Ends the stream's threads and starts the BYE thread; false when the stream was never
    // invited or has no joined channel to leave.
    bool Bye();
    // Returns when every thread of the stream has ended, a BYE exchange included when one was due.
    void Stop();
    // The muted state before the call; without a device nothing is stored.
    bool SetMute(bool flag);
    bool SetMuteAll(bool flag);

    // Thread bodies.
    void InviteThread();
    void ByeThread();
    void KeepAliveThread();
    void HolePunchThread();
    void DataReceiveThread();

    // The two fixed settings of the requests (set at build time).
    static const char* const kServiceUri;
    static const char* const kViaHost;

    // Test entry points.
    int LocalPortForTest() const { return localPort; }
    // Waits for the INVITE or BYE thread to end.
    void JoinSignallingForTest();
    // One datagram through the ring, as the receive thread hands it on.
    void PlayDatagramForTest(const char* data, int length);
    // The ring counts (played, written).
    std::pair<int, int> RingCountsForTest();
    // Where the port search of a stream starts unless its limits say otherwise: 3000, unless the
    // platform settings file (platform/files/settings.h) moves it with a line
    // "audio.port.first = N" (1 to 65535). The start of the program probes this port once.
    static int FirstPort();

private:
    enum class Job { kNone, kInvite, kBye };

    // Signalling.
    std::string Lookup(const char* suffix) const;
    int LookupInt(const char* suffix) const;
    bool BindDataSocket(int firstPort);
    std::string ToField() const;
    std::string FromField(const std::string& localIp) const;
    std::optional<int> SendRequest(HttpClient& client, const char* method, const char* tag);
    bool Answered(HttpClient& client, const char* method, const char* tag, int status);
    void TakeDistributionHost();
    void StartStreamThreads();
    bool StartWorker(Worker& worker, const char* name, void (SipClient::*body)(), const char* tag);
    bool StartSignalling(Job job, const char* tag);
    // Waits for the INVITE or BYE under way (within its deadline, or the program's end), then
    // cuts what is left of it and joins the thread.
    void AwaitSignalling();
    // From now on the INVITE thread starts no stream thread; the running ones end at once.
    void Leave();
    void StopStreamThreads();
    // A BYE is due: the venue has, or may have, accepted the join.
    bool ByeOwed() const { return !dis.empty() || inviteUnanswered; }
    void CloseDataSocket();
    void KeepAliveExchange(const std::string& message);
    // The deadline of an exchange that begins at startMs.
    std::int64_t ExchangeEnd(std::int64_t startMs) const;

    // Audio.
    void ReadSoundSettings();
    // quiet: a failure is not logged (the same failure was just logged for this join). Under
    // soundLock, except in the constructor.
    void OpenDevice(const char* tag, bool quiet) REQUIRES(soundLock);
    void ResetOutput();
    void CloseDevice();
    void PlayDatagram(const char* data, int length) REQUIRES(soundLock);
    void Fill(int ring, const char* data, int length);
    void Hand(int ring);
    // all: the mute of all the page's streams, else the stream's own.
    bool SetMuteFlag(bool all, bool flag);
    bool FromDistributionHost();
    void DropForeign();

    std::unique_ptr<platform::WaveOut> waveOut;
    std::vector<platform::WaveHeader> buffers;
    int played GUARDED_BY(soundLock) = 0;
    int written GUARDED_BY(soundLock) = 0;
    int prebufferLeft GUARDED_BY(soundLock) = 0;
    int bufferSize = 0;
    int bufferCount = 0;
    bool muted GUARDED_BY(soundLock) = false;
    bool mutedAll GUARDED_BY(soundLock) = false;
    ServerConfig* serverConfig = nullptr;
    std::string venue;
    std::string channel;
    std::string identity;
    int localPort = 0;
    std::string holePunchTag;
    std::string sipHost;
    int sipPort = 0;
    std::string keepAliveHost;
    int keepAlivePort = 0;
    int keepAliveInterval = 0;
    int holePunchPort = 0;
    int holePunchInterval = 0;
    std::string cia;
    std::string dis;
    std::string distHost;
    DataSocket dataSocket;
    // Each with its run flag and its stop signal, so a stop never waits out an interval.
    Worker signallingThread;
    Worker keepAliveThread;
    Worker receiveThread;
    Worker holePunchThread;
    Mutex soundLock;

    // Beyond the members the stream is described by: the device's format and the ring's blocks;
    // the first due time of the keep-alive (taken by the INVITE thread as it starts that thread);
    // the distribution host's address and port and the rate limit of the line for datagrams from
    // elsewhere (receive thread only); what the signalling thread does, whether the last INVITE
    // went out without a whole answer, and the leaving mark; the cuts of the exchanges.
    platform::WaveFormat format;
    std::unique_ptr<char[]> blocks;
    bool openFailureLogged = false;  // the failure of the constructor's open, not yet re-tried
    std::int64_t keepAliveDueMs = 0;
    int distPort = 0;  // 0: the answer named none
    sockaddr_in distAddress{};
    bool distKnown = false;
    std::int64_t foreignLogMs = 0;
    int foreignDropped = 0;
    Job signallingJob = Job::kNone;
    bool inviteUnanswered = false;
    std::mutex leaveLock;
    bool leaving = false;
    ConnectionCut signallingCut;
    ConnectionCut keepAliveCut;
    ConnectionCut streamCut;  // the name lookups of the receive and hole-punch threads
    // From the owner.
    const Limits limits;
    const Ending& ending;
};
