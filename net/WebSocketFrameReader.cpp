/*
 * Decodes a WebSocket frame stream that the caller feeds in, with no I/O of its own. The caller
 * writes up to Wanted() bytes at Next(), reports them with Advance(), and then calls Take().
 * Take() moves through HEAD, BODY and END states: it grows the header to its full size, parses it,
 * and then hands out the payload in pieces of at most limit bytes, unmasked in place at the start
 * of buffer. Text pieces come back as TEXT and short control payloads as CONTROL, while other
 * frames are read and dropped.
 */
#include "net/WebSocketFrameReader.h"

#include <algorithm>
#include <cstring>

WebSocketFrameReader::WebSocketFrameReader(char* buffer, int limit)
    : buffer(buffer), limit(limit) {}

char* WebSocketFrameReader::Next() {
    // In HEAD, bytes go into the header array. Otherwise they go into buffer, after the part of
    // the piece read so far.
    if (state == HEAD) return reinterpret_cast<char*>(head) + headHave;
    return buffer + pieceHave;
}

int WebSocketFrameReader::Wanted() const {
    if (state == HEAD) return headNeed - headHave;
    if (state == BODY) return pieceNeed - pieceHave;
    return 0;
}

void WebSocketFrameReader::Advance(int count) {
    if (count <= 0) return;
    // Clamping keeps an over-report from counting bytes past the current header or piece.
    count = std::min(count, Wanted());
    if (state == HEAD)
        headHave += count;
    else if (state == BODY)
        pieceHave += count;
}

void WebSocketFrameReader::ParseHeader() {
    Header h;
    h.fin = (head[0] >> 7) & 1;
    h.rsv1 = (head[0] >> 6) & 1;
    h.rsv2 = (head[0] >> 5) & 1;
    h.rsv3 = (head[0] >> 4) & 1;
    h.opcode = head[0] & 0x0F;
    h.mask = (head[1] >> 7) & 1;
    h.lengthCode = head[1] & 0x7F;
    int p = 2;
    if (h.lengthCode == 126) {
        // Extended lengths are big-endian.
        h.length = (static_cast<long long>(head[2]) << 8) | head[3];
        p = 4;
    } else if (h.lengthCode == 127) {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | head[2 + i];
        h.length = static_cast<long long>(v);
        p = 10;
    } else {
        h.length = h.lengthCode;
    }
    if (h.mask) std::memcpy(h.key, head + p, 4);

    if (h.opcode & OPCODE_CONTROL_BIT)
        h.action = CONTROL_FRAME;
    else if (h.opcode == OPCODE_TEXT && openOpcode)
        h.action = DISCARD_INTERLEAVED;
    else if (h.opcode == OPCODE_TEXT || (h.opcode == OPCODE_CONTINUATION && openOpcode))
        h.action = DELIVER;
    else
        h.action = DISCARD_INVALID;

    frame = h;
    // A length that is negative as a signed 64-bit value leaves nothing to read.
    remaining = h.length > 0 ? static_cast<uint64_t>(h.length) : 0;
    offset = 0;
    flags = openOpcode ? FRAME_TEXT : (FRAME_TEXT | FRAME_FIRST);
    // An empty frame that opens or ends a message of several frames still gives its piece, so
    // that the message is handled at its final frame. An empty message of one frame gives none.
    emptyPiece = h.action == DELIVER && remaining == 0 && (openOpcode ? h.fin : !h.fin);
    // A payload of at most 125 bytes (the size of control) is kept. A longer one gives -1 and is
    // only skipped.
    controlLength = (h.action == CONTROL_FRAME && remaining <= sizeof(control))
                        ? static_cast<int>(remaining)
                        : -1;
}

void WebSocketFrameReader::BeginPiece() {
    pieceHave = 0;
    // When remaining is 0, pieceNeed is 0, and Take reads that as the end of the payload.
    pieceNeed = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(limit), remaining));
}

WebSocketFrameReader::Result WebSocketFrameReader::Deliver(int n) {
    // This relies on the room for limit + 1 bytes: a piece of limit bytes gets its terminator at
    // buffer[limit].
    buffer[n] = 0;
    openOpcode = OPCODE_TEXT;
    pieceLength = n;
    pieceFlags = flags;
    if (frame.fin && remaining == 0) pieceFlags |= FRAME_FIN;
    flags &= ~FRAME_FIRST;
    return TEXT;
}

WebSocketFrameReader::Result WebSocketFrameReader::Take() {
    for (;;) {
        switch (state) {
        case HEAD:
            if (headHave < headNeed) return NEED_MORE;
            if (headNeed == 2) {
                unsigned code = head[1] & 0x7F;
                // Example: code 126 with the mask bit set needs 2 length bytes plus 4 key bytes,
                // so headNeed becomes 8 and the next pass returns NEED_MORE until those bytes
                // arrive.
                int more = (code == 126 ? 2 : code == 127 ? 8 : 0) + ((head[1] & 0x80) ? 4 : 0);
                if (more) {
                    headNeed = 2 + more;
                    continue;
                }
            }
            ParseHeader();
            state = BODY;
            BeginPiece();
            return HEADER;
        case BODY: {
            if (pieceNeed == 0) {
                if (emptyPiece) {
                    emptyPiece = false;
                    return Deliver(0);
                }
                state = END;
                continue;
            }
            if (pieceHave < pieceNeed) return NEED_MORE;
            int n = pieceHave;
            bool deliver = frame.action == DELIVER;
            bool keep = frame.action == CONTROL_FRAME && controlLength > 0;
            if (frame.mask && (deliver || keep)) {
                // The key index carries on from offset, so a piece that starts at payload byte 5
                // begins with key[1].
                for (int i = 0; i < n; ++i) buffer[i] ^= frame.key[(offset + i) % 4];
            }
            if (keep) std::memcpy(control + offset, buffer, static_cast<std::size_t>(n));
            offset += static_cast<uint64_t>(n);
            remaining -= static_cast<uint64_t>(n);
            BeginPiece();
            // Pieces of discarded frames are counted but never returned, and the next piece
            // overwrites them.
            if (deliver) return Deliver(n);
            continue;
        }
        case END:
            state = HEAD;
            headHave = 0;
            headNeed = 2;
            if (frame.action == CONTROL_FRAME) return CONTROL;
            // Clearing openOpcode closes the message, so a later continuation frame is classed as
            // DISCARD_INVALID.
            if (frame.action == DELIVER && frame.fin) openOpcode = 0;
            continue;
        }
    }
}
