// Handshake, frame loop and sending of one connection object over a scripted socket: the bytes
// the peer sends, the session calls they cause, and the bytes written back.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "fakes/WebSocketFakes.h"
#include "net/WebSocket.h"
#include "net/WebSocketLink.h"
#include "platform/net/socket.h"

namespace {

// The 101 the connection writes for a request carrying KEY must carry ACCEPT; Answer101 uses it,
// and the answers are compared byte for byte.
const char KEY[] = "dGhlIHNhbXBsZSBub25jZQ==";
const char ACCEPT[] = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// Builds an upgrade request head. A null protocol leaves out the Sec-WebSocket-Protocol field, and
// extra fields go in just before the blank line that ends the head.
std::string Upgrade(const std::string& target, const char* protocol,
                    const std::string& extra = "") {
    std::string r = "GET " + target +
                    " HTTP/1.1\r\nHost: localhost:27661\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nOrigin: https://venue.example\r\nSec-WebSocket-Key: " +
                    std::string(KEY) + "\r\nSec-WebSocket-Version: 13\r\n";
    // An empty, non-null protocol still adds the field, with an empty value; the "empty value is
    // no offer" row relies on this.
    if (protocol) r += "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
    return r + extra + "\r\n";
}

// The fields come in a fixed order: Connection, Accept, optional Protocol, then Upgrade. The tests
// compare whole writes, so any other order in the connection's answer fails them.
std::string Answer101(const char* protocol) {
    std::string a =
        "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        std::string(ACCEPT) + "\r\n";
    if (protocol) a += "Sec-WebSocket-Protocol: " + std::string(protocol) + "\r\n";
    return a + "Upgrade: websocket\r\n\r\n";
}

// Built from pointer and length, so comparisons cover exactly NOT_FOUND_LENGTH bytes.
const std::string NOT_FOUND(WebSocket::NOT_FOUND, WebSocket::NOT_FOUND_LENGTH);

// A server object that is "running" with the given sessions, and one connection on a script.
struct Rig {
    WebSocket server;
    // Kept only to read back what was written and what is left; Rig never deletes it itself.
    ScriptSocket* socket;
    WebSocket* connection;
    explicit Rig(std::deque<std::string> script, std::vector<WebSocketSession*> sessions = {},
                 int limit = 2048) {
        // Set before any handshake, since a server that is not running makes HandShake fail with
        // WSAECONNABORTED.
        server.running = true;
        for (auto* s : sessions) server.AddSession(s);
        socket = new ScriptSocket(std::move(script));
        // The limit caps the request head, and the frame tests show it also caps each delivered
        // text piece: with 2048, a 5000-byte message arrives as 2048, 2048 and 904.
        connection = new WebSocket(socket, false, limit);
    }
    ~Rig() {
        server.running = false;
        delete connection;
    }
    // Runs the connection as its thread does; returns whether the upgrade succeeded.
    bool Run() {
        // OnClose follows even when the upgrade failed, so the session's close count shows whether
        // it became the owner.
        bool up = connection->HandShake(&server);
        if (up)
            while (connection->HandleMessage(&server)) {}
        server.OnClose(connection);
        return up;
    }
};

}  // namespace

