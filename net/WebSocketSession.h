#pragma once

class WebSocket;

// Handler through which the WebSocket server hands its connections to the application. The
// server asks its sessions in registration order; the first that says yes owns the connection
// until OnClose. Every call for one connection comes on that connection's own thread.
//
// During OnConnect and OnRequest the connection's request head can be read with
// WebSocket::RequestField (Origin, Host, ...). Strings and data are valid only during the call.
class WebSocketSession {
public:
    virtual ~WebSocketSession() {}

    // An upgrade to `path` (request target with any query) offering `protocol` (one token, or
    // null when none was offered). True admits it.
    virtual bool OnConnect(WebSocket* connection, const char* path, const char* protocol) {
        (void)connection;
        (void)path;
        (void)protocol;
        return false;
    }

    // The connection of an admitted or handled request has ended; it is deleted right after this
    // returns, so every thread that writes to it must have stopped.
    virtual void OnClose(WebSocket* connection) { (void)connection; }

    // A request without "Sec-WebSocket-Key". A session that handles it writes its whole answer
    // with the connection's Write and returns true.
    virtual bool OnRequest(WebSocket* connection, const char* method, const char* target,
                           const char* version) {
        (void)connection;
        (void)method;
        (void)target;
        (void)version;
        return false;
    }

    // One piece of a text message: at most the message limit, followed by a 0 byte. `flags`
    // holds FRAME_TEXT, and FRAME_FIRST / FRAME_FIN on the first / last piece.
    virtual bool OnTextMessage(WebSocket* connection, const char* data, int length,
                               unsigned flags) {
        (void)connection;
        (void)data;
        (void)length;
        (void)flags;
        return false;
    }

    // Never called by the server: binary frames are discarded.
    virtual bool OnBinaryMessage(WebSocket* connection, const char* data, int length,
                                 unsigned flags) {
        (void)connection;
        (void)data;
        (void)length;
        (void)flags;
        return false;
    }
};
