#include "app/ZAVO3.h"

#include <exception>
#include <utility>

#include "app/SingleInstance.h"
#include "core/Arguments.h"
#include "core/Exception.h"
#include "core/Format.h"
#include "platform/files/user.h"
#include "platform/process/module.h"
#include "platform/system/resource.h"
#include "platform/ui/ui.h"
#include "resources/UiTables.h"

namespace {

constexpr const char* kFile = "ZAVO3.cpp";

}  // namespace

void ShowStartMessage(unsigned id) { platform::ui::MessageBox(id, platform::MB_OK); }

bool LoadConfigLayers(Config& config, const std::string& confPath, const std::string& settingPath) {
    std::string text;
    platform::HRSRC res = platform::FindResource("Config", "ZAVO3.1.conf");
    if (!res || !LoadResourceText(res, text)) return false;
    config.LoadFromText(text.c_str());
    config.LoadFromFile(confPath.c_str());
    config.LoadFromFile(settingPath.c_str());
    return true;
}

void StartLog(Logger& log, const std::string& exeDir) {
    const int expire = Config::Read(LoggerSettings::fileExpire);
    const std::string name = Config::Read(LoggerSettings::fileName, exeDir);
    const int level = Config::Read(LoggerSettings::level);
    const int output = Config::Read(LoggerSettings::output);
    log.Start(static_cast<std::uint32_t>(output), static_cast<std::uint32_t>(level), name.c_str(),
              expire);
}

ZAVO3::ZAVO3() = default;

ZAVO3::~ZAVO3() {
    // Normally stopped by ExitInstance.
    StopCommandThread();
    if (instanceMutex) platform::CloseNamedMutex(instanceMutex);
}

void ZAVO3::PostCommand(int code, int param, const char* text) {
    commandQueue.Post(code, param, text);
}

void ZAVO3::CommandThread() {
    // Besides the commands: a restore of the Internet settings that could not write, again.
    commandQueue.Run([this](const Command& c) { ExecuteCommand(c); },
                     {[this] { return restoreRetryMs; }, [this] { RestoreInternetSettings(); }});
    commandsEnded = true;
}

void ZAVO3::ExecuteCommand(const Command& command) {
    // Codes without work in this program yet are taken and dropped.
    switch (command.code) {
    case COMMAND_SAVE_INTERNET_SETTINGS: SaveInternetSettings(); break;
    case COMMAND_APPLY_INTERNET_SETTINGS: ApplyInternetSettings(); break;
    case COMMAND_QUIT: RestoreInternetSettings(); break;
    case COMMAND_NOTIFY_INFO:
    case COMMAND_NOTIFY_WARNING:
    case COMMAND_NOTIFY_ERROR: ShowBalloonCommand(command); break;
    case COMMAND_DEVICES_CHANGED: session.DevicesChanged(); break;
    case COMMAND_SERVER_CONFIG_LOADED: CheckForUpdate(true); break;
    case COMMAND_SERVER_CONFIG_RELOADED: CheckForUpdate(false); break;
    case COMMAND_UPDATE_DOWNLOADED: UpdateDownloaded(command.text); break;
    case COMMAND_APPLY_UPDATE: ApplyUpdate(); break;
    case COMMAND_SERVER_CONFIG_PAUSE:
        serverConfig.Pause(command.param != 0);
        if (command.param != 0) {
            StopDownloader();
        } else {
            RestoreInternetSettings();
        }
        break;
    default: break;
    }
}

void ZAVO3::ShowBalloonCommand(const Command& command) {
    // Without a main window (before it exists, or once the exit destroyed it) nothing is shown.
    MainFrame* frame = Frame();
    if (!frame) return;
    if (!command.text.empty()) {
        frame->ShowBalloon(command.code, command.text.c_str());
    } else {
        frame->ShowBalloon(command.code, static_cast<unsigned>(command.param));
    }
}

MainFrame* ZAVO3::Frame() { return dynamic_cast<MainFrame*>(mainWnd.load()); }

void ZAVO3::SetPaths(const AppPaths& p) {
    paths = p;
    exePath = p.exePath;
    exeDir = p.exeDir;
    updateDir = p.updateDir;
    localAppDataDir = p.localAppDataDir;
    installDir = p.installDir;
    installedExePath = p.installedExePath;
    downloader.SetUpdateDir(updateDir);
}

std::string ZAVO3::ProgramPath() { return platform::ModuleFileName(); }

bool ZAVO3::InitInstance() {
    // The whole start-up runs under the crash guard with a recovery point: once the log has put
    // the translator in place on this thread, a fault here must be handled (and the restart
    // run) from normal code, not from inside the signal handler.
    bool started = false;
    if (!Exception::Run([&] { started = StartInstance(); })) return false;
    return started;
}

