/*
 * Implements the connection side of the endpoint: the HTTP request head is read into a zeroed
 * buffer of messageLimit + 1 bytes, the server link is asked whether to answer or upgrade it, the
 * 101 or the fixed 404 is written, and then frames are read through the frame reader. HandShake
 * must run before HandleMessage, because bytes that arrived after the head wait in `pending` and
 * are fed to the reader before any further socket read. Writes in this file go through Write under
 * writeLock. `answering` keeps frames a session sends before the 101 in `held`, `closing` blocks
 * anything after a close answer or refusal, and `pingWanted` lets the server's watch request a
 * ping without waiting for the lock.
 */
#include "net/WebSocket.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include "core/Logger.h"
#include "net/Socket.h"
#include "net/WebSocketLink.h"

// The connection role: the upgrade handshake, the frame loop, sending, and the raw read and write.

namespace {

constexpr const char* kFile = "WebSocket";
const char SWITCHING[] = "HTTP/1.1 101 Switching Protocols\r\n";

using platform::WSAECONNABORTED;
using platform::WSAECONNREFUSED;
using platform::WSAECONNRESET;
using platform::WSAEMSGSIZE;
using platform::WSAENOBUFS;
using platform::WSAESHUTDOWN;

// Socket handle for log lines; 0 when the connection has no socket.
int HandleOf(const Socket* s) { return s ? static_cast<int>(s->GetHandle()) : 0; }

// Copy of a request head for the trace dump with the values of credential fields blanked.
std::string Redacted(const char* head, int length) {
    // Works on a copy, so the buffer that is parsed keeps the real values.
    std::string out(head, static_cast<std::size_t>(length));
    static const char* const secret[] = {"cookie:", "authorization:", "proxy-authorization:"};
    std::size_t line = 0;
    while (line < out.size()) {
        std::size_t end = out.find('\n', line);
        if (end == std::string::npos) end = out.size();
        for (const char* name : secret) {
            std::size_t n = std::strlen(name);
            // A field name is matched only at the start of a line and without regard to case; the
            // length check keeps the comparison inside the line.
            if (end - line >= n && strncasecmp(out.c_str() + line, name, n) == 0) {
                // Each character after the name becomes '*' except spaces and '\r', so the line
                // keeps its length and shape. For example, "Cookie: a=b\r" becomes "Cookie: ***\r"
                // and "Authorization: Bearer xy\r" becomes "Authorization: ****** **\r".
                for (std::size_t i = line + n; i < end; ++i)
                    if (out[i] != '\r' && out[i] != ' ') out[i] = '*';
            }
        }
        // Steps past the '\n'. When the last line has no '\n', end is out.size() and the loop
        // stops.
        line = end + 1;
    }
    return out;
}

// Trace dumps of a request head go through here, so credential values never reach the log.
void DumpHead(const char* head, int length) {
    std::string copy = Redacted(head, length);
    ZAVO_DUMP(copy.data(), copy.size());
}
}  // namespace

// Sent for a plain request no session answers, for a head that does not fit the buffer, and for a
// refused upgrade. The body is exactly the 40 bytes its Content-Length gives.
const char WebSocket::NOT_FOUND[] =
    "HTTP/1.1 404 Not Found\r\n"
    "Content-Type: text/html\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Connection: Close\r\n"
    "Content-Length: 40\r\n"
    "\r\n"
    "<html><body>404 Not Found</body></html>\n";
// sizeof counts the terminating 0, which is not sent.
const int WebSocket::NOT_FOUND_LENGTH = sizeof(WebSocket::NOT_FOUND) - 1;

WebSocket::WebSocket(Socket* socket, bool secure, int messageLimit)
    : secure(secure),
      socket(socket),
      messageLimit(messageLimit > 0 ? messageLimit : DEFAULT_MESSAGE_LIMIT) {
    // The extra byte, zeroed like the rest, stays 0 because reads never fill past messageLimit, so
    // strstr in ReadRequestHead always stops inside the buffer. The frame reader works in the same
    // buffer with messageLimit as its capacity.
    buffer = new char[static_cast<std::size_t>(this->messageLimit) + 1]();
    reader = std::make_unique<WebSocketFrameReader>(buffer, this->messageLimit);
}

