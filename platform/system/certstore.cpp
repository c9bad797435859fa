/*
 * Keeps each system store as a folder of PEM records and name files under the platform root, and
 * mirrors ROOT stores into the user's NSS database by running certutil. An opened HCERTSTORE is a
 * heap CertStore holding only the location and the upper-cased name. Every call builds its paths
 * from those two and reads or writes the files directly, so nothing is cached between calls. A
 * CurrentUser handle also reads the LocalMachine store of the same name, but writes and deletes
 * only in its own folder. For ROOT, adding sets the NSS trust before writing the record, finding
 * needs both, and deleting drops the trust unless the other location still holds the certificate.
 */
#include "platform/system/certstore.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "platform/files/fs.h"
#include "platform/files/paths.h"
#include "platform/files/user.h"
#include "platform/process/spawn.h"
#include "platform/system/clock.h"
#include "platform/system/errors.h"
#include "platform/system/text.h"

namespace platform {

// The object behind HCERTSTORE: created by CertOpenSystemStore and freed by CertCloseStore.
struct CertStore {
    CertStoreLocation location;
    // Kept upper case because every ROOT check compares it with the literal "ROOT".
    std::string name;  // upper case
};

namespace {

constexpr const char* kCertutil = "/usr/bin/certutil";
// One budget per certutil run, shared by reading its output and waiting for its exit in Run.
constexpr int kCertutilLimitMs = 30000;

// Accepts only the form CertThumbprint produces, 40 lower-case hex digits; an upper-case
// thumbprint is rejected, not normalised, so it finds no record. It also keeps separators and dots
// out of record paths.
bool IsThumbprint(std::string_view s) {
    return s.size() == 40 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The name was limited to letters and digits by CertOpenSystemStore, so the path stays inside
// certstores; e.g. LocalMachine "ROOT" gives <root>/certstores/LocalMachine/ROOT.
std::string StoreFolder(CertStoreLocation location, const std::string& name) {
    return PlatformRoot() + "/certstores/" +
           (location == CertStoreLocation::LocalMachine ? "LocalMachine" : "CurrentUser") + "/" +
           name;
}

// The extension is ".crt" for the PEM record and ".name" for the friendly name.
std::string RecordPath(CertStoreLocation location, const std::string& name,
                       std::string_view thumbprint, const char* extension) {
    return StoreFolder(location, name) + "/" + std::string(thumbprint) + extension;
}

// User stores may always be changed; machine stores only when IsUserAnAdmin holds.
bool MayChange(const CertStore& store) {
    return store.location != CertStoreLocation::LocalMachine || IsUserAnAdmin();
}

// Writes through a temporary file renamed over the target.
bool ReplaceFile(const std::string& path, std::string_view data) {
    // The pid suffix keeps two processes writing the same record apart; the rename then replaces
    // the target in one step, so a reader sees the old or the new content, never a partial file.
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    if (!fs::WriteFile(tmp, data)) {
        fs::RemoveFile(tmp);
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        fs::RemoveFile(tmp);
        return false;
    }
    return true;
}

// Empty on any failure, which CertAddCertificate turns into ERROR_GEN_FAILURE.
std::string Pem(const X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1) return {};
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The name NSS keeps the certificate under: its common name (printable ASCII only) and its
// thumbprint, so that it is one entry per certificate.
std::string Nickname(const X509* certificate, const std::string& thumbprint) {
    char cn[256] = {0};
    X509_NAME* subject = X509_get_subject_name(certificate);
    std::string name;
    if (subject && X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn) > 0) {
        // Bytes outside 0x20..0x7E, including every byte of a multi-byte UTF-8 character, become
        // '_'; e.g. CN "Test CA" and thumbprint t give "Test CA t".
        for (const char* p = cn; *p; ++p) name += (*p >= 0x20 && *p < 0x7F) ? *p : '_';
    }
    // Without a common name the nickname is the bare thumbprint; TrustedInNss matches both forms
    // because it compares only the nickname's end.
    return name.empty() ? thumbprint : name + " " + thumbprint;
}

// Runs a program to its end within the time limit; its exit code, or -1 when it did not start,
// ended by a signal or ran out of time (then it is ended). Standard output goes to `output`.
int Run(const std::vector<std::string>& argv, std::string* output) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const int nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    SpawnRequest request;
    request.path = argv[0];
    request.args.assign(argv.begin() + 1, argv.end());
    request.stdinFd = nullFd;
    request.stdoutFd = pipeFds[1];
    request.stderrFd = pipeFds[1];
    const ProcessId pid = SpawnProcess(request);
    ::close(pipeFds[1]);
    if (nullFd >= 0) ::close(nullFd);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return -1;
    }
    // A single deadline covers the read loop and the final wait together.
    const std::int64_t deadline = SteadyNowMs() + kCertutilLimitMs;
    std::string text;
    bool timedOut = false;
    for (;;) {
        const std::int64_t left = deadline - SteadyNowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeFds[0], POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left));
        // After an interruption the loop goes round again and recomputes the time left.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // Zero from poll means the time ran out; any other poll error just ends reading, and
            // the exit is still awaited.
            timedOut = r == 0;
            break;
        }
        char buf[4096];
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Only about the first MiB is kept, but reading goes on so the child is never blocked on a
        // full pipe.
        if (text.size() < (1u << 20)) text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(pipeFds[0]);
    if (output) *output = std::move(text);
    int code = -1;
    // Clamped at 0 so the final wait never gets a negative budget.
    const int left = static_cast<int>(std::max<std::int64_t>(deadline - SteadyNowMs(), 0));
    if (timedOut || !WaitProcess(pid, left, &code)) {
        ::kill(pid, SIGKILL);
        WaitProcess(pid, -1, nullptr);
        return -1;
    }
    // A real exit status of 128 or more is therefore also reported as -1; e.g. 137 gives -1.
    return code >= 128 ? -1 : code;  // 128 + n: ended by signal n
}