TEST(WebSocketHandShake, UpgradeAnswersByteForByte) {
    struct Row {
        const char* name;
        const char* offered;  // Sec-WebSocket-Protocol, or null
        // Tokens the recording session accepts in its connect call.
        std::set<std::string> admit;
        std::vector<std::string> asked;  // protocols the session was asked for
        const char* echoed;              // protocol in the 101, null: none; "404": refused
    } rows[] = {
        {"no protocol offered", nullptr, {}, {"(null)"}, nullptr},
        {"the page's protocol",
         "x-korvel-handshake",
         {"x-korvel-handshake"},
         {"[x-korvel-handshake]"},
         "x-korvel-handshake"},
        {"second token admitted, spaces trimmed", " a, \tb ", {"b"}, {"[a]", "[b]"}, "b"},
        {"leading comma asks an empty token first", ",x", {"x"}, {"[]", "[x]"}, "x"},
        {"trailing comma adds no token", "x,", {}, {"[x]"}, "404"},
        {"no token admitted", "a,b", {}, {"[a]", "[b]"}, "404"},
        {"admitted empty token still refused", ",", {""}, {"[]"}, "404"},
        {"empty value is no offer", "", {}, {"(null)"}, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingSession s;
        s.protocols = row.admit;
        Rig rig({Upgrade("/zavo3?hall=1", row.offered)}, {&s});
        bool up = rig.Run();
        std::vector<std::string> asked;
        // Each connect call is recorded as "s connect <path> <protocol>". The last space-separated
        // word is the protocol as asked, "(null)" or "[token]".
        for (auto& c : s.Calls())
            if (c.rfind("s connect ", 0) == 0) asked.push_back(c.substr(c.rfind(' ') + 1));
        EXPECT_EQ(asked, row.asked);
        for (auto& c : s.Calls())
            if (c.rfind("s connect ", 0) == 0) {
                // "s connect " is 10 characters and the next 12 must be "/zavo3?hall=", so the
                // query string reaches the session with the path.
                EXPECT_EQ(c.substr(10, 12), "/zavo3?hall=");
            }
        // The "404" sentinel marks rows where every token was refused, or the admitted token was
        // empty.
        if (std::string(row.echoed ? row.echoed : "") == "404") {
            EXPECT_FALSE(up);
            EXPECT_EQ(rig.socket->Written(), NOT_FOUND);
            EXPECT_EQ(rig.connection->lastError, platform::WSAECONNREFUSED);
        } else {
            EXPECT_TRUE(up);
            ASSERT_FALSE(rig.socket->writes.empty());
            EXPECT_EQ(rig.socket->writes[0], Answer101(row.echoed));
        }
        // An admitted empty token made the session the owner: it hears the close.
        bool owner = up || row.admit.count("") > 0;
        EXPECT_EQ(s.closed, owner ? 1 : 0);
    }
}

TEST(WebSocketHandShake, RequestHeadIsVisibleToTheSession) {
    RecordingSession s;
    s.answers["/zavo3"] = "HTTP/1.1 200 OK\r\n\r\nOK\r\n";
    Rig up({Upgrade("/zavo3", "x-korvel-handshake")}, {&s});
    up.Run();
    Rig plain({"GET /zavo3 HTTP/1.1\r\nHost: localhost:27661\r\n\r\n"}, {&s});
    plain.Run();
    EXPECT_EQ(s.Origins(),
              (std::vector<std::string>{"https://venue.example", "host:localhost:27661"}));
    EXPECT_STREQ(up.connection->RequestField("Origin"), "https://venue.example");
    EXPECT_EQ(up.connection->RequestField("Cookie"), nullptr);
}

TEST(WebSocketHandShake, PlainRequests) {
    RecordingSession s;
    s.answers["/zavo3"] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nOK\r\n";
    {
        Rig rig({"POST /zavo3 HTTP/1.0\r\n\r\n"}, {&s});
        EXPECT_FALSE(rig.Run());
        EXPECT_EQ(rig.socket->Written(), s.answers["/zavo3"]) << "only the session's answer";
    }
    {
        // The key field has an empty value, so the request is treated as plain. Nothing answers
        // /other, so the fixed 404 follows.
        Rig rig({"GET /other HTTP/1.1\r\nSec-WebSocket-Key: \r\n\r\n"}, {&s});
        EXPECT_FALSE(rig.Run());
        EXPECT_EQ(rig.socket->Written(), NOT_FOUND) << "an empty key is no key";
        EXPECT_EQ(rig.connection->lastError, platform::WSAECONNREFUSED);
    }
    // The POST's session answer made it the owner, so it hears a close. The refused GET gets no
    // close.
    EXPECT_EQ(s.Calls(), (std::vector<std::string>{"s request POST /zavo3 HTTP/1.0", "s close",
                                                   "s request GET /other HTTP/1.1"}));
}

// Each offered token is asked of the sessions in registration order. first, set to "/other", is
// asked about both tokens but takes neither, and second takes x-korvel-handshake. Only second
// hears the close, so it alone owns the connection.
TEST(WebSocketHandShake, SessionsInRegistrationOrder) {
    RecordingSession first, second, plainDefault;
    first.name = "1";
    second.name = "2";
    first.path = "/other";
    WebSocketSession refuses;  // the interface's defaults refuse everything
    Rig rig({Upgrade("/zavo3", "a, x-korvel-handshake")}, {&refuses, &first, &second});
    EXPECT_TRUE(rig.Run());
    EXPECT_EQ(first.Calls(), (std::vector<std::string>{"1 connect /zavo3 [a]",
                                                       "1 connect /zavo3 [x-korvel-handshake]"}));
    EXPECT_EQ(second.Calls(),
              (std::vector<std::string>{"2 connect /zavo3 [a]",
                                        "2 connect /zavo3 [x-korvel-handshake]", "2 close"}));

    WebSocket server;
    EXPECT_TRUE(server.AddSession(&first));
    // Registering the same session twice is rejected, and removing one that was never added
    // reports false.
    EXPECT_FALSE(server.AddSession(&first));
    EXPECT_FALSE(server.RemoveSession(&second));
    EXPECT_TRUE(server.RemoveSession(&first));
    EXPECT_EQ(server.sessions.size(), 0u);

    // With only a refusing session, an upgrade request with no protocol still ends in the 404.
    Rig none({Upgrade("/zavo3", nullptr)}, {&refuses});
    EXPECT_FALSE(none.Run());
    EXPECT_EQ(none.socket->Written(), NOT_FOUND);
}

TEST(WebSocketHandShake, HeadLimits) {
    RecordingSession s;
    // Head just over the limit: 404 with WSAENOBUFS, the session never asked.
    std::string big = Upgrade("/zavo3", nullptr, "X-Pad: " + std::string(400, 'p') + "\r\n");
    {
        // A limit one byte short of the head's size is enough to refuse it.
        Rig rig({big}, {&s}, static_cast<int>(big.size()) - 1);
        EXPECT_FALSE(rig.Run());
        EXPECT_EQ(rig.socket->Written(), NOT_FOUND);
        EXPECT_EQ(rig.connection->lastError, platform::WSAENOBUFS);
    }
    // The same head exactly at the limit, arriving a byte at a time, is admitted.
    {
        std::deque<std::string> bytes;
        for (char c : big) bytes.push_back(std::string(1, c));
        // At exactly the head's size the head fits, even when it arrives one byte per read. No
        // read may ask for more than the limit.
        Rig rig(bytes, {&s}, static_cast<int>(big.size()));
        EXPECT_TRUE(rig.Run());
        for (int n : rig.socket->reads) EXPECT_LE(n, static_cast<int>(big.size()));
    }
    // A 0 byte in the head hides its end: the buffer fills and the 404 follows.
    {
        std::string nul = "GET /zavo3 HTTP/1.1\r\nX: a" + std::string(1, '\0') + "\r\n\r\n";
        // The head is not found before the 0 byte, so the following 100 bytes fill the 64-byte
        // buffer.
        Rig rig({nul, std::string(100, 'z')}, {&s}, 64);
        EXPECT_FALSE(rig.Run());
        EXPECT_EQ(rig.connection->lastError, platform::WSAENOBUFS);
    }
    // The peer leaving before the head is complete.
    {
        Rig rig({"GET /zavo3 HTTP/1.1\r\n"}, {&s});
        EXPECT_FALSE(rig.Run());
        EXPECT_EQ(rig.socket->Written(), "");
        EXPECT_EQ(rig.connection->lastError, platform::WSAECONNRESET);
    }
    // The server stopping: nothing written, WSAECONNABORTED.
    {
        Rig rig({"GET /zavo3 HTTP/1.1\r\n"}, {&s});
        rig.server.running = false;
        // HandShake is called directly, not through Run, because no session or close takes part
        // here.
        EXPECT_FALSE(rig.connection->HandShake(&rig.server));
        EXPECT_EQ(rig.connection->lastError, platform::WSAECONNABORTED);
    }
}

TEST(WebSocketFrames, FramesAfterTheHeadAndTheAnswersWritten) {
    struct Row {
        const char* name;
        // The head is prepended to the first segment, so these frames arrive in the same read as
        // the head. The bytes read past the head must not be lost.
        std::deque<std::string> frames;  // sent after the head; the first in the head's segment
        std::vector<std::string> calls;
        std::string written;  // after the 101
    } rows[] = {
        {"frames in the same segment as the head",
         {ClientFrame(1, true, "user a b") + ClientFrame(1, true, "status")},
         {"s text 1081 8", "s text 1081 6"},
         ""},
        {"fragments with a ping between",
         {ClientFrame(1, false, "Hel"), ClientFrame(9, true, ""), ClientFrame(0, true, "lo")},
         {"s text 1001 3", "s text 1080 2"},
         std::string("\x8A\x00", 2)},
        {"ping data echoed in the pong",
         {ClientFrame(9, true, "1234")},
         {},
         std::string("\x8A\x04", 2) + "1234"},
        {"close with status answered 88 00, nothing after",
         {ClientFrame(8, true,
                      "\x03\xE8"
                      "bye") +
          ClientFrame(1, true, "late")},
         {},
         std::string("\x88\x00", 2)},
        {"binary and reserved frames skipped",
         {ClientFrame(2, true, "bin"), ClientFrame(0xB, true, ""), ClientFrame(1, true, "t")},
         {"s text 1081 1"},
         ""},
        {"control frame with FIN clear is not answered",
         {ClientFrame(9, false, "p"), ClientFrame(8, false, "")},
         {},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingSession s;
        std::deque<std::string> script = row.frames;
        script.front() = Upgrade("/zavo3", "x-korvel-handshake") + script.front();
        Rig rig(script, {&s});
        EXPECT_TRUE(rig.Run());
        std::vector<std::string> calls = s.Calls();
        // These two lines assume exactly one connect call first and one close call last.
        calls.erase(calls.begin());  // the connect
        calls.pop_back();            // the close
        EXPECT_EQ(calls, row.calls);
        std::string all = rig.socket->Written();
        // rfind at position 0 checks that the 101 is a prefix of everything written.
        ASSERT_EQ(all.rfind(Answer101("x-korvel-handshake"), 0), 0u);
        EXPECT_EQ(all.substr(Answer101("x-korvel-handshake").size()), row.written);
    }
}

TEST(WebSocketFrames, MaskedLongMessageInPiecesAndReadsNeverPastTheFrame) {
    RecordingSession s;
    std::string payload(5000, 'x');
    // The repeating 23-letter pattern makes any reordering or loss among the pieces change the
    // joined text.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('A' + i % 23);
    std::string close = ClientFrame(8, true, "");
    Rig rig({Upgrade("/zavo3", nullptr), ClientFrame(1, true, payload) + close + "trailing"}, {&s});
    EXPECT_TRUE(rig.Run());
    EXPECT_EQ(s.Calls(),
              (std::vector<std::string>{"s connect /zavo3 (null)", "s text 1001 2048",
                                        "s text 1000 2048", "s text 1080 904", "s close"}));
    std::string joined;
    for (auto& t : s.Texts()) joined += t;
    EXPECT_EQ(joined, payload);
    // 8 is the size of "trailing": reading stops at the close frame.
    EXPECT_EQ(rig.socket->Left(), 8u) << "bytes after the close frame were read";
}

TEST(WebSocketFrames, PeerLeavingBetweenFrames) {
    RecordingSession s;
    Rig rig({Upgrade("/zavo3", nullptr), ClientFrame(1, true, "a")}, {&s});
    // The upgrade succeeded, so Run returns true even though the frame loop ended with
    // WSAECONNRESET.
    EXPECT_TRUE(rig.Run());
    EXPECT_EQ(rig.connection->lastError, platform::WSAECONNRESET);
    EXPECT_EQ(s.closed, 1);
}

TEST(WebSocketSend, OneWritePerFrameAndNothingAfterTheCloseAnswer) {
    // These sizes straddle the WebSocket header forms: the 7-bit length up to 125, the 16-bit
    // extended length at 126 and 65535, and the 64-bit one at 65536.
    for (unsigned n : {0u, 125u, 126u, 65535u, 65536u}) {
        SCOPED_TRACE(n);
        Rig rig({});
        std::string payload(n, 'q');
        EXPECT_TRUE(rig.connection->SendTextMessage(payload.data(), n, 0x81));
        ASSERT_EQ(rig.socket->writes.size(), 1u);
        // Ten bytes fit the largest unmasked header: two bytes plus an 8-byte length.
        unsigned char head[10];
        int h = WebSocket::EncodeFrameHeader(0x81, n, head);
        EXPECT_EQ(rig.socket->writes[0], std::string(reinterpret_cast<char*>(head), h) + payload);
    }
    RecordingSession s;
    Rig rig({Upgrade("/zavo3", nullptr), ClientFrame(8, true, "")}, {&s});
    EXPECT_TRUE(rig.Run());
    std::size_t before = rig.socket->writes.size();
    // After the close answer, sends still report success but write nothing, while a raw Write
    // returns -1.
    EXPECT_TRUE(rig.connection->SendTextMessage("late", 4, 0x81)) << "always true";
    EXPECT_EQ(rig.socket->writes.size(), before);
    EXPECT_EQ(rig.connection->Write("raw", 3), -1);
    EXPECT_TRUE(rig.connection->SendBinaryMessage("b", 1, 0x82));
    EXPECT_EQ(rig.socket->writes.size(), before);
}

// A session that greets the page from its OnConnect, as the page client starts its sender there.
class GreetingSession : public RecordingSession {
public:
    bool OnConnect(WebSocket* c, const char* p, const char* protocol) override {
        bool ok = RecordingSession::OnConnect(c, p, protocol);
        // Also greets when the session was admitted with an empty token, which the handshake then
        // refuses.
        if (ok || (protocol && !*protocol)) c->SendTextMessage("hello", 5, 0x81);
        return ok;
    }
};

TEST(WebSocketHandShake, NoFrameGoesOutBeforeThe101) {
    {
        GreetingSession s;
        Rig rig({Upgrade("/zavo3", "x-korvel-handshake")}, {&s});
        EXPECT_TRUE(rig.Run());
        ASSERT_EQ(rig.socket->writes.size(), 2u);
        EXPECT_EQ(rig.socket->writes[0], Answer101("x-korvel-handshake"));
        // 0x81 is a final text frame and 0x05 its length. The greeting sent during OnConnect goes
        // out only after the 101.
        EXPECT_EQ(rig.socket->writes[1], std::string("\x81\x05hello", 7));
    }
    {
        // Admitted with an empty token, so refused: what the session sent never goes out.
        GreetingSession s;
        s.protocols = {""};
        Rig rig({Upgrade("/zavo3", ",")}, {&s});
        EXPECT_FALSE(rig.Run());
        EXPECT_EQ(rig.socket->Written(), NOT_FOUND);
    }
}

TEST(WebSocketHandShake, FieldNamesInAnyCase) {
    RecordingSession s;
    Rig rig({std::string("GET /zavo3 HTTP/1.1\r\nhost: localhost:27661\r\nupgrade: websocket\r\n"
                         "connection: Upgrade\r\norigin: https://venue.example\r\n"
                         "sec-websocket-key: ") +
             KEY +
             "\r\nsec-websocket-version: 13\r\nSEC-WEBSOCKET-PROTOCOL: x-korvel-handshake\r\n\r\n"},
            {&s});
    EXPECT_TRUE(rig.Run());
    ASSERT_FALSE(rig.socket->writes.empty());
    EXPECT_EQ(rig.socket->writes[0], Answer101("x-korvel-handshake"));
    EXPECT_EQ(s.Origins(), std::vector<std::string>{"https://venue.example"});
    // A field sent as "host" is found under "Host", so lookups ignore case.
    EXPECT_STREQ(rig.connection->RequestField("Host"), "localhost:27661");
}

// The connection against a fake server: the handshake and the frame loop need nothing of the
// server but its link, so no server object and no thread take part.
class FakeServer : public WebSocketServerLink {
public:
    bool running = true;
    // With -1 the count only goes further below zero and never reaches 0, so the server keeps
    // running.
    int stopAfterTexts = -1;  // the server stops once this many pieces were delivered
    std::vector<std::string> calls;

    bool Running() override { return running; }
    bool TakeClientPlace(WebSocket*) override {
        calls.push_back("place");
        return true;
    }
    void ReturnClientPlace(WebSocket*) override { calls.push_back("place returned"); }
    bool OfferUpgrade(WebSocket*, const char* path, const char* protocol) override {
        calls.push_back(std::string("upgrade ") + path + " " + (protocol ? protocol : "(null)"));
        // Admits only the token "b", so "a, b" is answered with b.
        return protocol && std::string(protocol) == "b";
    }
    bool OfferRequest(WebSocket*, const char* method, const char* target, const char*) override {
        calls.push_back(std::string("request ") + method + " " + target);
        // Takes no plain request, so such requests get the fixed 404.
        return false;
    }
    void DeliverText(WebSocket*, const char* data, int length, unsigned flags) override {
        char f[8];
        // Flags are printed as four hex digits to match strings such as "1001".
        std::snprintf(f, sizeof f, "%04X", flags);
        calls.push_back(std::string("text ") + f + " " + std::string(data, length));
        if (--stopAfterTexts == 0) running = false;
    }
};

TEST(WebSocketConnection, HandShakeAndFrameLoopAgainstAFakeServer) {
    auto* socket = new ScriptSocket({Upgrade("/zavo3", "a, b") + ClientFrame(1, false, "Hel"),
                                     ClientFrame(0, true, "lo"), ClientFrame(1, true, "more")});
    WebSocket connection(socket, false, 2048);
    FakeServer server;
    // The server stops once "lo" is delivered, before the "more" frame is read.
    server.stopAfterTexts = 2;
    ASSERT_TRUE(connection.HandShake(server));
    EXPECT_EQ(socket->Written(), Answer101("b"));
    // The single HandleMessage call delivers both fragments and then sees the stopped server.
    EXPECT_FALSE(connection.HandleMessage(server));
    EXPECT_EQ(connection.lastError, platform::WSAECONNABORTED)
        << "the server stopped between frames";
    EXPECT_EQ(server.calls,
              (std::vector<std::string>{"place", "upgrade /zavo3 a", "upgrade /zavo3 b",
                                        "text 1001 Hel", "text 1080 lo"}));
    EXPECT_EQ(socket->Left(), ClientFrame(1, true, "more").size()) << "read no further";

    // A plain request that the fake does not take gets the fixed answer.
    server.running = true;
    auto* plain = new ScriptSocket({"GET /other HTTP/1.1\r\n\r\n"});
    WebSocket refused(plain, false, 2048);
    EXPECT_FALSE(refused.HandShake(server));
    EXPECT_EQ(plain->Written(), NOT_FOUND);
    EXPECT_EQ(server.calls.back(), "request GET /other");
}