// The connection owns its socket and buffer, and both are freed here.
WebSocket::~WebSocket() {
    // A server still listening would leave running threads that point at this object.
    if (running) Close();
    delete socket;
    delete[] buffer;
}

// Raw read and write

// A positive count as it is; -1 with the socket's error; 0 (the peer closed) with WSAECONNRESET.
int WebSocket::Outcome(int n, const char* tag) {
    // Callers treat any result <= 0 as the end of the connection. A read of 0 (orderly close by
    // the peer) is reported as WSAECONNRESET, so lastError says why the connection ended.
    if (n > 0) return n;
    if (n < 0) {
        lastError = socket->GetError();
        return -1;
    }
    lastError = WSAECONNRESET;
    ZAVO_LOG(LOG_DEBUG, tag, "ソケットがクローズされました(ソケット:{%d})。", HandleOf(socket));
    return 0;
}

int WebSocket::Read(char* data, int size) {
    if (!socket) return 0;
    return Outcome(socket->Read(data, size), "WebSocket::Read");
}

// Holding writeLock for the whole write keeps frames from different threads from interleaving on
// the wire. The lock is recursive because HandShake, RefuseUpgrade, WriteCloseAnswer and
// SendTextMessage call this while already holding it.
int WebSocket::Write(const char* data, int length) {
    RecursiveMutexLock lock(writeLock);
    if (!socket) return 0;
    if (closing) {
        // Nothing may follow the close answer on the wire.
        lastError = WSAESHUTDOWN;
        return -1;
    }
    const int n = Outcome(socket->Write(data, length), "WebSocket::Write");
    // A peer that stopped reading: the stream may hold part of a frame, so nothing more is sent.
    if (n < 0 && lastError == platform::WSAETIMEDOUT) {
        ZAVO_LOG(LOG_WARN, "WebSocket::Write",
                 "送信がタイムアウトしたため、接続をクローズします。(ソケット:{%d})",
                 HandleOf(socket));
        // Closing the socket makes the connection's pending read fail, which ends its frame loop.
        socket->Close();
    }
    return n;
}

// Asks for a keep-alive ping; true once it is out. The watch never waits for the connection:
// when a writer holds it, that writer sends the ping after its frame; a ping never goes into a
// full send buffer (it is asked for again later).
bool WebSocket::SendPing() {
    // The flag is set before the lock is tried, so a thread that holds writeLock sees it in
    // WriteWantedPing after its own frame. The result is also true when the flag was dropped
    // because the connection is closing or has no socket.
    pingWanted = true;
    if (writeLock.TryLock()) {
        WriteWantedPing();
        writeLock.Unlock();
    }
    return !pingWanted;
}

// Under writeLock, between frames.
void WebSocket::WriteWantedPing() {
    // FIN plus the ping opcode, with an empty payload.
    static const char ping[2] = {static_cast<char>(0x89), 0x00};
    // While the 101 is pending nothing may precede it, so the flag stays set and the ping waits.
    if (!pingWanted || answering) return;
    if (closing || !socket) {
        pingWanted = false;
        return;
    }
    // A zero-timeout poll for writability. When the send buffer is full the flag stays set for a
    // later attempt rather than blocking the watch.
    if (platform::WaitSocket(socket->GetHandle(), POLLOUT, 0) <= 0) return;
    pingWanted = false;
    Write(ping, 2);
}

// Field names are matched without regard to ASCII case (an exact match first).
const char* WebSocket::RequestField(const char* name) const {
    // With several fields differing only in case, the first met in the container's iteration order
    // wins.
    auto it = request.values.find(name);
    if (it != request.values.end()) return it->second.c_str();
    for (const auto& field : request.values)
        if (strcasecmp(field.first.c_str(), name) == 0) return field.second.c_str();
    return nullptr;
}

// Handshake

