#pragma once
// The pure reader of a WebSocket connection's frame stream.
#include <cstdint>

// Frame opcodes, the low four bits of a frame's first byte. Control opcodes (8 to 15) have
// OPCODE_CONTROL_BIT set; the first byte of a frame that ends its message has FIN_BIT set.
constexpr unsigned OPCODE_CONTINUATION = 0x0;
constexpr unsigned OPCODE_TEXT = 0x1;
constexpr unsigned OPCODE_CLOSE = 0x8;
constexpr unsigned OPCODE_PING = 0x9;
constexpr unsigned OPCODE_PONG = 0xA;
constexpr unsigned OPCODE_CONTROL_BIT = 0x8;
constexpr unsigned FIN_BIT = 0x80;

// Flags of a received text piece.
constexpr unsigned FRAME_FIRST = 0x0001;  // first piece of a message
constexpr unsigned FRAME_FIN = 0x0080;    // last piece of a message
constexpr unsigned FRAME_TEXT = 0x1000;   // every piece

// Reads the frame stream of one connection: bytes in, results out, no socket inside.
// The caller writes at most Wanted() bytes to Next(), reports them with Advance(), then calls
// Take() until it returns NEED_MORE. The reader never wants a byte beyond the current frame,
// so nothing of the next frame is ever taken from the socket.
class WebSocketFrameReader {
public:
    enum Result {
        NEED_MORE,  // feed more bytes
        HEADER,     // a frame header is complete: Frame()
        TEXT,       // a text piece is ready: Piece(), PieceLength(), Flags()
        CONTROL,    // a control frame's payload has been read: Frame(), ControlData()
    };
    enum Action {
        DELIVER,              // text, or a continuation of the open message
        DISCARD_INVALID,      // binary, reserved, or a continuation with no open message
        DISCARD_INTERLEAVED,  // a text frame while a message is open
        CONTROL_FRAME,        // opcodes 8 to 15 (OPCODE_CONTROL_BIT)
    };
    struct Header {
        unsigned fin = 0, rsv1 = 0, rsv2 = 0, rsv3 = 0, opcode = 0, mask = 0;
        unsigned lengthCode = 0;  // 0-125, 126 or 127 as sent
        long long length = 0;     // payload length as sent; a negative 64-bit value counts as 0
        unsigned char key[4] = {0, 0, 0, 0};
        Action action = DISCARD_INVALID;
    };

    // `buffer` has room for `limit` + 1 bytes; pieces are put at its start.
    WebSocketFrameReader(char* buffer, int limit);

    char* Next();
    int Wanted() const;
    void Advance(int count);
    Result Take();

    const Header& Frame() const { return frame; }
    const char* Piece() const { return buffer; }
    int PieceLength() const { return pieceLength; }
    unsigned Flags() const { return pieceFlags; }
    // Bytes of the current frame's payload received so far.
    long long Received() const { return static_cast<long long>(offset); }
    // Payload of the last control frame when it was short enough to echo (at most 125 bytes).
    const char* ControlData() const { return control; }
    int ControlLength() const { return controlLength; }
    // The opcode of the message whose final frame has not come yet (OPCODE_TEXT), else 0.
    int OpenOpcode() const { return openOpcode; }

private:
    enum State { HEAD, BODY, END };
    void ParseHeader();
    void BeginPiece();
    Result Deliver(int n);

    char* buffer;
    int limit;
    State state = HEAD;
    unsigned char head[14] = {};
    int headHave = 0;
    int headNeed = 2;
    Header frame;
    uint64_t remaining = 0;
    uint64_t offset = 0;
    int pieceNeed = 0;
    int pieceHave = 0;
    int pieceLength = 0;
    unsigned flags = 0;
    unsigned pieceFlags = 0;
    bool emptyPiece = false;  // the current empty frame still gives its piece
    int openOpcode = 0;
    char control[125] = {};
    int controlLength = 0;
};
