#pragma once
// What the stream tests share: a session of their own (platform root with the test sink chosen),
// a captured log, the local and the server configuration, and the fake venue with a hall "A"
// pointing at it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "../app/ProgramFixture.h"
#include "bridge/ServerConfig.h"
#include "bridge/SipClient.h"
#include "core/Config.h"
#include "fakes/LogCapture.h"
#include "platform/audio/waveout_sink.h"
#include "platform/net/socket.h"
#include "platform/system/clock.h"
#include "tools/fake_venue/FakeVenue.h"

namespace sip_test {

constexpr const char* kIdentity = "{u}{0002a}{Main}";
constexpr int kWaitMs = 20000;

// A UDP port held on all addresses for as long as the object lives (0 when none was free).
class HeldPort {
public:
    explicit HeldPort(int port) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(port));
        socklen_t len = sizeof a;
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int Port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

class SipTest : public ::testing::Test {
protected:
    void SetUp() override {
        session.Enter();
        Settings("waveout = test\n");
        platform::WSAStartup();
        platform::ClearWaveSinksForTest();
    }
    void TearDown() override {
        client.reset();
        venue.reset();
        platform::UseRealClockForTest();
    }

    void Settings(const std::string& text) { session.Settings(text); }

    // Starts the venue and fills the server configuration with hall "A" on it; extra lines
    // follow the hall's keys.
    void Venue(fake_venue::Options options, int keepAliveInterval, int holePunchInterval,
               const std::string& extra = "") {
        venue = std::make_unique<fake_venue::FakeVenue>(std::move(options));
        ASSERT_TRUE(venue->Start());
        const std::string text =
            "A.sip.hostname: 127.0.0.1\nA.sip.port: " + std::to_string(venue->SipPort()) +
            "\nA.keepalive.hostname: 127.0.0.1\nA.keepalive.port: " +
            std::to_string(venue->KeepAlivePort()) +
            "\nA.keepalive.interval: " + std::to_string(keepAliveInterval) +
            "\nA.holepunch.port: " + std::to_string(venue->DistPort()) +
            "\nA.holepunch.interval: " + std::to_string(holePunchInterval) + "\n" + extra;
        ASSERT_TRUE(serverConfig.LoadFromText(text));
    }

    // A client on the configuration and the limits so far, and the test sink it opened (null when
    // none).
    void Client() {
        client = std::make_unique<SipClient>(limits, ending);
        auto sinks = platform::WaveSinksForTest();
        sink = sinks.empty() ? nullptr : sinks.back();
    }

    bool Invite(const std::string& channel = "Main") {
        return client->Invite("A", channel, kIdentity);
    }

    bool WaitVenue(const std::function<bool(const fake_venue::FakeVenue::Counts&)>& pred) {
        return venue->WaitFor(pred, kWaitMs);
    }

    testenv::Session session;
    // Every level but dumps. A fresh capture replaces the old one only while no stream runs.
    void NewLog() {
        log.reset();
        log = std::make_unique<zavo_test::LogCapture>(ADD_FUNCTION | ADD_LEVEL, 0x00FFFFF0);
    }
    std::unique_ptr<zavo_test::LogCapture> log =
        std::make_unique<zavo_test::LogCapture>(ADD_FUNCTION | ADD_LEVEL, 0x00FFFFF0);
    Config config;
    ServerConfig serverConfig;
    // What the clients made from now on get, as a stream's owner hands them.
    SipClient::Limits limits;
    SipClient::Ending ending;
    std::unique_ptr<fake_venue::FakeVenue> venue;
    std::unique_ptr<SipClient> client;
    std::shared_ptr<platform::WaveSink> sink;
};

}  // namespace sip_test
