// The frame reader and encoder, the accept key and the fixed 404 answer: bytes in, results out.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fakes/WebSocketFakes.h"
#include "net/WebSocket.h"

namespace {

// Four uppercase hex digits, so flags read as 1081 in the expected events.
std::string Hex(unsigned v) {
    char b[16];
    std::snprintf(b, sizeof b, "%04X", v);
    return b;
}

// Record of one feeding run. Events use H for a header, T for a text piece with its flags and
// length, and C for a control frame's payload.
struct Fed {
    std::vector<std::string> events;  // readable results
    std::string text;                 // all delivered text, concatenated
    std::vector<int> pieces;          // piece lengths
    std::size_t consumed = 0;         // bytes the reader took
};

// Feeds `input` to a reader, `chunk` bytes at most per Advance (0: as much as it wants), and stops
// after a close frame, as the connection does.
Fed Feed(const std::string& input, int limit, std::size_t chunk = 0) {
    // One byte more than limit and filled with 'Z', so the reader's NUL after a full-length piece
    // lands inside the buffer, and a missing terminator is seen rather than hidden by a zero
    // already there.
    std::vector<char> buffer(static_cast<std::size_t>(limit) + 1, 'Z');
    WebSocketFrameReader r(buffer.data(), limit);
    Fed out;
    std::size_t pos = 0;
    for (;;) {
        WebSocketFrameReader::Result res;
        bool closed = false;
        // Drains every result the bytes so far allow before feeding more; the reader asks for
        // input only by returning NEED_MORE.
        while ((res = r.Take()) != WebSocketFrameReader::NEED_MORE) {
            const auto& f = r.Frame();
            if (res == WebSocketFrameReader::HEADER) {
                // Labels for action values 0 to 3.
                static const char* act[] = {"deliver", "invalid", "interleaved", "control"};
                out.events.push_back("H op=" + std::to_string(f.opcode) +
                                     " fin=" + std::to_string(f.fin) +
                                     " len=" + std::to_string(f.length) + " " + act[f.action]);
            } else if (res == WebSocketFrameReader::TEXT) {
                EXPECT_EQ(r.Piece()[r.PieceLength()], 0) << "piece not terminated";
                // Flags in the table: 0x1081 for a whole message in one piece, 0x1001 for its
                // first piece, 0x1000 for a middle piece and 0x1080 for the last. Bit 0x80 marks
                // the end and bit 0x01 the start.
                out.events.push_back("T " + Hex(r.Flags()) + " " + std::to_string(r.PieceLength()));
                out.text.append(r.Piece(), static_cast<std::size_t>(r.PieceLength()));
                out.pieces.push_back(r.PieceLength());
            } else {
                // A negative ControlLength means the payload was not kept, shown as <long>.
                std::string data = r.ControlLength() >= 0
                                       ? std::string(r.ControlData(), r.ControlLength())
                                       : "<long>";
                out.events.push_back("C op=" + std::to_string(f.opcode) +
                                     " fin=" + std::to_string(f.fin) + " data=" + data);
                // Only a final close frame stops the feed, so any bytes after it stay unread.
                if (f.opcode == 8 && f.fin) closed = true;
            }
        }
        if (closed || pos >= input.size()) break;
        // Never copies more than Wanted, so the reader decides where a frame ends and is never
        // handed bytes of the next one; chunk narrows each copy further to test split input.
        int want = r.Wanted();
        EXPECT_GT(want, 0);
        std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(want), input.size() - pos);
        if (chunk) n = std::min(n, chunk);
        std::memcpy(r.Next(), input.data() + pos, n);
        r.Advance(static_cast<int>(n));
        pos += n;
    }
    // consumed counts only the bytes actually copied to the reader.
    out.consumed = pos;
    return out;
}

// Opcode 1 text frame, masked unless told otherwise.
std::string Text(bool fin, const std::string& s, bool masked = true) {
    return ClientFrame(1, fin, s, masked);
}
// Opcode 0 continuation frame.
std::string Cont(bool fin, const std::string& s) { return ClientFrame(0, fin, s); }

// Letters that vary with position: i=0 gives a, i=1 gives h, i=2 gives o, so a misplaced byte
// changes the text.
std::string Pattern(std::size_t n) {
    std::string s(n, 'a');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
    return s;
}

struct Case {
    const char* name;
    std::string input;
    int limit;
    std::vector<std::string> events;
    std::string text;
};

}  // namespace