// Reads the request head into `request`; bytes after it stay for the frame loop.
bool WebSocket::ReadRequestHead(WebSocketServerLink& server) {
    const char* end = nullptr;
    for (;;) {
        // Checked before each read, so a stopped server ends handshakes between reads.
        if (!server.Running()) {
            lastError = WSAECONNABORTED;
            return false;
        }
        // Reads at most up to messageLimit, leaving the final zero byte untouched.
        int n = Read(buffer + buffered, messageLimit - buffered);
        if (n <= 0) return false;
        buffered += n;
        // The buffer is zero beyond `buffered`; a 0 byte in the head hides its end.
        end = std::strstr(buffer, "\r\n\r\n");
        if (end) break;
        // A head that fills the buffer without ending is answered with the 404. For example, with
        // the default limit of 2048, a head of 2100 bytes is refused.
        if (buffered >= messageLimit) {
            lastError = WSAENOBUFS;
            Write(NOT_FOUND, NOT_FOUND_LENGTH);
            return false;
        }
    }
    // Includes the four terminator bytes: a terminator found at offset 100 gives a head of 104
    // bytes.
    int headLength = static_cast<int>(end - buffer) + 4;
    if (ZAVO_LOG(LOG_TRACE, "WebSocket::HandShake", "受信データ:{%d}バイト", headLength))
        DumpHead(buffer, headLength);
    request.Parse(buffer, headLength);
    // The head is complete, so the server's watch stops timing this connection's request deadline.
    deadline = 0;

    // Bytes after the head are already frame data. `buffered` now counts only them, and
    // HandleMessage lowers it as it consumes `pending`.
    int rest = buffered - headLength;
    if (rest > 0) pending.assign(buffer + headLength, buffer + buffered);
    pendingUsed = 0;
    buffered = rest > 0 ? rest : 0;
    return true;
}

// Asks the sessions once per offered protocol token (or once with none) until one admits the
// upgrade; `chosen` is the admitted token. An admitted empty token is still a refusal.
bool WebSocket::OfferUpgrade(WebSocketServerLink& server, const std::string& target,
                             std::string& chosen) {
    // Without a protocol header the sessions are asked once with a null protocol; `chosen` stays
    // empty and their answer is the result.
    const char* offered = RequestField("Sec-WebSocket-Protocol");
    if (!offered || !*offered) {
        ZAVO_LOG(LOG_DEBUG, "WebSocket::HandShake",
                 "クライアント接続の検証(OnConnect):リクエスト=[{%s}]", target.c_str());
        return server.OfferUpgrade(this, target.c_str(), nullptr);
    }
    std::istringstream list{std::string(offered)};
    std::string token;
    // The header is split at commas and each token trimmed of blanks, so "chat, superchat" asks
    // for "chat" first, then "superchat". The first session that admits a token ends the search.
    while (std::getline(list, token, ',')) {
        std::size_t b = token.find_first_not_of(" \t");
        std::size_t e = token.find_last_not_of(" \t");
        // A token of only blanks becomes empty, and an admitted empty token counts as a refusal.
        token = b == std::string::npos ? std::string() : token.substr(b, e - b + 1);
        ZAVO_LOG(LOG_DEBUG, "WebSocket::HandShake",
                 "クライアント接続の検証(OnConnect):リクエスト=[{%s}] プロトコル=[{%s}]",
                 target.c_str(), token.c_str());
        if (server.OfferUpgrade(this, target.c_str(), token.c_str())) {
            chosen = token;
            return !chosen.empty();
        }
    }
    return false;
}

// Holding writeLock while the refusal goes out keeps any session frame from slipping in before it.
bool WebSocket::RefuseUpgrade() {
    RecursiveMutexLock lock(writeLock);
    lastError = WSAECONNREFUSED;
    Write(NOT_FOUND, NOT_FOUND_LENGTH);
    if (ZAVO_LOG(LOG_TRACE, "WebSocket::HandShake", "送信データ:{%d}バイト", NOT_FOUND_LENGTH))
        ZAVO_DUMP(NOT_FOUND, NOT_FOUND_LENGTH);
    // What a session sent meanwhile never goes out, nor anything after the refusal.
    answering = false;
    held.clear();
    // Set only after the 404 is written, since Write refuses everything once `closing` is true.
    closing = true;
    return false;
}

