#pragma once
// The benchmark's echo session: every text message goes back whole, as one final text frame,
// once its last piece has arrived. A message longer than the endpoint's message limit comes in
// pieces that may split a UTF-8 character; answering each piece on its own would send invalid
// text frames, which a strict client closes on.
#include <string>

#include "net/WebSocket.h"
#include "net/WebSocketSession.h"

class EchoSession : public WebSocketSession {
public:
    bool OnConnect(WebSocket*, const char*, const char*) override { return true; }
    bool OnTextMessage(WebSocket* c, const char* data, int length, unsigned flags) override {
        // The pieces of one connection all come on its own thread.
        thread_local std::string message;
        if (flags & FRAME_FIRST) message.clear();
        message.append(data, static_cast<std::size_t>(length));
        if (!(flags & FRAME_FIN)) return true;
        bool sent = c->SendTextMessage(message.data(), static_cast<unsigned>(message.size()), 0x81);
        message.clear();
        return sent;
    }
};