// Creates the folder with mode 0700 (applied even when it already existed) and, unless cert9.db is
// there, an empty-password database.
bool EnsureNssDatabase(const std::string& folder) {
    if (folder.empty() || !fs::CreateDirectories(folder)) return false;
    ::chmod(folder.c_str(), 0700);
    if (fs::IsRegularFile(folder + "/cert9.db")) return true;
    return Run({kCertutil, "-N", "-d", "sql:" + folder, "--empty-password"}, nullptr) == 0;
}

bool TrustInNss(const X509* certificate, const std::string& thumbprint, const std::string& pem) {
    const std::string folder = NssDatabaseFolder();
    if (!EnsureNssDatabase(folder)) return false;
    // Any file left at this name by an earlier run is removed before the certificate is written
    // there for certutil to import.
    const std::string import = folder + "/.zavo3-import-" + thumbprint + ".crt";
    fs::RemoveFile(import);
    if (!fs::CreateNewFile(import, pem)) return false;
    // "C,," sets only the first trust field, trusted CA for server certificates; email and object
    // signing stay empty.
    const int rc = Run({kCertutil, "-A", "-d", "sql:" + folder, "-n",
                        Nickname(certificate, thumbprint), "-t", "C,,", "-i", import},
                       nullptr);
    fs::RemoveFile(import);
    return rc == 0;
}

// The nickname that the listing shows with server trust, among the lines "<nickname>  <trust>".
bool TrustedInNss(const std::string& thumbprint) {
    const std::string folder = NssDatabaseFolder();
    if (folder.empty() || !fs::IsRegularFile(folder + "/cert9.db")) return false;
    std::string listing;
    if (Run({kCertutil, "-L", "-d", "sql:" + folder}, &listing) != 0) return false;
    std::size_t pos = 0;
    while (pos < listing.size()) {
        std::size_t end = listing.find('\n', pos);
        if (end == std::string::npos) end = listing.size();
        std::string line = listing.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        const std::size_t blank = line.find_last_of(' ');
        if (blank == std::string::npos) continue;
        const std::string nick = line.substr(0, line.find_last_not_of(' ', blank) + 1);
        const std::string trust = line.substr(blank + 1);
        // Lines are matched by the thumbprint at the nickname's end, so the common name before it
        // does not matter.
        if (nick.size() < thumbprint.size() ||
            nick.compare(nick.size() - thumbprint.size(), thumbprint.size(), thumbprint) != 0)
            continue;
        // Only the first field is checked for C: "CT,C," passes, ",C," does not.
        if (trust.substr(0, trust.find(',')).find('C') != std::string::npos) return true;
    }
    return false;
}

