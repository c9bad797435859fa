#pragma once
// What a connection of the WebSocket endpoint asks of its server, and nothing more: its handshake
// and frame loop reach the server only through this, so that they can run against a fake server,
// without threads or sockets.
class WebSocket;

class WebSocketServerLink {
public:
    virtual ~WebSocketServerLink() = default;

    // Whether the server still runs; a connection ends once it does not.
    virtual bool Running() = 0;
    // Counts an upgrade request among the clients; false when the client limit is reached.
    virtual bool TakeClientPlace(WebSocket* connection) = 0;
    // The sessions refused the upgrade: the place is free again.
    virtual void ReturnClientPlace(WebSocket* connection) = 0;
    // Offers an upgrade to `path` with one offered protocol (null: none offered) to the sessions;
    // the first that takes it becomes the connection's session.
    virtual bool OfferUpgrade(WebSocket* connection, const char* path, const char* protocol) = 0;
    // Offers a plain request to the sessions; one that takes it has written its whole answer.
    virtual bool OfferRequest(WebSocket* connection, const char* method, const char* target,
                              const char* version) = 0;
    // Hands one piece of a text message to the connection's session.
    virtual void DeliverText(WebSocket* connection, const char* data, int length,
                             unsigned flags) = 0;
};
