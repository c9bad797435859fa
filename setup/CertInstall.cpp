// The program's certificate authority in the trusted root store, through the certificate tool.
#include <openssl/x509.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Format.h"
#include "core/Logger.h"
#include "net/OpenSSL.h"
#include "platform/files/fs.h"
#include "platform/process/processes.h"
#include "platform/shell/shellexec.h"
#include "platform/system/certstore.h"
#include "platform/system/resource.h"
#include "platform/ui/ui.h"
#include "resources/UiTables.h"
#include "setup/Installation.h"

namespace {

constexpr const char* kFile = "CertInstall.cpp";
constexpr const char* kTag = "ZAVO3::Install";

// The authority's certificate from the resource "ca.crt": its PEM text and thumbprint.
bool LoadAuthority(std::string& pem, std::string& thumbprint) {
    // Both the resource and a parseable certificate are needed; the parsed certificate is freed
    // here, so callers get only the PEM text and the thumbprint, and an empty thumbprint also
    // counts as failure.
    platform::HRSRC res = platform::FindResource("Certificate", "ca.crt");
    if (!res || !LoadResourceText(res, pem)) return false;
    X509* certificate = OpenSSL::ReadCertificate(pem);
    if (!certificate) return false;
    thumbprint = platform::CertThumbprint(certificate);
    X509_free(certificate);
    return !thumbprint.empty();
}

// Thumbprints in the local machine's ROOT store; an empty list when the store cannot be opened.
std::vector<std::string> MachineRoot() {
    std::vector<std::string> out;
    if (platform::HCERTSTORE store = platform::CertOpenSystemStore(
            platform::CertStoreLocation::LocalMachine, "ROOT", true)) {
        for (auto& t : platform::CertListThumbprints(store)) out.push_back(t);
        platform::CertCloseStore(store);
    }
    return out;
}

// Runs the certificate tool with administrator rights in `folder` and waits for it: 0, its exit
// code, or the reason it did not start or gave no exit code.
long RunCertUtil(const std::string& parameters, const std::string& folder) {
    // The runas verb starts the tool with administrator rights, hidden; keepProcess is set so that
    // info.process can be waited on and its exit code read below.
    platform::ShellExecuteInfo info;
    info.verb = "runas";
    info.file = "certUtil.exe";
    info.parameters = parameters;
    info.directory = folder;
    info.show = platform::SW_HIDE;
    info.keepProcess = true;
    if (!platform::ShellExecuteEx(info)) return info.error;
    // A start that gives no process is reported as ERROR_INVALID_HANDLE rather than 0, so the
    // caller never takes it for success.
    if (!info.process) return platform::ERROR_INVALID_HANDLE;
    platform::WaitForProcess(info.process, -1);
    std::uint32_t code = 0;
    const bool read = platform::GetExitCodeProcess(info.process, &code);
    platform::CloseProcess(info.process);
    // An unreadable exit code becomes ERROR_GEN_FAILURE; otherwise the tool's own code is
    // returned, and callers treat only 0 as success.
    if (!read) return platform::ERROR_GEN_FAILURE;
    return static_cast<long>(code);
}

// After the tool's run the machine's store holds the authority, and nothing else is new there: a
// certificate file swapped in the working folder would otherwise be trusted. What else came is
// taken out again.
long CheckAdded(const std::vector<std::string>& before, const std::string& thumbprint) {
    // rc starts as success only when the authority's thumbprint is in the store after the run.
    const std::vector<std::string> after = MachineRoot();
    long rc = std::find(after.begin(), after.end(), thumbprint) != after.end()
                  ? platform::ERROR_SUCCESS
                  : platform::ERROR_INVALID_DATA;
    platform::HCERTSTORE store =
        platform::CertOpenSystemStore(platform::CertStoreLocation::LocalMachine, "ROOT", true);
    // Each thumbprint that was not there before and is not the authority is deleted and forces
    // ERROR_INVALID_DATA; with before {A} and after {A, T, X}, where T is the authority, X is
    // deleted and the result fails although T is present.
    for (const std::string& t : after) {
        if (t == thumbprint || std::find(before.begin(), before.end(), t) != before.end()) continue;
        ZAVO_LOG(LOG_WARN, kTag, "インストールしていない証明書を削除します:{%s}", t);
        if (store) platform::CertDeleteCertificate(store, t);
        rc = platform::ERROR_INVALID_DATA;
    }
    if (store) platform::CertCloseStore(store);
    return rc;
}

// Removes the working folder before telling the user; INSTALL_NO_CERTIFICATE gets its own message
// without a code, and every other result shows the code. The result is returned unchanged.
InstallResult Failed(const std::string& work, InstallResult result, long code = 0) {
    platform::fs::RemoveTree(work);
    if (result == INSTALL_NO_CERTIFICATE)
        ShowSetupMessage(platform::MB_OK, zavo_resources::IDS_NO_CERTIFICATE);
    else
        ShowSetupMessage(platform::MB_OK, zavo_resources::IDS_CERTIFICATE_FAILED,
                         static_cast<int>(code));
    return result;
}

}  // namespace

