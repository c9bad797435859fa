#pragma once
// The application object: owns every long-lived component, runs the start-up, the message
// loop and the shutdown, and the command thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <openssl/types.h>

#include "app/Command.h"
#include "app/DispatchOptions.h"
#include "app/MainFrame.h"
#include "bridge/AppLink.h"
#include "bridge/ServerConfig.h"
#include "bridge/ZAVO3Session.h"
#include "core/Config.h"
#include "core/Exception.h"
#include "core/Logger.h"
#include "core/Version.h"
#include "net/WebSocket.h"
#include "platform/process/mutex.h"
#include "platform/ui/app.h"
#include "setup/Downloader.h"
#include "setup/SetupLink.h"

class AboutBox;

class ZAVO3 : public platform::ui::App, public AppLink {
public:
    ZAVO3();
    ~ZAVO3() override;

    bool InitInstance() override;
    int Run() override;
    int ExitInstance() override;
    // A further end signal during a shutdown: ends the process at once, as the watchdog would.
    [[noreturn]] void OnForcedEnd() override;

    // The tray menu's commands, on the main thread (app/MenuCommands.cpp).
    void OnCommand(unsigned id) override;
    void OnAppAbout();
    void OnCheckUpdate();
    void OnRestart();
    void OnAppExit();

    // The notification-area window while it is the main window; null before and after.
    MainFrame* Frame();
    // The paths of this run, set by the start-up before anything reads them.
    const AppPaths& Paths() const { return paths; }
    // A downloaded program waits for the hand-over (any thread).
    bool UpdatePending() const { return updatePending.load(); }

    // Any thread; never waits for the command to run.
    void PostCommand(int code, int param, const char* text) override;
    // Any thread: the caller's own copy of the proxy text, or null when no proxy applies.
    std::unique_ptr<std::string> GetProxy() override;
    // A connection thread: the page asks for the pending update.
    bool RequestUpdate() override;
    // Body of the command thread.
    void CommandThread();

    // The self-update (app/UpdateHandOver.cpp). ApplyUpdate, on the command thread: 1 when there is
    // nothing to hand over, -1 when the new program did not start (message 146); once it has
    // started the process ends. RunUpdate: the "--update" run of the new program, which trusts
    // its own certificate authority for the user when the user does not yet, takes the installed
    // program's place and starts it (without that trust it keeps the installed program, shows
    // message 130 and removes its own stored copy).
    int ApplyUpdate();
    void RunUpdate();

    // Installation, uninstallation and the installer dialog (app/InstallUninstall.cpp). Install
    // gives 0, 117 or 130; Uninstall always 0.
    int Install();
    int Uninstall();
    void RunInstaller();

    // The user's Internet zone-map settings, on the command thread only: save remembers what
    // is there, apply writes what the venue page needs, restore puts back exactly what save
    // found (app/InternetSettings.cpp). While a page's settings are applied, the user's own are
    // kept in the registry too: a run that ends without its restore leaves them to the next
    // start, whose save puts them back first. A restore that cannot write is tried again.
    void SaveInternetSettings();
    void ApplyInternetSettings();
    void RestoreInternetSettings();

    bool debugMode = false;
    std::string exeFileName;
    std::string exePath;
    std::string exeDir;
    std::string exeHash;
    std::string updateDir;
    std::string pendingUpdatePath;
    std::string localAppDataDir;
    std::string installedExePath;
    std::string installDir;
    platform::HMUTEX instanceMutex = nullptr;
    Config config;
    ServerConfig serverConfig;  // after config: the local configuration is Config::Instance
    Downloader downloader;      // reads serverConfig while it runs
    Logger log;
    Version version;
    std::string productVersionText;
    std::uint32_t savedAutoDetect = 0;
    std::uint32_t savedIntranetName = 0;
    std::uint32_t savedProxyBypass = 0;
    WebSocket webSocket;
    std::atomic<int> exitCode{0};  // read by the signal thread for an end at once
    X509* serverCertificate = nullptr;
    EVP_PKEY* serverKey = nullptr;
    AboutBox* aboutBox = nullptr;
    ZAVO3Session session{*this};
    // A restart from a command handler (or a fault there) stops the command thread from that
    // very thread.
    Worker commandThread;
    CommandQueue commandQueue;
    // Set once the command thread has run the stop command and left its queue.
    std::atomic<bool> commandsEnded{false};
    bool updateStarted = false;