void UntrustInNss(const X509* certificate, const std::string& thumbprint) {
    const std::string folder = NssDatabaseFolder();
    if (folder.empty() || !fs::IsRegularFile(folder + "/cert9.db")) return;
    Run({kCertutil, "-D", "-d", "sql:" + folder, "-n", Nickname(certificate, thumbprint)}, nullptr);
}

// The caller frees the result with X509_free; null when the file cannot be read or holds no PEM
// certificate.
X509* ReadRecord(const std::string& path) {
    std::string pem;
    if (!fs::ReadFile(path, pem)) return nullptr;
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (!bio) return nullptr;
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    return certificate;
}

std::vector<std::string> Records(CertStoreLocation location, const std::string& name) {
    std::vector<fs::DirEntry> entries;
    std::vector<std::string> out;
    if (!fs::ListDirectory(StoreFolder(location, name), entries)) return out;
    for (const auto& e : entries) {
        // The length test of 44 skips ".name" files and ".tmp<pid>" temporaries; a missing folder
        // yields an empty list.
        if (!e.regular || e.name.size() != 44 || e.name.compare(40, 4, ".crt") != 0) continue;
        if (IsThumbprint(std::string_view(e.name).substr(0, 40)))
            out.push_back(e.name.substr(0, 40));
    }
    return out;
}

// Looks only at the record file; NSS trust is not consulted here.
bool HasRecord(CertStoreLocation location, const std::string& name, std::string_view thumbprint) {
    return IsThumbprint(thumbprint) &&
           fs::IsRegularFile(RecordPath(location, name, thumbprint, ".crt"));
}

}  // namespace

std::string NssDatabaseFolder() {
    const std::string home = UserFolders::Current().home;
    if (home.empty()) return {};
    // A home of "/" gives "/.pki/nssdb" rather than "//.pki/nssdb".
    return (home == "/" ? "" : home) + "/.pki/nssdb";
}

HCERTSTORE CertOpenSystemStore(CertStoreLocation location, std::string_view name,
                               bool existingOnly) {
    // Names of 1 to 64 ASCII letters and digits only, so no separator or dot ever reaches a path.
    if (name.empty() || name.size() > 64) return nullptr;
    for (char c : name)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return nullptr;
    std::string upper = AsciiUpper(name);
    // Opening never creates the folder (the first add does), so with existingOnly an unwritten
    // store is refused; ROOT is exempt.
    if (existingOnly && upper != "ROOT" && !fs::IsDirectory(StoreFolder(location, upper)))
        return nullptr;
    // The caller owns the handle and passes it to CertCloseStore.
    return new CertStore{location, std::move(upper)};
}

void CertCloseStore(HCERTSTORE store) { delete store; }

