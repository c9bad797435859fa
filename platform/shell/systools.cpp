#include "platform/shell/systools.h"

#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <optional>

#include "platform/files/fs.h"
#include "platform/files/settings.h"
#include "platform/process/cmdline.h"
#include "platform/shell/shellexec.h"
#include "platform/system/certstore.h"
#include "platform/system/clock.h"
#include "platform/system/errors.h"
#include "platform/system/text.h"
#include "platform/ui/ui.h"

namespace platform {
namespace {

constexpr int kMaxSleepSeconds = 3600;

// Joins args from index `from` with single spaces; a `from` at or past the end gives the empty
// string.
std::string Join(const std::vector<std::string>& args, std::size_t from) {
    std::string out;
    for (std::size_t i = from; i < args.size(); ++i) {
        if (i > from) out += ' ';
        out += args[i];
    }
    return out;
}

std::string WorkingFolder() {
    std::vector<char> buf(4096);
    // Empty when getcwd fails, for example when the path does not fit in 4096 bytes.
    return ::getcwd(buf.data(), buf.size()) ? std::string(buf.data()) : std::string();
}

std::vector<X509*> ReadCertificates(const std::string& data) {
    std::vector<X509*> out;
    BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    if (!bio) return out;
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.push_back(c);
    BIO_free(bio);
    if (out.empty()) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
        if (X509* c = d2i_X509(nullptr, &p, static_cast<long>(data.size()))) out.push_back(c);
    }
    return out;
}

int AddStore(CertStoreLocation where, const std::string& storeName, const std::string& file) {
    std::string data, also;
    if (!fs::ReadFile(file, data)) return static_cast<int>(ERROR_FILE_NOT_FOUND);
    // A file that another process swapped in, for tests: its certificates come with the named
    // one's.
    const std::string swapped = SettingText(Setting::kCertUtilAddStoreAlso);
    // The extra file's text is appended after a line break so that its PEM blocks are read as
    // well; an extra file that cannot be read is ignored.
    if (!swapped.empty() && fs::ReadFile(swapped, also)) data += "\n" + also;
    std::vector<X509*> certificates = ReadCertificates(data);
    if (certificates.empty()) return static_cast<int>(ERROR_INVALID_DATA);
    long rc = ERROR_SUCCESS;
    if (HCERTSTORE store = CertOpenSystemStore(where, storeName, false)) {
        // Adding stops at the first failure, whose code is returned; certificates added before it
        // stay in the store, and all of them are freed either way.
        for (X509* c : certificates)
            if (rc == ERROR_SUCCESS) rc = CertAddCertificate(store, c);
        CertCloseStore(store);
    } else {
        rc = ERROR_INVALID_PARAMETER;
    }
    for (X509* c : certificates) X509_free(c);
    return static_cast<int>(rc);
}

// The value of property 11 (the friendly name) in the [Properties] section.
std::optional<std::string> FriendlyNameOf(const std::string& inf) {
    bool inProperties = false;
    std::size_t pos = 0;
    while (pos < inf.size()) {
        std::size_t end = inf.find('\n', pos);
        if (end == std::string::npos) end = inf.size();
        const std::string line = TrimBlanks(std::string_view(inf).substr(pos, end - pos));
        pos = end + 1;
        if (!line.empty() && line.front() == '[') {
            // Every section header switches the state; the comparison ignores ASCII case, so
            // [PROPERTIES] also counts.
            inProperties = AsciiLower(line) == "[properties]";
            continue;
        }
        const std::size_t eq = line.find('=');
        if (!inProperties || eq == std::string::npos || TrimBlanks(line.substr(0, eq)) != "11")
            continue;
        std::string value = TrimBlanks(line.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Example: 11 = "{text}My CA" gives My CA, with the quotes removed first and then the
        // {text} prefix; the first matching line wins.
        if (value.starts_with("{text}")) value.erase(0, 6);
        return value;
    }
    return std::nullopt;
}

int RepairStore(CertStoreLocation where, const std::string& storeName, const std::string& hash,
                const std::string& infFile) {
    std::string thumbprint;
    // The thumbprint is lower-cased and its spaces are removed, so "AB CD" becomes "abcd".
    for (char c : AsciiLower(hash))
        if (c != ' ') thumbprint += c;
    std::string inf;
    if (!fs::ReadFile(infFile, inf)) return static_cast<int>(ERROR_FILE_NOT_FOUND);
    const std::optional<std::string> name = FriendlyNameOf(inf);
    if (!name) return static_cast<int>(ERROR_INVALID_DATA);
    HCERTSTORE store = CertOpenSystemStore(where, storeName, true);
    if (!store) return static_cast<int>(ERROR_FILE_NOT_FOUND);
    const long rc = CertSetFriendlyName(store, thumbprint, *name);
    CertCloseStore(store);
    return static_cast<int>(rc);
}

int CertUtil(const std::vector<std::string>& args) {
    std::size_t i = 1;
    CertStoreLocation where = CertStoreLocation::LocalMachine;
    // -user and -f may repeat in any order before the verb; -f is accepted and has no effect.
    for (; i < args.size() && (AsciiLower(args[i]) == "-user" || AsciiLower(args[i]) == "-f"); ++i)
        if (AsciiLower(args[i]) == "-user") where = CertStoreLocation::CurrentUser;
    if (i >= args.size()) return static_cast<int>(ERROR_INVALID_PARAMETER);
    const std::string verb = AsciiLower(args[i]);
    const std::size_t rest = args.size() - i - 1;
    // rest counts the words after the verb: -addstore needs exactly a store and a file, and
    // -repairstore a store, a hash and an INF file.
    if (verb == "-addstore" && rest == 2) {
        if (auto forced = SettingNumber(Setting::kCertUtilAddStoreExit)) return *forced;
        return AddStore(where, args[i + 1], args[i + 2]);
    }
    if (verb == "-repairstore" && rest == 3) {
        if (auto forced = SettingNumber(Setting::kCertUtilRepairStoreExit)) return *forced;
        return RepairStore(where, args[i + 1], args[i + 2], args[i + 3]);
    }
    return static_cast<int>(ERROR_INVALID_PARAMETER);
}

int Regsvr32(const std::vector<std::string>& args) {
    if (auto forced = SettingNumber(Setting::kRegSvr32Exit)) return *forced;
    // Its switches are /u, /s, /n and /i[:text]; anything else names the file.
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string a = AsciiLower(args[i]);
        if (a == "/u" || a == "/s" || a == "/n" || a == "/i" || a.starts_with("/i:")) continue;
        // The first word that is not a switch counts as the file and ends the check with success;
        // nothing is registered.
        if (!a.empty()) return 0;
    }
    return static_cast<int>(ERROR_INVALID_PARAMETER);
}

int RunCommand(const std::vector<std::string>& words) {
    if (words.empty()) return 0;
    const std::string name = AsciiLower(words[0]);
    if (name == "sleep" && words.size() == 2) {
        char* end = nullptr;
        const long seconds = std::strtol(words[1].c_str(), &end, 10);
        // strtol must consume the whole word, so "5s" fails, as do values below 0 or above 3600.
        if (!end || *end || seconds < 0 || seconds > kMaxSleepSeconds)
            return static_cast<int>(ERROR_INVALID_PARAMETER);
        StopSignal never;
        // Waits seconds * 1000 milliseconds on a signal that nothing here sets.
        never.WaitFor(seconds * 1000);
        return 0;
    }
    if (name == "rd" || name == "rmdir") {
        std::vector<std::string> folders;
        for (std::size_t i = 1; i < words.size(); ++i) {
            const std::string flag = AsciiLower(words[i]);
            // /s and /q are accepted in any case and position and are ignored; the removal below
            // always takes the whole tree.
            if (flag == "/s" || flag == "/q") continue;
            folders.push_back(words[i]);
        }
        // One folder of the working folder, by its plain name.
        if (folders.size() != 1) return static_cast<int>(ERROR_INVALID_PARAMETER);
        const std::string& folder = folders[0];
        // Example: rd /s /q build passes, while sub/dir, .. or two folder names fail with
        // ERROR_INVALID_PARAMETER.
        if (folder.empty() || folder == "." || folder == ".." ||
            folder.find_first_of("/\\") != std::string::npos)
            return static_cast<int>(ERROR_INVALID_PARAMETER);
        if (!fs::IsDirectory(folder)) return static_cast<int>(ERROR_FILE_NOT_FOUND);
        return fs::RemoveTree(folder) ? 0 : static_cast<int>(ERROR_ACCESS_DENIED);
    }
    return 1;  // not a command this interpreter knows
}

int Cmd(const std::vector<std::string>& args) {
    if (auto forced = SettingNumber(Setting::kCmdExit)) return *forced;
    if (args.size() < 2 || AsciiLower(args[1]) != "/c")
        return static_cast<int>(ERROR_INVALID_PARAMETER);
    const std::string text = Join(args, 2);
    int rc = 0;
    std::size_t pos = 0;
    // The text is split at every '&' and the parts run in order, the part after the last '&' even
    // when it is empty; only the last part's code is returned.
    while (pos <= text.size()) {
        std::size_t amp = text.find('&', pos);
        if (amp == std::string::npos) amp = text.size();
        rc = RunCommand(SplitCommandLine(std::string_view(text).substr(pos, amp - pos)));
        pos = amp + 1;
    }
    return rc;
}

}  // namespace

int RunSystemTool(const std::vector<std::string>& args) {
    const char* tool = args.empty() ? nullptr : SystemToolName(args[0]);
    if (!tool) return static_cast<int>(ERROR_INVALID_PARAMETER);
    const std::string name = tool;
    int rc;
    if (name == "certUtil.exe")
        rc = CertUtil(args);
    else if (name == "regsvr32.exe")
        rc = Regsvr32(args);
    else
        rc = Cmd(args);
    AppendJournal({"tool", name, Join(args, 1), WorkingFolder(), std::to_string(rc)});
    return rc;
}

}  // namespace platform
