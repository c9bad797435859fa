#pragma once
// Blocking IPv4 TCP socket: a client connection (Open), a listening socket (Listen) and the
// connections it accepts (Accept), with one-call Read and Write. Base of SecureSocket.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/net/socket.h"

class ConnectionCut;

class Socket {
public:
    // The time limits of a client connection (SetTimeouts), given when it is made.
    struct Limits {
        int connectMs = 10000;
        int ioMs = 30000;
    };

    // A client with the default limits.
    Socket();
    explicit Socket(const Limits& limits);
    // An accepted connection: takes `handle`, `accepted` is the remote address accept reported.
    Socket(platform::SOCKET handle, const sockaddr_in& accepted);
    virtual ~Socket();

    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    virtual bool Close();
    virtual bool Open(const char* host, int port);
    virtual bool Listen(int port, const char* host, int backlog);
    // New connection owned by the caller, or null.
    virtual Socket* Accept();
    virtual bool HandShake();
    virtual int Read(char* buffer, int size);
    virtual int Write(const char* data, int length);

    // Time limits in milliseconds, 0 = none. `connectMs` bounds the connect of Open; `ioMs` is
    // the read and write limit of a connection made by Open and is also applied at once to a
    // handle already held. An expired limit fails with WSAETIMEDOUT (10060).
    void SetTimeouts(int connectMs, int ioMs);
    int ConnectTimeout() const { return connectTimeout; }
    int IoTimeout() const { return ioTimeout; }

    // One deadline for everything the connection waits for, on the steady clock (0: none): the
    // connect of Open, each read and each write wait only for what is left of it and then fail
    // with WSAETIMEDOUT, however the peer trickles. It may be moved while the connection is open;
    // the next call uses the new one.
    void SetDeadline(std::int64_t steadyMs) { deadline = steadyMs > 0 ? steadyMs : 0; }
    std::int64_t Deadline() const { return deadline.load(); }
    // Set before Open: the handle is registered with cut from its creation to its close, so that
    // another thread can end every wait of the connection at once (ConnectionCut::Cut). Open fails
    // while the cut is in force.
    void SetCut(ConnectionCut* cut) { connectionCut = cut; }
    ConnectionCut* Cut() const { return connectionCut; }

    // Small writes go out at once (set on every accepted connection).
    bool SetNoDelay(bool on);

    int GetError() const { return error; }
    platform::SOCKET GetHandle() const { return handle.load(); }
    // Local address after Open and Listen; the remote address for an accepted connection.
    const sockaddr_in& GetAddress() const { return address; }
    // Remote address after Open and for an accepted connection; zero after Listen.
    const sockaddr_in& GetPeer() const { return peer; }

    // First IPv4 address of `host` into `target.sin_addr`; the resolver's code (0 on success).
    // No socket and no log line. An address literal is read at once; a name goes to the system
    // resolver on a thread of its own (one per name under way: callers that ask for the same name
    // meanwhile wait for the same answer), and the caller waits for the answer only until `cut`
    // is cut (WSAEINTR) or the steady time reaches `deadlineMs` (WSAETIMEDOUT; 0: no deadline).
    // A resolver thread left behind holds nothing of the caller's.
    static int Lookup(const char* host, sockaddr_in& target, ConnectionCut* cut = nullptr,
                      std::int64_t deadlineMs = 0);
    // Tests: runs on the resolver thread before each name goes to the system resolver (it may
    // block, as a resolver that does not answer does); empty: none.
    static void SetLookupHookForTest(std::function<void(const char* host)> hook);

    // Hands the held handle over to another object; this one then holds none.
    platform::SOCKET Detach() { return handle.exchange(0); }

protected:
    // The steps Open and Listen share: a stream socket with address reuse held in `handle`, and
    // `target` set to `port` at `host` (0.0.0.0 for a null host), logging with the caller's file
    // name and tag. False with `error` set and no handle.
    bool Create(const char* host, int port, sockaddr_in& target, const char* file, const char* tag);
    // Create, set address reuse, resolve and connect as Open does, logging with the caller's
    // file name and tag. True with `handle`, `address` and `peer` set; false with `error` set
    // and no handle.
    bool Connect(const char* host, int port, const char* file, const char* tag);
    // accept on the listening handle under `mutex`; the new handle (TCP_NODELAY set) and the
    // remote address, or 0 with `error` set. Writes no log line.
    platform::SOCKET AcceptHandle(sockaddr_in& remote);
    // Resolves `host` into `target` (address only) and logs as Open and Listen do; stores the
    // resolver's result in `error`. The wait ends with the cut, and by the deadline, or else by
    // the connect limit.
    bool Resolve(const char* host, sockaddr_in& target, const char* file, const char* tag);
    // Closes a held handle without logging.
    void Discard();
    // The handle leaves the cut's list (it is being closed).
    void Unregister(platform::SOCKET h);
    // Milliseconds left until the deadline: -1 without one, 0 once it has passed.
    int DeadlineLeftMs() const;
    // With a deadline: waits until the connection has `events`, at most until the deadline;
    // false with `error` set (WSAETIMEDOUT once it has passed). True at once without one.
    bool AwaitDeadline(platform::SOCKET h, short events);

    std::mutex mutex;
    // Written by whichever thread fails (a TLS socket does so under its own lock) and read by any.
    std::atomic<int> error;
    std::atomic<platform::SOCKET> handle;
    sockaddr_in address;
    sockaddr_in peer;
    int connectTimeout;
    int ioTimeout;
    std::atomic<std::int64_t> deadline{0};
    ConnectionCut* connectionCut = nullptr;
};