bool ZAVO3::StartInstance() {
    if (!App::InitInstance()) return false;

    SetPaths(AppPaths::From(ProgramPath(), platform::LocalAppDataDir()));
    appId = "ZAVO3.1";
    exeFileName = "ZAVO3.1.exe";

    Arguments args;
    args.Parse(cmdLine.c_str());
    StartOptions options = StartOptions::From(args);
    debugMode = options.debug;
    Exception::SetRestartHooks(RestartHooks());

    if (!version.LoadFromResource()) {
        ShowStartMessage(zavo_resources::IDS_VERSION_MISSING);
        return false;
    }
    productVersionText = zavo_format::Format("{%d}.{%d}.{%d}.{%d}", version.productVersion[0],
                                             version.productVersion[1], version.productVersion[2],
                                             version.productVersion[3]);

    switch (DispatchOptions(options, platform::IsUserAnAdmin(), exeDir, installDir)) {
    case StartAction::Monitor: TerminateOtherInstances(); return false;
    case StartAction::Install:
        StartSetupLog();
        exitCode = Install();
        return false;
    case StartAction::Update: RunUpdate(); return false;
    case StartAction::Uninstall:
        StartSetupLog();
        exitCode = platform::ui::MessageBox(zavo_resources::IDS_UNINSTALL_QUESTION,
                                            platform::MB_OKCANCEL | platform::MB_ICONQUESTION |
                                                platform::MB_DEFBUTTON2) == platform::IDOK
                       ? Uninstall()
                       : 1;
        return false;
    case StartAction::Installer:
        StartSetupLog();
        RunInstaller();
        return false;
    case StartAction::Normal: break;
    }

    if (options.restart) TerminateOtherInstances();
    platform::MutexResult mutex = TakeInstanceMutex(options.restart);
    instanceMutex = mutex.handle;
    if (mutex.alreadyExists) {
        ShowStartMessage(zavo_resources::IDS_ALREADY_RUNNING);
        return false;
    }

    if (!LoadConfigLayers(config, paths.confPath, paths.settingPath)) {
        ShowStartMessage(zavo_resources::IDS_CONFIG_MISSING);
        return false;
    }
    StartLog(log, exeDir);
    ZAVO_LOG(LOG_INFO, "ZAVO3::InitInstance", "ZAVO3.1 開始します。");
    config.ReportRefusedFiles();

    startOptions = options;
    return StartUp();
}

bool ZAVO3::StartUp() { return StartServices(startOptions); }

Exception::RestartHooks ZAVO3::RestartHooks() {
    Exception::RestartHooks hooks;
    hooks.shutdown = [this] { ExitInstance(); };
    hooks.exePath = exePath;
    hooks.exeDir = exeDir;
    hooks.appName = appName;
    // A copy in debug mode outside the install folder would come back as its own installer.
    if (debugMode) hooks.keptArguments.push_back("--debug");
    return hooks;
}

int ZAVO3::Run() {
    Exception guard;
    int result = -1;
    bool returned = false;
    try {
        returned = Exception::Run([&] { result = App::Run(); });
    } catch (...) {
        returned = false;
    }
    if (returned) return result;
    // Something escaped the loop: still shut down in order, then report the failure.
    ExitInstance();
    return -1;
}

int ZAVO3::ExitInstance() {
    // One shutdown per process: a restart's that runs on another thread ends the process, and
    // the restart of a fault from now on only records its fault.
    Exception::BeginShutdown(exitCode);
    struct Done {
        ~Done() { Exception::EndShutdown(); }
    } done;
    // With a recovery point of its own: after a failed start or an escaped exception the main
    // thread is outside the message loop's.
    if (!exited_.exchange(true)) Exception::Run([this] { StopInstance(); });
    return exitCode;
}

void ZAVO3::OnForcedEnd() { Exception::EndNow(exitCode); }

void ZAVO3::StopInstance() {
    StopServices();
    ZAVO_LOG(LOG_INFO, "ZAVO3::ExitInstance", "ZAVO3.1 終了します。");
    log.Stop();
    if (instanceMutex) {
        platform::ReleaseNamedMutex(instanceMutex);
        platform::CloseNamedMutex(instanceMutex);
        instanceMutex = nullptr;
    }
    App::ExitInstance();
}

void ZAVO3::StopCommandThread() {
    if (!commandThread.Held()) return;
    // A restart or a fault in a command runs this on the command thread itself.
    if (!commandThread.OnWorkerThread()) PostCommand(COMMAND_QUIT, 0, "");
    commandThread.Stop();
    // The thread never got back to its queue (it runs this very shutdown, or a fault ended it
    // and its restart was cancelled): the stop command's work is done here.
    if (!commandsEnded) RestoreInternetSettings();
}
