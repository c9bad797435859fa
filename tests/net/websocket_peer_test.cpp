// The TLS endpoint against real outside clients: Node's ws and python3-websockets as strict
// RFC 6455 clients, openssl s_client, and headless Chromium trusting the build's authority
// through an NSS database in the test's own HOME.
#include <gtest/gtest.h>

#include <openssl/pem.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/Exception.h"
#include "fakes/ChildProcess.h"
#include "fakes/PagePeers.h"
#include "fakes/RawClient.h"
#include "fakes/WebSocketFakes.h"
#include "net/SecureSocket.h"
#include "net/WebSocket.h"
#include "platform/net/socket.h"

namespace fs = std::filesystem;

namespace {

using page_peers::PercentDecode;
using page_peers::ReadFile;

class WebSocketPeer : public ::testing::Test {
protected:
    void SetUp() override {
        platform::WSAStartup();
        ca = keys.ca;
        ASSERT_NE(keys.certificate, nullptr);
        ASSERT_NE(keys.privateKey, nullptr);

        session.mode = RecordingSession::REPLY;
        ASSERT_TRUE(server.Listen(keys.certificate, keys.privateKey, 0, "127.0.0.1", 16, 2048));
        server.AddSession(&session);
        port = std::to_string(server.ListeningPort());
        home = peers.home;
        env = peers.env;
    }
    void TearDown() override { server.Close(); }
    // Runs a peer to its end; returns its exit code and shows its lines on failure.
    int RunPeer(const std::vector<std::string>& argv, const std::string& cwd = "") {
        return peers.Run(argv, cwd);
    }
    std::vector<std::string> TextCalls() {
        std::vector<std::string> out;
        for (auto& c : session.Calls())
            if (c.find(" text ") != std::string::npos) out.push_back(c);
        return out;
    }

    page_peers::ServerKeys keys;
    page_peers::PeerHome peers{"ws-peer"};
    RecordingSession session;
    WebSocket server;
    std::string port, ca;
    fs::path home;
    std::map<std::string, std::string> env;
};

}  // namespace

TEST_F(WebSocketPeer, NodeWsClient) {
    std::string dir = std::string(ZAVO_SOURCE_DIR) + "/tests/peers/node";
    ASSERT_TRUE(fs::exists(dir + "/node_modules/ws"))
        << "the test command installs the node peers (npm ci)";
    EXPECT_EQ(RunPeer({"/usr/bin/env", "node", dir + "/ws_client.js", port, ca}, dir), 0);
    // The fragmented message arrived as two pieces of one message.
    auto texts = TextCalls();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "s text 1001 4"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "s text 1080 4"), texts.end());
    EXPECT_TRUE(session.WaitClosed(2));
}

TEST_F(WebSocketPeer, PythonWebsocketsClient) {
    EXPECT_EQ(RunPeer({"/usr/bin/python3",
                       std::string(ZAVO_SOURCE_DIR) + "/tests/peers/ws_client.py", port, ca}),
              0);
    // This client ends a fragmented message with an empty final frame, which delivers nothing.
    auto texts = TextCalls();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "s text 1001 4"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), "s text 1000 4"), texts.end());
    EXPECT_TRUE(session.WaitClosed(2));
}

TEST_F(WebSocketPeer, OpensslSClient) {
    std::string input =
        "GET /zavo3 HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
        ClientFrame(1, true, "hello") + ClientFrame(8, true, "");
    ChildProcess p({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port, "-servername",
                    "localhost", "-CAfile", ca, "-verify_return_error", "-verify_hostname",
                    "localhost", "-quiet", "-ign_eof"},
                   env, "", &input);
    ASSERT_TRUE(p.Started());
    EXPECT_EQ(p.Wait(30000), 0) << p.output;
    std::string expected =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nUpgrade: websocket\r\n\r\n" +
        std::string("\x81\x0E", 2) + "hello#ok hello" + std::string("\x88\x00", 2);
    EXPECT_NE(p.output.find(expected), std::string::npos) << p.output;
    EXPECT_TRUE(session.WaitClosed(1));
}

