/*
 * Turns the command line into flags, each true only when its option is present. DispatchOptions
 * then picks the start action by a fixed order of tests.
 */
#include "app/DispatchOptions.h"

#include "core/Arguments.h"

StartOptions StartOptions::From(const Arguments& args) {
    StartOptions o;
    // Only whether Get finds the option matters; anything given with it is not read.
    o.monitor = args.Get("--monitor") != nullptr;
    o.install = args.Get("--install") != nullptr;
    o.update = args.Get("--update") != nullptr;
    o.uninstall = args.Get("--uninstall") != nullptr;
    o.debug = args.Get("--debug") != nullptr;
    o.restart = args.Get("--restart") != nullptr;
    o.silent = args.Get("--silent") != nullptr;
    return o;
}

StartAction DispatchOptions(const StartOptions& options, bool isAdmin, const std::string& exeDir,
                            const std::string& installDir) {
    if (options.monitor) return StartAction::Monitor;
    if (isAdmin && options.install) return StartAction::Install;
    if (options.update) return StartAction::Update;
    if (options.uninstall) return StartAction::Uninstall;
    // For a non-administrator, "--install" falls through to this test. The result is Installer
    // outside the install folder and Normal inside it.
    if (!options.debug && exeDir != installDir) return StartAction::Installer;
    return StartAction::Normal;
}