TEST(WebSocketFrameReader, TableOfFrameScripts) {
    const unsigned char zeroKey[4] = {0, 0, 0, 0};
    // A final ping with payload x, placed inside a fragmented message.
    std::string ping = ClientFrame(9, true, "x");
    // Masked text frame, 64-bit length 0x8000000000000005, zero key, then four zero bytes.
    std::string topBit =
        std::string("\x81\xFF", 2) + std::string("\x80\0\0\0\0\0\0\x05", 8) + std::string(8, '\0');
    // limit is the reader's buffer size, and a longer text frame comes out in pieces: 5000 bytes
    // at 2048 give 2048, 2048 and 5000 - 4096 = 904. The top-bit row's length prints as signed,
    // -2^63 + 5, and delivers no text. Its four key bytes are consumed, and the four zero bytes
    // after them parse as two empty, unmasked continuation headers.
    std::vector<Case> cases = {
        {"one masked frame",
         Text(true, "hello"),
         2048,
         {"H op=1 fin=1 len=5 deliver", "T 1081 5"},
         "hello"},
        {"unmasked frame accepted",
         Text(true, "hello", false),
         2048,
         {"H op=1 fin=1 len=5 deliver", "T 1081 5"},
         "hello"},
        {"zero key",
         ClientFrame(1, true, "abc", true, zeroKey),
         2048,
         {"H op=1 fin=1 len=3 deliver", "T 1081 3"},
         "abc"},
        {"empty final text delivers nothing",
         Text(true, ""),
         2048,
         {"H op=1 fin=1 len=0 deliver"},
         ""},
        {"fragmented with a ping between",
         Text(false, "Hel") + ping + Cont(true, "lo"),
         2048,
         {"H op=1 fin=0 len=3 deliver", "T 1001 3", "H op=9 fin=1 len=1 control",
          "C op=9 fin=1 data=x", "H op=0 fin=1 len=2 deliver", "T 1080 2"},
         "Hello"},
        {"three fragments",
         Text(false, "a") + Cont(false, "b") + Cont(true, "c"),
         2048,
         {"H op=1 fin=0 len=1 deliver", "T 1001 1", "H op=0 fin=0 len=1 deliver", "T 1000 1",
          "H op=0 fin=1 len=1 deliver", "T 1080 1"},
         "abc"},
        {"masked 5000 bytes in three pieces",
         Text(true, Pattern(5000)),
         2048,
         {"H op=1 fin=1 len=5000 deliver", "T 1001 2048", "T 1000 2048", "T 1080 904"},
         Pattern(5000)},
        {"binary skipped, text after it delivered",
         ClientFrame(2, true, "\x01\x02\x03") + Text(true, "ok"),
         2048,
         {"H op=2 fin=1 len=3 invalid", "H op=1 fin=1 len=2 deliver", "T 1081 2"},
         "ok"},
        {"continuation without open message",
         Cont(true, "zz") + Text(true, "y"),
         2048,
         {"H op=0 fin=1 len=2 invalid", "H op=1 fin=1 len=1 deliver", "T 1081 1"},
         "y"},
        {"text while a message is open is discarded",
         Text(false, "A") + Text(true, "B") + Cont(true, "C"),
         2048,
         {"H op=1 fin=0 len=1 deliver", "T 1001 1", "H op=1 fin=1 len=1 interleaved",
          "H op=0 fin=1 len=1 deliver", "T 1080 1"},
         "AC"},
        {"empty first piece and text after it are one message",
         Text(false, "") + Cont(true, "x"),
         2048,
         {"H op=1 fin=0 len=0 deliver", "T 1001 0", "H op=0 fin=1 len=1 deliver", "T 1080 1"},
         "x"},
        {"empty final continuation ends the message at that frame",
         Text(false, "status") + Cont(true, ""),
         2048,
         {"H op=1 fin=0 len=6 deliver", "T 1001 6", "H op=0 fin=1 len=0 deliver", "T 1080 0"},
         "status"},
        {"after an empty final continuation a continuation is invalid",
         Text(false, "abc") + Cont(true, "") + Cont(true, "q"),
         2048,
         {"H op=1 fin=0 len=3 deliver", "T 1001 3", "H op=0 fin=1 len=0 deliver", "T 1080 0",
          "H op=0 fin=1 len=1 invalid"},
         "abc"},
        {"empty continuation inside a message gives no piece",
         Text(false, "a") + Cont(false, "") + Cont(true, "b"),
         2048,
         {"H op=1 fin=0 len=1 deliver", "T 1001 1", "H op=0 fin=0 len=0 deliver",
          "H op=0 fin=1 len=1 deliver", "T 1080 1"},
         "ab"},
        {"message of empty frames only",
         Text(false, "") + Cont(true, "") + Text(true, "n"),
         2048,
         {"H op=1 fin=0 len=0 deliver", "T 1001 0", "H op=0 fin=1 len=0 deliver", "T 1080 0",
          "H op=1 fin=1 len=1 deliver", "T 1081 1"},
         "n"},
        {"control frame with FIN clear",
         ClientFrame(9, false, "p"),
         2048,
         {"H op=9 fin=0 len=1 control", "C op=9 fin=0 data=p"},
         ""},
        {"reserved data and control opcodes",
         ClientFrame(3, true, "r") + ClientFrame(0xB, true, "s") + Text(true, "t"),
         2048,
         {"H op=3 fin=1 len=1 invalid", "H op=11 fin=1 len=1 control", "C op=11 fin=1 data=s",
          "H op=1 fin=1 len=1 deliver", "T 1081 1"},
         "t"},
        {"pong ignored",
         ClientFrame(10, true, "") + Text(true, "a"),
         2048,
         {"H op=10 fin=1 len=0 control", "C op=10 fin=1 data=", "H op=1 fin=1 len=1 deliver",
          "T 1081 1"},
         "a"},
        {"close with status ends the stream",
         ClientFrame(8, true, std::string("\x03\xE8", 2) + "bye") + Text(true, "late"),
         2048,
         {"H op=8 fin=1 len=5 control", "C op=8 fin=1 data=" + std::string("\x03\xE8", 2) + "bye"},
         ""},
        {"control longer than the buffer is read in pieces",
         ClientFrame(9, true, Pattern(10)) + Text(true, "k"),
         4,
         {"H op=9 fin=1 len=10 control", "C op=9 fin=1 data=" + Pattern(10),
          "H op=1 fin=1 len=1 deliver", "T 1081 1"},
         "k"},
        {"oversized control payload is not kept",
         ClientFrame(9, true, Pattern(300)),
         2048,
         {"H op=9 fin=1 len=300 control", "C op=9 fin=1 data=<long>"},
         ""},
        {"64-bit length with top bit set counts as empty",
         topBit + Text(true, "n"),
         2048,
         {"H op=1 fin=1 len=-9223372036854775803 deliver", "H op=0 fin=0 len=0 invalid",
          "H op=0 fin=0 len=0 invalid", "H op=1 fin=1 len=1 deliver", "T 1081 1"},
         "n"},
        {"small buffer splits a message",
         Text(true, "abcdefghij"),
         4,
         {"H op=1 fin=1 len=10 deliver", "T 1001 4", "T 1000 4", "T 1080 2"},
         "abcdefghij"},
    };
    for (const Case& c : cases) {
        // Each script also runs with 1-byte and 3-byte feeds, so results must not depend on where
        // the input is split.
        for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(3)}) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            Fed f = Feed(c.input, c.limit, chunk);
            EXPECT_EQ(f.events, c.events);
            EXPECT_EQ(f.text, c.text);
        }
    }
}

