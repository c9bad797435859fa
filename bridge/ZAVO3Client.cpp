#include "bridge/ZAVO3Client.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bridge/AppLink.h"
#include "bridge/ZAVO3Session.h"
#include "core/Format.h"
#include "core/Logger.h"
#include "net/Socket.h"
#include "net/WebSocket.h"
#include "platform/process/fault.h"
#include "platform/system/clock.h"
#include "platform/system/text.h"
#include "resources/UiTables.h"

namespace {

constexpr const char* kFile = "ZAVO3Client";

const char WHITE_SPACE[] = " \t\n\v\f\r";

std::vector<std::string> Tokens(const char* text) {
    std::vector<std::string> tokens;
    std::string s = text ? text : "";
    for (std::size_t at = s.find_first_not_of(WHITE_SPACE); at != std::string::npos;) {
        std::size_t end = s.find_first_of(WHITE_SPACE, at);
        tokens.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? end : s.find_first_not_of(WHITE_SPACE, end);
    }
    return tokens;
}

// A token that goes into the venue's wire formats, into a configuration key or back to the page
// in a text frame: well-formed UTF-8 of at most MAX_TOKEN bytes, no control byte, blank or
// separator of the From field, the PING text or the indexed keys.
bool WireSafe(const std::string& token) {
    if (token.empty() || token.size() > ZAVO3Client::MAX_TOKEN) return false;
    for (unsigned char c : token)
        if (c < 0x21 || c == 0x7F || std::strchr(":<>,[]\"\\;", c) != nullptr) return false;
    // Bytes that are not UTF-8 do not come back unchanged from the decoder.
    return platform::Utf16ToUtf8(platform::Utf8ToUtf16(token)) == token;
}

// A command's tokens refused: one line, carrying the line of the check that refused them (the
// caller's, by default).
void RefuseParameters(LogThrottle& lines, const char* command, int level = LOG_DEBUG,
                      int line = __builtin_LINE()) {
    ZAVO_LOG_THROTTLED_AT(lines, level, kFile, line, "ZAVO3Client::OnTextMessage",
                          "[{%s}] パラメータNG", command);
}

bool SubscriptionId(const std::string& id) {
    if (id == "*") return true;
    return id.size() == 8 && std::all_of(id.begin(), id.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
           });
}

// An item of "pos" or "mute": "+" or "-", then an ID or a name. False for an item to pass over:
// one without a sign is refused, a sign alone is skipped silently.
bool SignedItem(LogThrottle& lines, const char* command, const std::string& item, bool& plus,
                std::string& rest, int line = __builtin_LINE()) {
    if (item.empty() || (item[0] != '+' && item[0] != '-')) {
        RefuseParameters(lines, command, LOG_DEBUG, line);
        return false;
    }
    plus = item[0] == '+';
    rest = item.substr(1);
    return !rest.empty();
}