bool WebSocket::HandShake(WebSocketServerLink& server) {
    if (!ReadRequestHead(server)) return false;
    const std::string& method = request.values["$1"];
    const std::string& target = request.values["$2"];
    const std::string& version = request.values["$3"];

    // A request without a key is a plain HTTP request. When a session answers it, the connection
    // still ends after that answer; otherwise the 404 is sent.
    const char* key = RequestField("Sec-WebSocket-Key");
    if (!key || !*key) {
        ZAVO_LOG(LOG_DEBUG, "WebSocket::HandShake",
                 "クライアント接続の検証(OnRequest):リクエスト=[{%s}][{%s}][{%s}]", method.c_str(),
                 target.c_str(), version.c_str());
        if (server.OfferRequest(this, method.c_str(), target.c_str(), version.c_str()))
            return false;
        lastError = WSAECONNREFUSED;
        Write(NOT_FOUND, NOT_FOUND_LENGTH);
        return false;
    }

    if (!server.TakeClientPlace(this)) {
        // Beyond the client limit: closed without an answer, the sessions never asked.
        lastError = WSAECONNREFUSED;
        return false;
    }
    HttpHeader answer;
    answer["Upgrade"] = "websocket";
    answer["Connection"] = "Upgrade";
    answer["Sec-WebSocket-Accept"] = AcceptValue(key);
    std::string chosen;
    {
        // A session may start sending from its OnConnect: its frames wait for the 101.
        RecursiveMutexLock lock(writeLock);
        // Set before any session is asked, so frames sent from OnConnect are held until the 101 is
        // out.
        answering = true;
    }
    if (!OfferUpgrade(server, target, chosen)) {
        // The place taken above is given back, so a refused upgrade does not count against the
        // client limit.
        server.ReturnClientPlace(this);
        return RefuseUpgrade();
    }
    if (!chosen.empty()) answer["Sec-WebSocket-Protocol"] = chosen;

    // The answer's fields follow the 101 status line in the header container's order, and an empty
    // line ends the head.
    std::string text = SWITCHING;
    for (const auto& field : answer.values) {
        text += field.first;
        text += ": ";
        text += field.second;
        text += "\r\n";
    }
    text += "\r\n";
    // The lock is held from the 101 through flushing `held`, so a frame sent from another thread
    // cannot come between them or overtake the held ones.
    RecursiveMutexLock lock(writeLock);
    // Starts the keep-alive clock from the moment of the upgrade.
    heardAt = platform::SteadyNowMs();
    Write(text.data(), static_cast<int>(text.size()));
    if (ZAVO_LOG(LOG_TRACE, "WebSocket::HandShake", "送信データ:{%d}バイト",
                 static_cast<int>(text.size())))
        ZAVO_DUMP(text.data(), text.size());
    answering = false;
    for (const std::string& frame : held)
        if (!closing) Write(frame.data(), static_cast<int>(frame.size()));
    held.clear();
    return true;
}

// Frames

bool WebSocket::WriteCloseAnswer() {
    // A close frame with no payload, written before `closing` is set. Returning false ends the
    // frame loop.
    static const char close[2] = {static_cast<char>(0x88), 0x00};
    RecursiveMutexLock lock(writeLock);
    Write(close, 2);
    closing = true;
    return false;
}

