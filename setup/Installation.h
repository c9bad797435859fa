#pragma once
// Making the program installed for the current user (the copy of the program file is the
// installer dialog's): end and remove the predecessor versions, trust the program's certificate
// authority, start at log-in, the uninstall entry.
#include <cstdint>
#include <string>

#include "platform/registry/registry.h"
#include "setup/SetupLink.h"

// Results of Installation::Run. They are the exit code of the elevated "--install" run, which
// the installer dialog reads: the values are fixed (they equal the numbers of the messages that
// were shown, but are no message ids).
enum InstallResult : int {
    INSTALL_OK = 0,
    INSTALL_NO_CERTIFICATE = 117,      // the authority's files could not be prepared
    INSTALL_CERTIFICATE_FAILED = 130,  // the certificate tool did not start or failed
};

// Registry places of the installation.
inline constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
inline constexpr const char* kUninstallEntryKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\ZAVO3.1";
inline constexpr const char* kRunValue = "ZAVO3.1";

// The predecessor versions: how to find them running, where the machine lists them, which
// controls they registered.
struct Predecessor {
    const char* programFile;
    const char* windowTitle;
    const char* runValue;
    const char* uninstallSubkey;  // under HKLM kUninstallKey
    const char* folderValue;      // the value that names the folder
    bool folderOfCommandLine;     // the value is an uninstaller's command line, not the folder
    const char* appPath;          // its subkey of HKLM "...\App Paths"; null when none
    const char* const* controls;  // unregistered in this order; ends with null
};
extern const Predecessor kPredecessors[2];  // ZAVO2, then ZAVO3

// The web domain of the venue service and the maker's address: deployment settings.
const char* ServiceDomain();
const char* MakerAddress();

// Where the certificate step writes the authority's files for the tool, inside the install
// folder; removed when the step ends, and by the next installation.
inline std::string CertificateWorkFolder(const AppPaths& paths) {
    return paths.installDir + "/.temp";
}

// True when the current user's ROOT store holds the certificate of the resource "ca.crt"; false
// also when the resource cannot be read.
bool IsRootCertInstalled();
// Adds the certificate of the resource "ca.crt" to the current user's ROOT store, which trusts
// it in the user's NSS database as the installation's does; no administrator rights are needed.
// The update's way to bring an authority of its own. 0, or the error code.
long TrustRootCertForUser();

class Installation {
public:
    explicit Installation(SetupLink& link) : link_(link) {}

    // The six steps; INSTALL_OK, INSTALL_NO_CERTIFICATE or INSTALL_CERTIFICATE_FAILED (its
    // message shown). On the main thread.
    InstallResult Run();

    // Step by step.
    void EndPredecessors();
    void RemoveAddOnSettings();
    void RemovePredecessorInstallations();  // administrators only
    InstallResult InstallCertificate();
    void RegisterStartAtLogIn();
    void WriteUninstallEntry();

private:
    void EndProgram(const Predecessor& p);
    void RemovePredecessor(platform::HKEY uninstall, const Predecessor& p);
    static void RemoveFolder(const std::string& folder);
    SetupLink& link_;
};

// The uninstall entry's EstimatedSize for a program file of `bytes` bytes: whole KiB.
std::uint32_t EstimatedSizeOf(std::uint64_t bytes);
