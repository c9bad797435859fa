#pragma once
// The endpoint's one session handler: admits the venue page by path, subprotocol and origin,
// keeps one ZAVO3Client per admitted connection, hands each text to it, answers the two plain
// requests ("/zavo3": apply the Internet settings; "/zavo3/update": start a pending update), asks
// the application to pause the server-configuration polling while a page is connected, and runs
// the POS threads (device rescans and button polls).
//
// Admission: the path is "/zavo3", optionally followed by "?" and a query; the subprotocol is
// "x-korvel-handshake" or none; the request's Origin is on the local configuration's list
// "websocket.origin[0]", "[1]", ... (scheme and host compared without regard to ASCII case), or
// there is none (a client that is not a browser page). The plain requests act only for GET from
// an allowed origin, or with neither Origin nor Sec-Fetch-Site.
//
// Lock order: the session mutex, then the application's command mutex (PostCommand), a client's
// subscription and queue mutexes, and the JoyStick mutex. A client is destroyed outside the
// session mutex, since its streams may wait for their BYE exchanges.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bridge/AppLink.h"
#include "bridge/JoyStick.h"
#include "bridge/VenueServices.h"
#include "bridge/ZAVO3Client.h"
#include "core/Config.h"
#include "core/Worker.h"
#include "net/WebSocketSession.h"
#include "platform/system/clock.h"

// The POS intervals, read by the application when it starts the session. Below 10 ms a turn
// would leave the other threads no time.
struct SessionSettings {
    static constexpr IntSetting devicesMs{"pos.polling.devices", 500, 10, 3600000};
    static constexpr IntSetting buttonsMs{"pos.polling.buttons", 50, 10, 60000};
};

class ZAVO3Session : public WebSocketSession {
public:
    static constexpr const char* PATH = "/zavo3";
    static constexpr const char* PROTOCOL = "x-korvel-handshake";

    // app: where the pause commands, the Internet-settings command and the update request go,
    // also for the clients; it outlives the session.
    explicit ZAVO3Session(AppLink& app);
    ~ZAVO3Session() override;
    ZAVO3Session(const ZAVO3Session&) = delete;
    ZAVO3Session& operator=(const ZAVO3Session&) = delete;

    // Starts the device and button threads ("pos.polling.devices", "pos.polling.buttons"). Both
    // sleep while nothing is due. The device thread rescans when DevicesChanged is called and
    // when the JoyStick asks for it, and every devicesMs while a slot waits to be opened again.
    // The button thread polls only while a page is subscribed to button events, a turn every
    // buttonsMs on a fixed schedule, the first at once when a page subscribes. False when
    // already running, or when a thread could not be started (logged).
    bool Start(int devicesMs, int buttonsMs);
    // Ends and joins the threads; always true.
    bool Stop();

    bool OnConnect(WebSocket* connection, const char* path, const char* protocol) override;
    void OnClose(WebSocket* connection) override;
    bool OnRequest(WebSocket* connection, const char* method, const char* target,
                   const char* version) override;
    bool OnTextMessage(WebSocket* connection, const char* data, int length,
                       unsigned flags) override;

    // What the clients use for the hall keys and their streams: the server configuration and
    // the venue's signalling unless a test set its own (before any client exists).
    ClientServices* Services() { return services; }
    void SetServicesForTest(ClientServices* s) { services = s; }
    // The application, as the clients reach it.
    AppLink& App() { return app; }
    // The log lines of all pages together, however many come and go: their session lines, and
    // their command lines beside each page's own limit (which starts afresh with each page).
    LogThrottle& SessionLines() { return sessionLines; }
    LogThrottle& CommandLines() { return commandLines; }
    // The program ends: the venue's streams end their exchanges by steadyMs.
    void EndStreamsBy(std::int64_t steadyMs) { venueServices.EndStreamsBy(steadyMs); }

    // The allowed origins of the local configuration, and the admission test of one Origin.
    static bool OriginAllowed(const std::string& origin);
    // The index of the first "websocket.origin[N]" that is not set: where another origin goes.
    static int NextOriginIndex();
    std::size_t ClientCountForTest();
    ZAVO3Client* ClientForTest(WebSocket* connection);

    // The command thread, on COMMAND_DEVICES_CHANGED: the device thread rescans.
    void DevicesChanged();
    // A page client whose "pos" command left it subscribed: the button thread turns.
    void ButtonsWanted() { buttonThread.Signal().Wake(); }

    // The threads' waits and the reader, as the tests watch them.
    platform::StopSignal& DeviceWaitForTest() { return deviceThread.Signal(); }
    platform::StopSignal& ButtonWaitForTest() { return buttonThread.Signal(); }
    JoyStick& JoyStickForTest() { return joyStick; }

private:
    void DeviceThread(int devicesMs);
    void ButtonThread(int buttonsMs);
    // One poll and distribution; false, without a poll, while no page is subscribed.
    bool ButtonTurn();
    // The request's Origin values are all allowed (true also when there is none); origin
    // receives the first for the log.
    static bool RequestOriginAllowed(WebSocket* connection, std::string& origin, bool& present);
    // A refused origin is told at the default log level, with the setting that admits it, at
    // most once a minute per origin and for at most 16 origins a minute (a page that retries,
    // or a client with ever new origins, must not fill the log). True when it was told now.
    bool WarnRefusedOrigin(const char* tag, const std::string& origin);
    // A command to the application, without a text.
    void Post(int code, int param) { app.PostCommand(code, param, ""); }

    AppLink& app;

    std::mutex mutex;
    JoyStick joyStick;
    std::atomic<bool> running{false};
    Worker deviceThread;
    Worker buttonThread;
    std::map<WebSocket*, std::unique_ptr<ZAVO3Client>> clients;
    // Set by DevicesChanged (and at construction, for the first scan); taken by the device thread.
    std::atomic<std::uint8_t> devicesChanged{1};

    std::mutex refusedLock;
    std::map<std::string, std::int64_t> refusedOrigins;  // origin -> when last told (steady ms)

    VenueServices venueServices;
    ClientServices* services = &venueServices;
    LogThrottle sessionLines{1000, 10};
    LogThrottle commandLines{1000, 20};
};
