#pragma once
// IPv4 UDP socket bound to a local port, with one destination (the peer) for sending. Shared by
// the receiving thread, the sending thread and the thread that closes it.
#include <atomic>
#include <cstdint>

#include "platform/net/socket.h"

class ConnectionCut;

class DataSocket {
public:
    DataSocket();
    virtual ~DataSocket();

    DataSocket(const DataSocket&) = delete;
    DataSocket& operator=(const DataSocket&) = delete;

    virtual bool Close();
    // Binds to `host` at `port`; a null host binds all local interfaces.
    virtual bool Open(int port, const char* host);
    // Destination of Write; an unresolvable host also closes the socket.
    virtual bool SetPeer(const char* host, int port);
    // One datagram: its length (0 for an empty one), -1 on failure or when closed meanwhile.
    virtual int Read(char* buffer, int size);
    virtual int Write(const char* data, int length);

    // The name lookups of Open and SetPeer end at once when cut is cut, and after limitMs
    // (0: no limit). Set before the socket is shared.
    void BoundLookups(ConnectionCut* cut, int limitMs);

    int GetError() const { return error.load(); }
    platform::SOCKET GetHandle() const { return handle.load(); }
    // Bound address after Open; the sender of the last datagram after Read.
    const sockaddr_in& GetAddress() const { return address; }
    const sockaddr_in& GetPeer() const { return peer; }

protected:
    // Closes a held handle without logging.
    void Discard();
    int Lookup(const char* host, sockaddr_in& target) const;

    std::atomic<int> error;
    std::atomic<platform::SOCKET> handle;
    sockaddr_in address;
    sockaddr_in peer;
    ConnectionCut* lookupCut = nullptr;
    int lookupMs = 0;
};
