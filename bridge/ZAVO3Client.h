#pragma once
// One page client per admitted connection: the page's text protocol, its user and venue, its
// POS subscriptions and its audio streams (one per stream name).
//
// Commands are whitespace-separated tokens; only "user" and "status" reply, with the command,
// "#" and a result. Replies and "pos#" events go out through a queue that the client's own sender
// thread writes as text frames, in order. Lock order: the session mutex (held by the button
// thread around OnPos), then the subscription mutex, then the queue mutex; the stream-map mutex
// before a stream's own locks. The client never takes the session mutex.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "core/Worker.h"

#include "core/Logger.h"
#include "platform/thread_annotations.h"

class WebSocket;
class ZAVO3Session;

// One audio stream of a page, as the client uses it.
class ClientStream {
public:
    // Ends the stream; an established one sends BYE and waits for the answer.
    virtual ~ClientStream() = default;
    virtual bool Invite(const char* venue, const char* channel, const char* identity) = 0;
    virtual bool Bye() = 0;
    virtual bool SetMute(bool mute) = 0;
    virtual bool SetMuteAll(bool mute) = 0;
};

// What a client needs beyond its connection: the hall keys of the server configuration and new
// streams. The session hands its own to every client.
class ClientServices {
public:
    virtual ~ClientServices() = default;
    // True when the server configuration has "<venue>.sip.hostname".
    virtual bool HasSipHost(const std::string& venue) = 0;
    virtual std::unique_ptr<ClientStream> CreateStream(const std::string& name) = 0;
};

// The sender's queue: texts oldest first (a null text is the end mark), with their byte count
// and the places of the button events among them, so that the oldest event goes without a search.
class OutgoingQueue {
public:
    bool empty() const { return entries.empty(); }
    std::size_t size() const { return entries.size(); }
    std::size_t bytes() const { return total; }
    std::unique_ptr<std::string>& front() { return entries.front().text; }
    void push_back(std::unique_ptr<std::string> text, bool event = false);
    void pop_front();
    // False when no button event waits.
    bool DropOldestEvent();
    void clear();

private:
    struct Entry {
        std::unique_ptr<std::string> text;
        std::size_t bytes;
    };
    std::list<Entry> entries;
    std::deque<std::list<Entry>::iterator> events;
    std::size_t total = 0;
};

class ZAVO3Client {
public:
    static constexpr std::size_t MAX_SUBSCRIPTIONS = 16;
    static constexpr std::size_t MAX_STREAMS = 8;
    // Texts waiting for a page that reads slowly, by count and by bytes. When the queue is full
    // the oldest button events go; a reply to a page whose queue is full of replies waits for
    // room, and the page's further commands wait with it. A page that does not read at all is
    // closed by its connection's write limit.
    static constexpr std::size_t MAX_QUEUE = 256;
    static constexpr std::size_t MAX_QUEUE_BYTES = 65536;
    static constexpr std::size_t MAX_MESSAGE = 16384;
    // Longest user, venue, stream name or channel, in bytes.
    static constexpr std::size_t MAX_TOKEN = 128;

    ZAVO3Client();
    virtual ~ZAVO3Client();
    ZAVO3Client(const ZAVO3Client&) = delete;
    ZAVO3Client& operator=(const ZAVO3Client&) = delete;

    // Once, under the session mutex: remembers both, builds the peer label, starts the sender.
    bool Start(ZAVO3Session* session, WebSocket* connection);
    // Sends what was queued before the end mark, drops the rest, ends every stream.
    bool Stop();
    // One delivered piece (connection thread): pieces are joined until the final one, then the
    // message is handled once. A message over MAX_MESSAGE bytes is dropped.
    bool OnPiece(const char* data, int length, unsigned flags);
    // One whole message, read up to its first NUL.
    bool OnTextMessage(const char* text);
    // Queues a copy for the sender thread. A button event (`event`, the button thread's) goes
    // first when the queue is full; a reply (the connection thread's) waits while the queue is
    // full of replies.
    bool Send(const char* text, bool event = false);
    // Button thread, under the session mutex: queues the event when subscribed to it.
    bool OnPos(const char* id, const char* text);
    // The page is subscribed to some button events (the button thread polls only for such).
    bool Subscribed();
    bool Invite(const char* name, const char* venue, const char* user, const char* channel);
    bool Bye(const char* name);
    bool MuteAll(bool mute);
    void ClientThread();

    // "A12345" with "main" gives "A03039main".
    static std::string Identity(const std::string& user, const std::string& name);

    // For tests: the state the protocol leaves behind.
    std::string UserForTest() const { return user; }
    std::string VenueForTest() const { return venue; }
    std::list<std::string> SubscriptionsForTest();
    std::size_t StreamCountForTest();
    std::size_t QueuedBytesForTest();

private:
    void Command(const char* text);
    void UserCommand(const std::string& command, const std::string* tokens, std::size_t count);
    void PosCommand(const std::string& command, const std::string* items, std::size_t count);
    void MuteCommand(const std::string& command, const std::string* items, std::size_t count);
    // The stream of that name, created when new; null beyond the cap.
    ClientStream* StreamLocked(const std::string& name) REQUIRES(streamMapMutex);
    // The name has a stream, or one more may be made.
    bool HasRoomFor(const std::string& name);
    ClientServices* Services() const;
    // The sender's fault: nothing takes the queue's texts from now on, so no reply waits for room.
    static void SenderLost(void* self);
    // Nothing would ever take the queue's texts: the sender was lost or is not running.
    bool SenderGone() const REQUIRES(queueMutex);

    ZAVO3Session* session = nullptr;
    WebSocket* connection = nullptr;
    Worker senderThread;
    std::string peerLabel;
    Mutex queueMutex;
    Mutex streamMapMutex;
    std::condition_variable queueSignal;
    std::condition_variable roomSignal;  // the sender has taken a text
    OutgoingQueue queue GUARDED_BY(queueMutex);
    bool backlogClosed GUARDED_BY(queueMutex) = false;  // closed for not reading
    bool senderLost GUARDED_BY(queueMutex) = false;     // a fault ended the sender
    std::string user;
    std::string venue;
    Mutex subscriptionMutex;
    std::list<std::string> subscriptions GUARDED_BY(subscriptionMutex);
    std::map<std::string, std::unique_ptr<ClientStream>> streams GUARDED_BY(streamMapMutex);

    // Pieces of the message under way (connection thread only).
    std::string pending;
    bool pendingOpen = false;
    bool pendingDropped = false;

    // The session's limit of the pages' session lines (this page's own without a session).
    LogThrottle& SessionLines();

    // The page's own lines: its commands at most a few a second (and within the session's limit
    // of all pages' command lines), the dropped events one a second.
    LogThrottle commandLines{1000, 5};
    LogThrottle dropLines;
    LogThrottle sessionLines{1000, 10};
};