// Looks only in the current user's ROOT store. Also false when the authority resource cannot be
// loaded or the store cannot be opened.
bool IsRootCertInstalled() {
    OpenSSL::Initialize();
    std::string pem, thumbprint;
    if (!LoadAuthority(pem, thumbprint)) return false;
    platform::HCERTSTORE store =
        platform::CertOpenSystemStore(platform::CertStoreLocation::CurrentUser, "ROOT", true);
    if (!store) return false;
    const bool found = platform::CertFindByThumbprint(store, thumbprint);
    platform::CertCloseStore(store);
    return found;
}

// The PEM is parsed again because LoadAuthority frees its own copy. Returns the store's add
// result, ERROR_FILE_NOT_FOUND when the authority cannot be loaded, or ERROR_GEN_FAILURE when the
// store cannot be opened.
long TrustRootCertForUser() {
    OpenSSL::Initialize();
    std::string pem, thumbprint;
    if (!LoadAuthority(pem, thumbprint)) return platform::ERROR_FILE_NOT_FOUND;
    X509* certificate = OpenSSL::ReadCertificate(pem);
    platform::HCERTSTORE store =
        platform::CertOpenSystemStore(platform::CertStoreLocation::CurrentUser, "ROOT", false);
    const long rc = store ? platform::CertAddCertificate(store, certificate)
                          : static_cast<long>(platform::ERROR_GEN_FAILURE);
    if (store) platform::CertCloseStore(store);
    X509_free(certificate);
    return rc;
}

InstallResult Installation::InstallCertificate() {
    OpenSSL::Initialize();
    const std::string work = CertificateWorkFolder(link_.Paths());
    // A folder left there before, by anyone, is not reused.
    platform::fs::RemoveTree(work);
    if (!platform::fs::CreateDirectories(work)) return Failed(work, INSTALL_NO_CERTIFICATE);
    std::string pem, thumbprint, inf;
    if (!LoadAuthority(pem, thumbprint)) return Failed(work, INSTALL_NO_CERTIFICATE);
    if (!platform::fs::CreateNewFile(work + "/ca.crt", pem))
        return Failed(work, INSTALL_NO_CERTIFICATE);
    // ca.inf is the second file in the working folder; the repair step below names it.
    platform::HRSRC infRes = platform::FindResource("Certificate", "ca.inf");
    if (!infRes || !LoadResourceText(infRes, inf) ||
        !platform::fs::CreateNewFile(work + "/ca.inf", inf))
        return Failed(work, INSTALL_NO_CERTIFICATE);

    // The machine store is listed before the tool runs, so CheckAdded can tell what the run
    // brought in.
    const std::vector<std::string> before = MachineRoot();
    long code = RunCertUtil("-addstore ROOT ca.crt", work);
    // An exit code of 0 is not taken alone: the store must also hold the authority and nothing
    // else new.
    if (code == 0) code = CheckAdded(before, thumbprint);
    if (code != 0) return Failed(work, INSTALL_CERTIFICATE_FAILED, code);
    // The second elevated run, -repairstore with the thumbprint and ca.inf, happens only after the
    // add was verified; any nonzero code fails with that code.
    code = RunCertUtil("-repairstore ROOT " + thumbprint + " ca.inf", work);
    if (code != 0) return Failed(work, INSTALL_CERTIFICATE_FAILED, code);
    // Success removes the working folder too, as every failure does through Failed.
    platform::fs::RemoveTree(work);
    return INSTALL_OK;
}
