#pragma once
// A test server with the page session, FakeAppLink and FakeServices, and pages that are
// connection objects on frame sinks (no threads of the server; each page's calls come from the
// test's own thread, as they would from the page's connection thread).
#include <gtest/gtest.h>

#include "../app/ProgramFixture.h"
#include "bridge/ZAVO3Session.h"
#include "core/Config.h"
#include "fakes/BridgeFakes.h"
#include "fakes/LogCapture.h"

namespace session_rig {

inline const char KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";
inline const unsigned WHOLE = FRAME_TEXT | FRAME_FIRST | FRAME_FIN;

inline std::string Upgrade(const std::string& target, const char* protocol, const char* origin) {
    std::string r = "GET " + target +
                    " HTTP/1.1\r\nHost: localhost:27661\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: " +
                    std::string(KEY) + "\r\nSec-WebSocket-Version: 13\r\n";
    if (protocol) r += "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
    if (origin) r += "Origin: " + std::string(origin) + "\r\n";
    return r + "\r\n";
}

// One connection object on a frame sink, handshaken against the test server.
struct Page {
    FrameSink* sink;
    WebSocket* connection;
    bool admitted;
    bool closed = false;
    Page(WebSocket& server, const std::string& request) {
        sink = new FrameSink({request});
        connection = new WebSocket(sink, false, 2048);
        admitted = connection->HandShake(&server);
    }
    ~Page() { delete connection; }
    // The texts the session sent after the 101 answer.
    std::vector<std::string> Texts() { return sink->Texts(1); }
};

class SessionTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.Enter();
        config.LoadFromText(
            "websocket.origin[0]: \"https://venue.example\"\n"
            "websocket.origin[1]: \"http://127.0.0.1:8080\"\n"
            "websocket.origin[3]: \"https://after-a-gap.example\"\n");
        session.SetServicesForTest(&services);
        app.session = &session;
        server.running = true;
        server.AddSession(&session);
    }
    void TearDown() override {
        for (auto& p : pages) Close(*p);
        server.running = false;
    }
    Page& Open(const char* origin = nullptr, const std::string& target = "/zavo3",
               const char* protocol = "x-korvel-handshake") {
        pages.push_back(std::make_unique<Page>(server, Upgrade(target, protocol, origin)));
        return *pages.back();
    }
    // As the connection thread does when the page goes; once per page.
    void Close(Page& p) {
        if (p.closed) return;
        p.closed = true;
        server.OnClose(p.connection);
    }
    void Say(Page& p, const std::string& text) {
        session.OnTextMessage(p.connection, text.c_str(), static_cast<int>(text.size()), WHOLE);
    }

    testenv::Session env;
    Config config;
    FakeAppLink app;
    FakeServices services;
    ZAVO3Session session{app};
    WebSocket server;
    std::vector<std::unique_ptr<Page>> pages;
};

}  // namespace session_rig

using session_rig::Page;
using session_rig::SessionTest;
using session_rig::Upgrade;
using session_rig::WHOLE;