// Acts on one result of the frame reader; false ends the connection.
bool WebSocket::HandleFrameResult(WebSocketServerLink& server,
                                  WebSocketFrameReader::Result result) {
    // HEADER results are only logged; frames marked for discarding are skipped by the reader, and
    // the loop goes on.
    const WebSocketFrameReader::Header& f = reader->Frame();
    switch (result) {
    case WebSocketFrameReader::HEADER:
        if (f.lengthCode < 126)
            ZAVO_LOG(LOG_TRACE, "WebSocket::HandleMessage",
                     "WebSocketFrame7bit: FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
                     "opcode=[{%02X}] MASK=[{%X}] payload=[{%lld}]",
                     f.fin, f.rsv1, f.rsv2, f.rsv3, f.opcode, f.mask, f.length);
        else if (f.lengthCode == 126)
            ZAVO_LOG(LOG_TRACE, "WebSocket::HandleMessage",
                     "WebSocketFrame16bit: FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
                     "opcode=[{%02X}] MASK=[{%X}] payload=[{%lld}]",
                     f.fin, f.rsv1, f.rsv2, f.rsv3, f.opcode, f.mask, f.length);
        else
            ZAVO_LOG(LOG_TRACE, "WebSocket::HandleMessage",
                     "WebSocketFrame64bit: FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
                     "opcode=[{%02X}] MASK=[{%X}] payload=[{%lld}]",
                     f.fin, f.rsv1, f.rsv2, f.rsv3, f.opcode, f.mask, f.length);
        if (f.action == WebSocketFrameReader::DISCARD_INTERLEAVED)
            ZAVO_LOG(
                LOG_DEBUG, "WebSocket::HandleMessage",
                "受信中のメッセージ(OPCODE:{%02X})が完了する前に、新しいメッセージ(OPCODE:{%02X}"
                ")を受信しました(無視します)。",
                openMessage, f.opcode);
        else if (f.action == WebSocketFrameReader::DISCARD_INVALID)
            ZAVO_LOG(LOG_DEBUG, "WebSocket::HandleMessage",
                     "無効なメッセージ(OPCODE:{%02X})を受信しました(無視します)。", f.opcode);
        return true;

    case WebSocketFrameReader::TEXT: {
        int length = reader->PieceLength();
        if (ZAVO_LOG(LOG_TRACE, "WebSocket::HandleMessage",
                     "テキストメッセージ受信(受信/全体):{%d}/{%d}",
                     static_cast<int>(reader->Received()), static_cast<int>(f.length)))
            ZAVO_DUMP(reader->Piece(), static_cast<std::size_t>(length));
        ZAVO_LOG(
            LOG_DEBUG, "WebSocket::HandleMessage",
            "メッセージ受信(OnTextMessage):メッセージ=[{%s}] データ長=[{%d}] フレーム区分=[{%04X}]",
            reader->Piece(), length, reader->Flags());
        // Each piece the reader yields goes to the sessions with the reader's flags, so a long
        // message may arrive in several calls.
        server.DeliverText(this, reader->Piece(), length, reader->Flags());
        return true;
    }

    case WebSocketFrameReader::CONTROL:
        // A control frame without FIN is logged and ignored.
        if (!f.fin) {
            ZAVO_LOG(LOG_DEBUG, "WebSocket::HandleMessage",
                     "FINビットが1でない制御フレームを受信しました(無視します)。");
            return true;
        }
        switch (f.opcode) {
        // Opcodes 8, 9 and 10 are close, ping and pong.
        case 8:
            ZAVO_LOG(LOG_DEBUG, "WebSocket::HandleMessage", "CLOSE要求への応答を送信します。");
            return WriteCloseAnswer();
        case 9: {
            ZAVO_LOG(LOG_DEBUG, "WebSocket::HandleMessage", "PING要求への応答を送信します。");
            // The pong carries the ping's data when it is of a valid control size.
            char pong[2 + 125];
            // A negative control length gives an empty pong. A ping carrying "abc" is answered
            // with 0x8A, 0x03, 'a', 'b', 'c', which is 5 bytes.
            int n = std::max(reader->ControlLength(), 0);
            pong[0] = static_cast<char>(0x8A);
            pong[1] = static_cast<char>(n);
            if (n) std::memcpy(pong + 2, reader->ControlData(), static_cast<std::size_t>(n));
            // A failed pong write ends the connection.
            return Write(pong, 2 + n) > 0;
        }
        case 10:
            ZAVO_LOG(LOG_DEBUG, "WebSocket::HandleMessage", "PONG要求を受信しました(無視します)。");
            return true;
        default:
            ZAVO_LOG(LOG_DEBUG, "WebSocket::HandleMessage",
                     "無効なメッセージ(OPCODE:{%02X})を受信しました(無視します)。", f.opcode);
            return true;
        }

    case WebSocketFrameReader::NEED_MORE: break;
    }
    return true;
}