    // One remembered zone-map value, byte for byte: its presence, type and data.
    struct SavedValue {
        bool present = false;
        std::uint32_t type = 0;
        std::string data;
    };

protected:
    // Runs one command by its code (a code without a handler is dropped).
    virtual void ExecuteCommand(const Command& command);
    // The running program's file.
    virtual std::string ProgramPath();
    // The start of the services, once the frame has started the log (the second half of the
    // start-up); false ends the start-up.
    virtual bool StartUp();
    // What a restart runs and starts: this program's shutdown, path and mode.
    Exception::RestartHooks RestartHooks();
    // The update steps of the start and the stop (app/UpdateHandOver.cpp).
    virtual void FinishUpdate();
    virtual void StopDownloader();
    // The end of the process once the new program has started: the log is written out first.
    virtual void EndForUpdate();
    // Takes the paths of this run and sets the path members and the download folder from them.
    void SetPaths(const AppPaths& p);
    // The downloaded program that waits for the hand-over; empty: none.
    void SetPendingUpdate(const std::string& path);

private:
    // The start-up and the shutdown themselves; InitInstance and ExitInstance run them under
    // the crash guard.
    bool StartInstance();
    void StopInstance();
    // Posts the stop to the command thread and ends the ownership of it (null when none runs).
    void StopCommandThread();
    // The branches that install or uninstall log as the program does, when the configuration
    // can be read (app/InstallUninstall.cpp).
    void StartSetupLog();
    // The start of the services in their order, and their stop (app/Services.cpp). False when the
    // start stopped with a message.
    bool StartServices(const StartOptions& options);
    void StopServices();
    // Adds the server-configuration addresses of the local configuration and starts its polling.
    void StartServerConfig();
    bool ReadServerKeys();
    bool StartEndpoint();
    void CreateFrame();
    void TellStart();
    void ShowBalloonCommand(const Command& command);
    // The update check on 4096 (handOver) and 4097, and the record of a download on 4352.
    void CheckForUpdate(bool handOver);
    // The "--update" run's copy of this program over the installed one, with its retries
    // (message 148 when it cannot be done).
    void ReplaceInstalled(const std::string& hash);
    void UpdateDownloaded(const std::string& path);
    // The installation's uninstall entry, written again after an update (app/InstallUninstall.cpp).
    void WriteUninstallEntry();

    // Set by the start-up on the main thread, before the first thread that reads them starts.
    AppPaths paths;
    StartOptions startOptions;
    // Command thread only: what save found, whether the key could be read and each value, so
    // that restore neither creates nor deletes the user's own settings (app/InternetSettings.cpp).
    bool internetSettingsSaved = false;
    SavedValue savedZoneMap[3];
    // The saved values are in the registry (kept there from the first apply until a restore has
    // written them all back), and when an owed restore is tried again (steady ms).
    bool savedZoneMapKept = false;
    std::int64_t restoreRetryMs = platform::StopSignal::kNoDeadline;
    // The user's values that a run before this one kept and did not put back; true while they
    // still could not be put back (the registry then holds a page's values).
    bool PutBackKeptSettings();
    // The saved values into the three remembered numbers.
    void SetSavedNumbers();
    // The lines of applying and restoring them, which plain requests and pages that come and go
    // ask for in any number: a few a second.
    LogThrottle settingLines{1000, 6};
    // Set after pendingUpdatePath is, for the page's request on a connection thread.
    std::atomic<bool> updatePending{false};
    // Main thread: the frame, kept until the process ends (also after the window is destroyed),
    // and the tray menu's open restart or exit question.
    std::unique_ptr<MainFrame> mainFrame;
    int restartAsked = 0;
    int exitAsked = 0;
    std::atomic<bool> exited_{false};
};

// The proxy choice: 0 none, 1 the user's proxy of the Internet settings, 2 "network.proxy.server"
// (a text; absent or empty: none); any other value: none.
struct ProxySettings {
    static constexpr IntSetting use{"network.proxy.use", 0};
    static constexpr const char* server = "network.proxy.server";
};

// The configuration layers: the default configuration resource, then the ".conf" file, then
// the ".setting" file; later values replace earlier ones, missing files are skipped.
// False when the resource is missing or cannot be read.
bool LoadConfigLayers(Config& config, const std::string& confPath, const std::string& settingPath);

// A message of the start-up: string-table entry `id` in a box with OK, titled with the program's
// name.
void ShowStartMessage(unsigned id);

// Starts the log with the settings of the process-wide configuration (code defaults without one).
void StartLog(Logger& log, const std::string& exeDir);

// The start's word on the endpoint certificate's end, by the wall clock: an ERROR line once it
// has ended (no browser accepts it then), a WARN line while it ends within kCertificateWarnDays.
inline constexpr int kCertificateWarnDays = 30;
void LogCertificateEnd(const X509* certificate);
