#pragma once
// What the bridge (page session, page clients, audio streams, POS buttons, server configuration)
// and the download need of the application: the application implements this, and they never name
// the application object. The application hands itself in as they start: the session and the
// notification window when they are made, the server configuration and the downloader with their
// Start; the page clients reach it through their session. Tests hand in fakes of their own.
#include <memory>
#include <string>

// Codes of the records posted to the application's command queue.
enum CommandCode : int {
    COMMAND_SAVE_INTERNET_SETTINGS = 0x000,
    COMMAND_APPLY_INTERNET_SETTINGS = 0x001,
    COMMAND_QUIT = 0x0FF,
    COMMAND_NOTIFY_INFO = 0x100,
    COMMAND_NOTIFY_WARNING = 0x101,
    COMMAND_NOTIFY_ERROR = 0x102,
    COMMAND_DEVICES_CHANGED = 0x200,
    COMMAND_SERVER_CONFIG_LOADED = 0x1000,
    COMMAND_SERVER_CONFIG_RELOADED = 0x1001,
    COMMAND_SERVER_CONFIG_PAUSE = 0x1002,
    COMMAND_UPDATE_DOWNLOADED = 0x1100,
    COMMAND_APPLY_UPDATE = 0x1101,
};

class AppLink {
public:
    AppLink() = default;
    virtual ~AppLink() = default;
    AppLink(const AppLink&) = delete;
    AppLink& operator=(const AppLink&) = delete;

    // Any thread; never waits for the command to run. text may be null (taken as "").
    virtual void PostCommand(int code, int param, const char* text) = 0;
    // Any thread: the caller's own copy of the proxy ("host:port"), or null when none applies.
    virtual std::unique_ptr<std::string> GetProxy() = 0;
    // A connection thread, for the page's plain update request: true when the hand-over was asked.
    virtual bool RequestUpdate() = 0;
};