std::string CertThumbprint(const X509* certificate) {
    if (!certificate) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // SHA-1 gives 20 bytes; any other length counts as failure. Each byte becomes two hex digits,
    // high nibble first: 0x3F gives "3f".
    if (X509_digest(certificate, EVP_sha1(), digest, &length) != 1 || length != 20) return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

std::vector<std::string> CertListThumbprints(HCERTSTORE store) {
    if (!store) return {};
    std::vector<std::string> out = Records(store->location, store->name);
    if (store->location == CertStoreLocation::CurrentUser) {
        for (auto& t : Records(CertStoreLocation::LocalMachine, store->name)) out.push_back(t);
    }
    // Sorting then erasing adjacent duplicates lists once a thumbprint held by both locations.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

bool CertFindByThumbprint(HCERTSTORE store, std::string_view thumbprint) {
    if (!store) return false;
    bool found = HasRecord(store->location, store->name, thumbprint);
    if (!found && store->location == CertStoreLocation::CurrentUser)
        found = HasRecord(CertStoreLocation::LocalMachine, store->name, thumbprint);
    // For ROOT a record without the C trust counts as absent, so trust removed from NSS elsewhere
    // hides the certificate.
    if (found && store->name == "ROOT") found = TrustedInNss(std::string(thumbprint));
    return found;
}

long CertAddCertificate(HCERTSTORE store, const X509* certificate) {
    if (!store) return ERROR_INVALID_HANDLE;
    if (!certificate) return ERROR_INVALID_PARAMETER;
    // Rights are checked before any digest, file or certutil work.
    if (!MayChange(*store)) return ERROR_ACCESS_DENIED;
    const std::string thumbprint = CertThumbprint(certificate);
    const std::string pem = Pem(certificate);
    if (thumbprint.empty() || pem.empty()) return ERROR_GEN_FAILURE;
    // The trust first: a record is never there without it.
    if (store->name == "ROOT" && !TrustInNss(certificate, thumbprint, pem))
        return ERROR_GEN_FAILURE;
    if (!fs::CreateDirectories(StoreFolder(store->location, store->name))) return ERROR_GEN_FAILURE;
    // Re-adding rewrites the same PEM and leaves the ".name" file alone, keeping the friendly
    // name.
    if (!ReplaceFile(RecordPath(store->location, store->name, thumbprint, ".crt"), pem))
        return ERROR_GEN_FAILURE;
    return ERROR_SUCCESS;
}

long CertSetFriendlyName(HCERTSTORE store, std::string_view thumbprint, std::string_view name) {
    if (!store) return ERROR_INVALID_HANDLE;
    if (!MayChange(*store)) return ERROR_ACCESS_DENIED;
    // Looks only at the handle's own location: a CurrentUser handle cannot name a machine
    // certificate, and a malformed thumbprint also fails here.
    if (!HasRecord(store->location, store->name, thumbprint)) return ERROR_FILE_NOT_FOUND;
    // The name is stored as given, with no terminator; an empty name reads back the same as none.
    return ReplaceFile(RecordPath(store->location, store->name, thumbprint, ".name"), name)
               ? ERROR_SUCCESS
               : ERROR_GEN_FAILURE;
}

std::string CertGetFriendlyName(HCERTSTORE store, std::string_view thumbprint) {
    if (!store || !IsThumbprint(thumbprint)) return {};
    std::string name;
    // The handle's own name file comes first, so a user's name shadows the machine's for the same
    // thumbprint.
    if (fs::ReadFile(RecordPath(store->location, store->name, thumbprint, ".name"), name))
        return name;
    if (store->location == CertStoreLocation::CurrentUser &&
        fs::ReadFile(RecordPath(CertStoreLocation::LocalMachine, store->name, thumbprint, ".name"),
                     name))
        return name;
    return {};
}

long CertDeleteCertificate(HCERTSTORE store, std::string_view thumbprint) {
    if (!store) return ERROR_INVALID_HANDLE;
    if (!MayChange(*store)) return ERROR_ACCESS_DENIED;
    if (!HasRecord(store->location, store->name, thumbprint)) return ERROR_FILE_NOT_FOUND;
    const std::string path = RecordPath(store->location, store->name, thumbprint, ".crt");
    const CertStoreLocation other = store->location == CertStoreLocation::LocalMachine
                                        ? CertStoreLocation::CurrentUser
                                        : CertStoreLocation::LocalMachine;
    // The trust stays while the other location's store still holds the certificate.
    if (store->name == "ROOT" && !HasRecord(other, store->name, thumbprint)) {
        // The certificate is read back to rebuild the nickname it was trusted under; if the record
        // cannot be read, NSS is left alone but the files are still removed.
        if (X509* certificate = ReadRecord(path)) {
            UntrustInNss(certificate, std::string(thumbprint));
            X509_free(certificate);
        }
    }
    // The name file may not exist, so its result is ignored; only the record's removal decides the
    // result.
    fs::RemoveFile(RecordPath(store->location, store->name, thumbprint, ".name"));
    return fs::RemoveFile(path) ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

}  // namespace platform