bool WebSocket::HandleMessage(WebSocketServerLink& server) {
    for (;;) {
        WebSocketFrameReader::Result r;
        // Every result the reader can give from the bytes it has is handled before another read.
        // openMessage is updated after each result, so the interleaving log shows the message that
        // was open before the new frame.
        while ((r = reader->Take()) != WebSocketFrameReader::NEED_MORE) {
            bool go = HandleFrameResult(server, r);
            openMessage = reader->OpenMessage();
            if (!go) return false;
        }
        // Checked before each read, so a stopped server ends the loop between reads.
        if (!server.Running()) {
            lastError = WSAECONNABORTED;
            return false;
        }
        // The reader decides how many bytes it wants next and where in the buffer they go.
        int want = reader->Wanted();
        char* to = reader->Next();
        int got;
        if (pendingUsed < pending.size()) {
            // Bytes that came with the request head are the start of the stream.
            got = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(want),
                                                         pending.size() - pendingUsed));
            std::memcpy(to, pending.data() + pendingUsed, static_cast<std::size_t>(got));
            pendingUsed += static_cast<std::size_t>(got);
            // Bytes from `pending` do not count as hearing from the peer; only socket reads below
            // refresh heardAt.
            buffered -= got;
        } else {
            got = Read(to, want);
            if (got <= 0) return false;
            heardAt = platform::SteadyNowMs();
        }
        reader->Advance(got);
    }
}

// Sending

bool WebSocket::SendTextMessage(const char* data, unsigned length, unsigned flags) {
    unsigned char head[10];
    // The header fields are decoded back from the first byte only for the trace log below.
    int headLength = EncodeFrameHeader(flags, length, head);
    unsigned fin = (head[0] >> 7) & 1, rsv1 = (head[0] >> 6) & 1, rsv2 = (head[0] >> 5) & 1,
             rsv3 = (head[0] >> 4) & 1, opcode = head[0] & 0x0F;
    if (headLength == 2)
        ZAVO_LOG(LOG_TRACE, "WebSocket::SendTextMessage",
                 "WebSocketFrame7bit({%d}): FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
                 "opcode=[{%02X}] MASK=[{%X}] payload=[{%d}]",
                 headLength, fin, rsv1, rsv2, rsv3, opcode, 0u, static_cast<int>(length));
    else if (headLength == 4)
        ZAVO_LOG(LOG_TRACE, "WebSocket::SendTextMessage",
                 "WebSocketFrame16bit({%d}): FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
                 "opcode=[{%02X}] MASK=[{%X}] payload=[{%d}][{%d}]",
                 headLength, fin, rsv1, rsv2, rsv3, opcode, 0u, 126, static_cast<int>(length));
    else
        ZAVO_LOG(LOG_TRACE, "WebSocket::SendTextMessage",
                 "WebSocketFrame64bit({%d}): FIN=[{%X}] RSV1=[{%X}] RSV2=[{%X}] RSV3=[{%X}] "
                 "opcode=[{%02X}] MASK=[{%X}] payload=[{%d}][{%lld}]",
                 headLength, fin, rsv1, rsv2, rsv3, opcode, 0u, 127,
                 static_cast<long long>(length));

    // The whole frame must fit in Write's int length, so anything over 0x7FFFFFFF bytes only sets
    // WSAEMSGSIZE and nothing is sent.
    std::size_t total = static_cast<std::size_t>(headLength) + length;
    if (total > 0x7FFFFFFF) {
        lastError = WSAEMSGSIZE;
    } else {
        // One write per frame: header and payload in one record and one segment.
        char small[4096];
        std::vector<char> large;
        char* frame = small;
        if (total > sizeof(small)) {
            large.resize(total);
            frame = large.data();
        }
        std::memcpy(frame, head, static_cast<std::size_t>(headLength));
        if (length) std::memcpy(frame + headLength, data, length);
        RecursiveMutexLock lock(writeLock);
        if (answering) {
            // During the upgrade answer the whole frame is copied into `held`, and HandShake
            // writes it after the 101.
            held.emplace_back(frame, total);
        } else if (!closing) {
            Write(frame, static_cast<int>(total));
            // Sends a ping the watch asked for while this thread held the lock.
            WriteWantedPing();
        }
    }
    if (ZAVO_LOG(LOG_TRACE, "WebSocket::SendTextMessage",
                 "テキストメッセージを送信しました。[{%d}バイト]", static_cast<int>(length)))
        ZAVO_DUMP(data, length);
    // Returns true in every branch: written, held, dropped after closing, or refused as oversized.
    return true;
}

bool WebSocket::SendBinaryMessage(const char* data, unsigned length, unsigned flags) {
    (void)data;
    (void)length;
    (void)flags;
    return true;
}