// The decimal number at the start of text (optional white space and sign), read as 64-bit and
// clamped to the 32-bit range; 0 without digits.
std::int32_t LeadingNumber(const char* text) {
    while (*text && std::strchr(WHITE_SPACE, *text)) ++text;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    std::int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
        value = std::min<std::int64_t>(value * 10 + (*text - '0'), std::int64_t{1} << 40);
    if (negative) value = -value;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace

ZAVO3Client::ZAVO3Client() = default;

ZAVO3Client::~ZAVO3Client() { Stop(); }

bool ZAVO3Client::Start(ZAVO3Session* s, WebSocket* c) {
    session = s;
    connection = c;
    if (session) commandLines.Within(&session->CommandLines());
    sockaddr_in peer{};
    if (connection && connection->socket) peer = connection->socket->GetPeer();
    peerLabel =
        zavo_format::Format("{%s}:{%d}", platform::DottedAddress(peer), ntohs(peer.sin_port));
    return senderThread.Start(
        "zavo-sender", [this] { ClientThread(); }, kFile, "ZAVO3Client::Start");
}

LogThrottle& ZAVO3Client::SessionLines() {
    return session ? session->SessionLines() : sessionLines;
}

void ZAVO3Client::SenderLost(void* self) {
    auto* client = static_cast<ZAVO3Client*>(self);
    platform::UnlockIfHeld(client->queueMutex.Native());
    {
        MutexLock lock(client->queueMutex);
        client->senderLost = true;
    }
    client->roomSignal.notify_all();
}

bool ZAVO3Client::SenderGone() const { return senderLost || !senderThread.Running(); }

void ZAVO3Client::ClientThread() {
    platform::ReleasedOnFault lost(&ZAVO3Client::SenderLost, this);
    ZAVO_LOG_THROTTLED(SessionLines(), LOG_INFO, "ZAVO3Client::ClientThread",
                       "クライアントセッション({%s})を開始します。", peerLabel.c_str());
    for (;;) {
        std::unique_ptr<std::string> text;
        {
            MutexLock lock(queueMutex);
            platform::HeldAcrossWait held(queueMutex.Native());
            while (queue.empty()) queueMutex.Wait(queueSignal);
            text = std::move(queue.front());
            queue.pop_front();
        }
        // A reply waiting for room (the page's commands are not read meanwhile) may go now.
        roomSignal.notify_one();
        if (!text) break;
        if (connection)
            connection->SendTextMessage(text->data(), static_cast<unsigned>(text->size()),
                                        FRAME_FIN | FRAME_FIRST);
        if (ZAVO_LOG(LOG_TRACE, "ZAVO3Client::ClientThread",
                     "テキストメッセージの送信({%d} バイト)->[{%s}]",
                     static_cast<int>(text->size()), peerLabel.c_str()))
            ZAVO_DUMP(text->data(), text->size());
    }
    ZAVO_LOG_THROTTLED(SessionLines(), LOG_INFO, "ZAVO3Client::ClientThread",
                       "クライアントセッション({%s})を終了します。", peerLabel.c_str());
}

void OutgoingQueue::push_back(std::unique_ptr<std::string> text, bool event) {
    const std::size_t n = text ? text->size() : 0;
    entries.push_back(Entry{std::move(text), n});
    total += n;
    if (event) events.push_back(std::prev(entries.end()));
}

void OutgoingQueue::pop_front() {
    if (!events.empty() && events.front() == entries.begin()) events.pop_front();
    total -= entries.front().bytes;
    entries.pop_front();
}

bool OutgoingQueue::DropOldestEvent() {
    if (events.empty()) return false;
    total -= events.front()->bytes;
    entries.erase(events.front());
    events.pop_front();
    return true;
}

void OutgoingQueue::clear() {
    events.clear();
    entries.clear();
    total = 0;
}

bool ZAVO3Client::Send(const char* text, bool event) {
    auto copy = std::make_unique<std::string>(text ? text : "");
    bool dropped = false, closing = false, wake = false;
    {
        MutexLock lock(queueMutex);
        if (backlogClosed) return true;
        auto full = [&]() REQUIRES(queueMutex) {
            return queue.size() >= MAX_QUEUE || queue.bytes() + copy->size() > MAX_QUEUE_BYTES;
        };
        // A page that does not read loses its oldest button events, never a reply.
        while (full() && queue.DropOldestEvent()) dropped = true;
        if (full() && event) {
            dropped = true;
        } else {
            // A reply to a page whose answers wait to go out: the page's connection thread,
            // which gives it, waits here, so the page's further commands are not read until its
            // answers drain. The sender gets on: each write ends within the connection's write
            // limit, and a page that does not read is closed by it, after which the rest goes at
            // once.
            platform::HeldAcrossWait held(queueMutex.Native());
            while (full() && !queue.empty() && !SenderGone())
                if (!queue.DropOldestEvent()) queueMutex.Wait(roomSignal);
            if (full() && SenderGone()) {
                // Nothing would ever take the queue's texts.
                backlogClosed = closing = true;
            } else {
                // The sender waits only for an empty queue.
                wake = queue.empty();
                queue.push_back(std::move(copy), event);
            }
        }
    }
    // Outside the lock: a sender woken while it is still held would only wait again for it.
    if (wake) queueSignal.notify_one();
    if (dropped)
        ZAVO_LOG_THROTTLED(dropLines, LOG_DEBUG, "ZAVO3Client::Send",
                           "送信キューが上限({%d})に達したため、ボタンイベントを破棄します。[{%s}]",
                           static_cast<int>(MAX_QUEUE), peerLabel.c_str());
    if (closing) {
        ZAVO_LOG(LOG_WARN, "ZAVO3Client::Send",
                 "送信キューが応答で上限に達したため、接続をクローズします。[{%s}]",
                 peerLabel.c_str());
        // The connection thread then ends the page as after the page's own close.
        if (connection) connection->Close();
    }
    return true;
}

bool ZAVO3Client::Stop() {
    if (senderThread.Held()) {
        {
            MutexLock lock(queueMutex);
            queue.push_back(nullptr);
            queueSignal.notify_one();
        }
        senderThread.Stop();
    }
    {
        MutexLock lock(queueMutex);
        queue.clear();
    }
    // Each stream's end may wait for its BYE exchange: not under a lock of the client.
    std::map<std::string, std::unique_ptr<ClientStream>> ended;
    {
        MutexLock lock(streamMapMutex);
        ended.swap(streams);
    }
    ended.clear();
    return true;
}

bool ZAVO3Client::OnPos(const char* id, const char* text) {
    bool subscribed;
    {
        MutexLock lock(subscriptionMutex);
        subscribed =
            std::find(subscriptions.begin(), subscriptions.end(), "*") != subscriptions.end() ||
            std::find(subscriptions.begin(), subscriptions.end(), id) != subscriptions.end();
    }
    if (subscribed) Send(text, true);
    return true;
}

bool ZAVO3Client::Subscribed() {
    MutexLock lock(subscriptionMutex);
    return !subscriptions.empty();
}

bool ZAVO3Client::HasRoomFor(const std::string& name) {
    MutexLock lock(streamMapMutex);
    return streams.count(name) > 0 || streams.size() < MAX_STREAMS;
}

ClientServices* ZAVO3Client::Services() const { return session ? session->Services() : nullptr; }

ClientStream* ZAVO3Client::StreamLocked(const std::string& name) {
    auto it = streams.find(name);
    if (it != streams.end()) return it->second.get();
    ClientServices* services = Services();
    if (streams.size() >= MAX_STREAMS || !services) return nullptr;
    std::unique_ptr<ClientStream> stream = services->CreateStream(name);
    if (!stream) return nullptr;
    return streams.emplace(name, std::move(stream)).first->second.get();
}

bool ZAVO3Client::Invite(const char* name, const char* venueName, const char* userName,
                         const char* channel) {
    ClientServices* services = Services();
    if (!services || !services->HasSipHost(venueName)) {
        if (session)
            session->App().PostCommand(COMMAND_NOTIFY_ERROR, zavo_resources::IDS_NO_SIP_SERVER, "");
        ZAVO_LOG(LOG_WARN, "ZAVO3Client::Invite", "SIPサーバーの情報取得が完了していません。");
        return false;
    }
    // Past the test above the client was started: the session is there.
    AppLink& app = session->App();
    if (app.GetProxy()) {
        app.PostCommand(COMMAND_NOTIFY_ERROR, zavo_resources::IDS_PROXY_IN_USE, "");
        ZAVO_LOG(LOG_WARN, "ZAVO3Client::Invite",
                 "プロキシー環境からはSIPサーバーを利用できません。");
        return false;
    }
    std::string identity = Identity(userName, name);
    MutexLock lock(streamMapMutex);
    ClientStream* stream = StreamLocked(name);
    if (!stream) return false;
    stream->Invite(venueName, channel, identity.c_str());
    return true;
}

bool ZAVO3Client::Bye(const char* name) {
    MutexLock lock(streamMapMutex);
    if (ClientStream* stream = StreamLocked(name)) stream->Bye();
    return true;
}

bool ZAVO3Client::MuteAll(bool mute) {
    MutexLock lock(streamMapMutex);
    for (auto& entry : streams) entry.second->SetMuteAll(mute);
    return true;
}

std::string ZAVO3Client::Identity(const std::string& userName, const std::string& name) {
    // Without a first byte of the user there is no head: the name alone.
    if (userName.empty() || userName[0] == '\0') return name;
    return zavo_format::Format("{%c}{%05x}", userName[0],
                               static_cast<std::uint32_t>(LeadingNumber(userName.c_str() + 1))) +
           name;
}

bool ZAVO3Client::OnPiece(const char* data, int length, unsigned flags) {
    // A message ends with its final piece (also an empty one): a first piece begins a new one.
    if ((flags & FRAME_FIRST) || !pendingOpen) {
        pending.clear();
        pendingOpen = true;
        pendingDropped = false;
    }
    std::size_t n = length > 0 ? static_cast<std::size_t>(length) : 0;
    if (!pendingDropped && pending.size() + n > MAX_MESSAGE) {
        pendingDropped = true;
        pending.clear();
        ZAVO_LOG_THROTTLED(commandLines, LOG_WARN, "ZAVO3Client::OnTextMessage",
                           "メッセージが上限({%d}バイト)を超えたため、破棄します。[{%s}]",
                           static_cast<int>(MAX_MESSAGE), peerLabel.c_str());
    }
    if (!pendingDropped) pending.append(data, n);
    if (flags & FRAME_FIN) {
        if (!pendingDropped) Command(pending.c_str());
        pending.clear();
        pendingOpen = false;
        pendingDropped = false;
    }
    return true;
}

bool ZAVO3Client::OnTextMessage(const char* text) {
    Command(text);
    return true;
}

void ZAVO3Client::Command(const char* text) {
    std::vector<std::string> t = Tokens(text);
    t.resize(std::max<std::size_t>(t.size(), 4));  // tokens that are not there read as empty
    const std::string& command = t[0];
    const char* c = command.c_str();
    std::size_t args = 0;
    while (1 + args < t.size() && !t[1 + args].empty()) ++args;

    if (command == "user") {
        UserCommand(command, t.data() + 1, args);
    } else if (user.empty()) {
        ZAVO_LOG_THROTTLED(commandLines, LOG_DEBUG, "ZAVO3Client::OnTextMessage",
                           "[未認証] テキストメッセージの受信");
    } else if (command == "status") {
        ClientServices* services = Services();
        bool ready = services && services->HasSipHost(venue);
        Send((command + "#" + (ready ? "ready" : "initializing")).c_str());
    } else if (command == "pos") {
        PosCommand(command, t.data() + 1, args);
        if (session && Subscribed()) session->ButtonsWanted();
    } else if (command == "invite") {
        const std::string &name = t[1], &channel = t[2], &flag = t[3];
        if (!WireSafe(name) || !WireSafe(channel) || !HasRoomFor(name)) {
            RefuseParameters(commandLines, c);
            return;
        }
        ZAVO_LOG_THROTTLED(commandLines, LOG_INFO, "ZAVO3Client::OnTextMessage", "[{%s}] {%s}:{%s}",
                           c, name.c_str(), channel.c_str());
        if (flag == "true" || flag == "false") {
            MutexLock lock(streamMapMutex);
            if (ClientStream* stream = StreamLocked(name)) stream->SetMute(flag == "true");
        }
        Invite(name.c_str(), venue.c_str(), user.c_str(), channel.c_str());
    } else if (command == "bye") {
        const std::string& name = t[1];
        if (!WireSafe(name) || !HasRoomFor(name)) {
            RefuseParameters(commandLines, c);
            return;
        }
        ZAVO_LOG_THROTTLED(commandLines, LOG_INFO, "ZAVO3Client::OnTextMessage", "[{%s}] {%s}", c,
                           name.c_str());
        Bye(name.c_str());
    } else if (command == "mute") {
        MuteCommand(command, t.data() + 1, args);
    } else {
        ZAVO_LOG_THROTTLED(commandLines, LOG_DEBUG, "ZAVO3Client::OnTextMessage",
                           "[認証済] テキストメッセージの受信");
    }
}

void ZAVO3Client::UserCommand(const std::string& command, const std::string* tokens,
                              std::size_t count) {
    user.clear();
    venue.clear();
    if (count < 2 || !WireSafe(tokens[0]) || !WireSafe(tokens[1])) {
        RefuseParameters(commandLines, command.c_str());
        Send((command + "#failed").c_str());
        return;
    }
    user = tokens[0];
    venue = tokens[1];
    ZAVO_LOG_THROTTLED(commandLines, LOG_INFO, "ZAVO3Client::OnTextMessage", "[{%s}] 認証OK {%s}",
                       command.c_str(), user.c_str());
    Send((command + "#success [" + user + " " + venue + "]").c_str());
}

void ZAVO3Client::PosCommand(const std::string& command, const std::string* items,
                             std::size_t count) {
    const char* c = command.c_str();
    MutexLock lock(subscriptionMutex);
    if (count == 0) {
        subscriptions.clear();
        ZAVO_LOG_THROTTLED(commandLines, LOG_INFO, "ZAVO3Client::OnTextMessage", "[{%s}] クリアOK",
                           c);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        bool plus;
        std::string id;
        if (!SignedItem(commandLines, c, items[i], plus, id)) continue;
        auto found = std::find(subscriptions.begin(), subscriptions.end(), id);
        if (!plus) {
            if (found == subscriptions.end()) {
                ZAVO_LOG_THROTTLED(commandLines, LOG_DEBUG, "ZAVO3Client::OnTextMessage",
                                   "[{%s}] 削除NG {%s}", c, id.c_str());
            } else {
                subscriptions.erase(found);
                ZAVO_LOG_THROTTLED(commandLines, LOG_INFO, "ZAVO3Client::OnTextMessage",
                                   "[{%s}] 削除OK {%s}", c, id.c_str());
            }
        } else if (!SubscriptionId(id)) {
            RefuseParameters(commandLines, c);
        } else if (found != subscriptions.end() || subscriptions.size() >= MAX_SUBSCRIPTIONS) {
            ZAVO_LOG_THROTTLED(commandLines, LOG_DEBUG, "ZAVO3Client::OnTextMessage",
                               "[{%s}] 追加NG {%s}", c, id.c_str());
        } else {
            subscriptions.push_back(id);
            ZAVO_LOG_THROTTLED(commandLines, LOG_INFO, "ZAVO3Client::OnTextMessage",
                               "[{%s}] 追加OK {%s}", c, id.c_str());
        }
    }
}

void ZAVO3Client::MuteCommand(const std::string& command, const std::string* items,
                              std::size_t count) {
    const char* c = command.c_str();
    if (count == 0) {
        RefuseParameters(commandLines, c, LOG_INFO);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        bool plus;
        std::string name;
        if (!SignedItem(commandLines, c, items[i], plus, name)) continue;
        if (name == "*") {
            MuteAll(plus);
            continue;
        }
        MutexLock lock(streamMapMutex);
        ClientStream* stream = WireSafe(name) ? StreamLocked(name) : nullptr;
        if (!stream) {
            RefuseParameters(commandLines, c);
            continue;
        }
        stream->SetMute(plus);
    }
}

std::list<std::string> ZAVO3Client::SubscriptionsForTest() {
    MutexLock lock(subscriptionMutex);
    return subscriptions;
}

std::size_t ZAVO3Client::QueuedBytesForTest() {
    MutexLock lock(queueMutex);
    return queue.bytes();
}

std::size_t ZAVO3Client::StreamCountForTest() {
    MutexLock lock(streamMapMutex);
    return streams.size();
}