TEST_F(WebSocketPeer, HeadlessChromium) {
    // The page is served by the test session over the same endpoint; it reports with a request.
    std::string page = ReadFile(std::string(ZAVO_SOURCE_DIR) + "/tests/peers/ws_page.html");
    ASSERT_FALSE(page.empty());
    session.answers["/page"] =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(page.size()) + "\r\nConnection: Close\r\n\r\n" + page;
    // Chromium trusts the build's authority through the NSS database in its HOME.
    ASSERT_TRUE(peers.TrustInNss(ca));
    ChildProcess browser(peers.Chromium("https://localhost:" + port + "/page", "profile"), env);
    ASSERT_TRUE(browser.Started());
    std::string report;
    for (int i = 0; i < 600 && report.empty(); ++i) {
        for (auto& c : session.Calls())
            if (c.rfind("s request GET /report?", 0) == 0) report = PercentDecode(c.substr(22));
        if (report.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    browser.Kill();
    ASSERT_FALSE(report.empty()) << "no report from the page; browser output:\n" << browser.output;
    for (const char* expect :
         {"\"protocol\":\"x-korvel-handshake\"", "\"answer\":\"user#ok user carol hall-3\"",
          "\"bigLength\":70000", "\"clean1\":true", "\"code1\":1005", "\"protocol2\":\"\"",
          "\"answer2\":\"status#ok status\"", "\"clean2\":true"})
        EXPECT_NE(report.find(expect), std::string::npos) << expect << " in " << report;
    auto origins = session.Origins();
    EXPECT_NE(std::find(origins.begin(), origins.end(), "https://localhost:" + port),
              origins.end());
    auto calls = session.Calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "s connect /zavo3 [x-korvel-handshake]"),
              calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "s connect /zavo3 (null)"), calls.end());
}

TEST_F(WebSocketPeer, RestartOnAConnectionThreadClosesTheServerWithoutJoiningItself) {
    // The third failed TLS handshake runs the program's shutdown on that connection's thread.
    SecureSocket::ResetAcceptFailuresForTest();
    Exception::RestartHooks hooks;
    hooks.exeDir = home.string();  // where the restart allowance is kept
    Exception::SetRestartHooks(hooks);
    std::atomic<bool> done{false}, onMain{false};
    std::thread::id main = std::this_thread::get_id();
    SecureSocket::SetRestartHookForTest([&] {
        onMain = std::this_thread::get_id() == main;
        server.Close();
        done = true;
    });
    RawClient idle(server.ListeningPort());  // an open connection that Close must end
    for (int i = 0; i < 3 && !done; ++i) {
        // A client that offers only TLS 1.3 fails the handshake with a protocol error.
        ChildProcess p({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:" + port,
                        "-servername", "localhost", "-tls1_3"},
                       env);
        ASSERT_TRUE(p.Started());
        EXPECT_NE(p.Wait(30000), 0) << p.output;
    }
    for (int i = 0; i < 1000 && !done; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    SecureSocket::SetRestartHookForTest(nullptr);
    SecureSocket::ResetAcceptFailuresForTest();
    ASSERT_TRUE(done);
    EXPECT_FALSE(onMain);
    EXPECT_FALSE(server.running);
    EXPECT_EQ(server.ThreadCountForTest(), 0u);
    // The connection thread that ran the shutdown goes on to unlist its own connection.
    for (int i = 0; i < 1000; ++i) {
        {
            MutexLock lock(server.mutex);
            if (server.clients.empty()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    MutexLock lock(server.mutex);
    EXPECT_TRUE(server.clients.empty());
    EXPECT_EQ(session.Calls(), std::vector<std::string>{})
        << "no session hears of failed handshakes";
}