TEST(WebSocketFrameReader, LengthsAcrossTheEncodingBorders) {
    for (std::size_t n : {std::size_t(0), std::size_t(125), std::size_t(126), std::size_t(65535),
                          std::size_t(65536)}) {
        SCOPED_TRACE(n);
        std::string payload = Pattern(n);
        std::string frame = ClientFrame(1, true, payload);
        // Header plus a 4-byte mask: 2+4 below 126, 2+2+4 up to 65535, and 2+8+4 above that; for
        // example, 126 bytes of payload give a 134-byte frame.
        EXPECT_EQ(frame.size(), n + (n < 126 ? 6 : n <= 0xFFFF ? 8 : 14));
        Fed f = Feed(frame, 2048);
        EXPECT_EQ(f.text, payload);
        // Piece count is ceil(n/2048): 0 for an empty frame, and 32 for both 65535 (last piece
        // 2047) and 65536.
        ASSERT_EQ(f.pieces.size(), (n + 2047) / 2048);
        for (std::size_t i = 0; i < f.pieces.size(); ++i) {
            std::size_t expect = std::min<std::size_t>(2048, n - i * 2048);
            EXPECT_EQ(static_cast<std::size_t>(f.pieces[i]), expect);
        }
        if (!f.pieces.empty()) {
            // events[0] is the header, so events[1] is the first piece.
            unsigned first = f.pieces.size() == 1 ? 0x1081 : 0x1001;
            EXPECT_EQ(f.events[1], "T " + Hex(first) + " " + std::to_string(f.pieces[0]));
            EXPECT_EQ(f.events.back().substr(0, 6), f.pieces.size() == 1 ? "T 1081" : "T 1080");
        }
        // The reader takes exactly the frame, no more.
        EXPECT_EQ(f.consumed, frame.size());
    }
}

