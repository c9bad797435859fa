// The benchmark's echo session answers a message in pieces with the whole message, so that a
// character split across pieces is never sent in two frames.
#include <gtest/gtest.h>

#include <string>

#include "fakes/WebSocketFakes.h"
#include "tools/bench/ws_echo_session.h"

TEST(BenchEchoSession, AnswersTheWholeMessageInOneFrame) {
    // 2,047 bytes and then a three-byte character across the border of the 2,048-byte pieces.
    const std::string text = std::string(2047, 'a') + "\xE3\x81\x82" + std::string(3000, 'b');
    const std::string head =
        "GET / HTTP/1.1\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    EchoSession echo;
    WebSocket server;
    server.running = true;
    server.AddSession(&echo);
    auto* socket = new ScriptSocket({head + ClientFrame(1, true, text)});
    WebSocket connection(socket, false, 2048);
    ASSERT_TRUE(connection.HandShake(&server));
    while (connection.HandleMessage(&server)) {}
    server.running = false;
    ASSERT_EQ(socket->writes.size(), 2u) << "the 101 and one frame";
    unsigned char frameHead[10];
    const int n = WebSocket::EncodeFrameHeader(0x81, text.size(), frameHead);
    EXPECT_EQ(socket->writes[1], std::string(reinterpret_cast<char*>(frameHead), n) + text);
}