TEST(WebSocketFrameReader, NeverTakesBytesOfTheNextFrame) {
    // Everything after the close frame stays unread; so does the rest after a piece boundary.
    std::string input = Text(true, "abc") + ClientFrame(8, true, "") + "GARBAGE";
    Fed f = Feed(input, 2048);
    // GARBAGE is the seven bytes after the close frame.
    EXPECT_EQ(f.consumed, input.size() - 7);
}

TEST(WebSocketFrameEncoder, HeadersForTheLengthBorders) {
    struct Row {
        uint64_t length;
        std::vector<unsigned char> head;
    } rows[] = {
        {0, {0x81, 0x00}},
        {125, {0x81, 0x7D}},
        {126, {0x81, 0x7E, 0x00, 0x7E}},
        {65535, {0x81, 0x7E, 0xFF, 0xFF}},
        {65536, {0x81, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00}},
    };
    // Lengths up to 125 fit in the second byte. Lengths 126 to 65535 use marker 0x7E and two
    // big-endian bytes, and larger ones use 0x7F and eight, so 65536 ends 01 00 00. The second
    // byte carries no mask bit, and the return value is the header size.
    for (const Row& r : rows) {
        unsigned char out[10];
        int n = WebSocket::EncodeFrameHeader(0x81, r.length, out);
        EXPECT_EQ(std::vector<unsigned char>(out, out + n), r.head) << r.length;
    }
    unsigned char out[10];
    WebSocket::EncodeFrameHeader(0x1081, 1, out);
    EXPECT_EQ(out[0], 0x81) << "only FIN and the opcode bit are taken from the flags";
    WebSocket::EncodeFrameHeader(0x01, 1, out);
    EXPECT_EQ(out[0], 0x01);
    // 0x7E has neither bit 0x80 nor bit 0x01, so the first byte is 0.
    WebSocket::EncodeFrameHeader(0x7E, 1, out);
    EXPECT_EQ(out[0], 0x00);
    // The bytes come back reversed, as on a little-endian host.
    EXPECT_EQ(WebSocket::HostToNetwork64(0x0102030405060708ULL), 0x0807060504030201ULL);
}

TEST(WebSocketDigest, AcceptKeyAndBase64Lines) {
    WebSocket ws;
    // Maps a client key to the accept value used in the handshake answer.
    EXPECT_EQ(ws.AcceptValue("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    std::string digest, b64;
    // SHA1 writes the 20 raw digest bytes; the first and last are spot-checked.
    ws.SHA1("abc", digest);
    ASSERT_EQ(digest.size(), 20u);
    EXPECT_EQ(static_cast<unsigned char>(digest[0]), 0xA9);
    EXPECT_EQ(static_cast<unsigned char>(digest[19]), 0x9D);
    EXPECT_EQ(ws.Base64("", b64), "");
    EXPECT_EQ(ws.Base64("f", b64), "Zg==");
    // 60 bytes -> 80 characters: one line of 64, a line feed, 16 more, no final line feed.
    std::string out = ws.Base64(std::string(60, '\xFF'), b64);
    ASSERT_EQ(out.size(), 81u);
    EXPECT_EQ(out[64], '\n');
    EXPECT_EQ(out.find('\n', 65), std::string::npos);
}

TEST(WebSocketDigest, FixedNotFoundAnswer) {
    const std::string expected =
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/html\r\nAccess-Control-Allow-Origin: *\r\n"
        "Connection: Close\r\nContent-Length: 40\r\n\r\n<html><body>404 Not Found</body></html>\n";
    // 162 bytes: the header block plus a 40-byte body, whose size the next check derives from the
    // text itself.
    EXPECT_EQ(WebSocket::NOT_FOUND_LENGTH, 162);
    EXPECT_EQ(std::string(WebSocket::NOT_FOUND, WebSocket::NOT_FOUND_LENGTH), expected);
    // The bytes after the blank line that ends the headers must equal Content-Length, 40.
    EXPECT_EQ(expected.size() - expected.find("\r\n\r\n") - 4, 40u);
}
