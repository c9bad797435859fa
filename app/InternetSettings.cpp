// The user's Internet zone-map settings (save, apply, restore on the command thread) and the
// proxy choice that every HTTP client of the program asks for.
#include <cstring>
#include <string_view>

#include "app/ZAVO3.h"
#include "core/Logger.h"
#include "platform/registry/registry.h"
#include "platform/system/clock.h"
#include "platform/system/osversion.h"

namespace {

using zavo_format::CheckedFormat;

constexpr const char* kFile = "InternetSettings.cpp";
constexpr const char* kCommandTag = "ZAVO3::CommandThread";
constexpr const char* kZoneMapKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\ZoneMap";
constexpr const char* kInternetSettingsKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// One zone-map value with its log texts: read, written, not written.
struct ZoneValue {
    const char* name;
    CheckedFormat<int> read;
    CheckedFormat<int> written;
    CheckedFormat<long> notWritten;
};

constexpr ZoneValue kZoneValues[3] = {
    {"AutoDetect",
     "インターネットオプション「イントラネットのネットワークを自動的に検出する」を取得しました("
     "設定値:{%d})。",
     "インターネットオプション「イントラネットのネットワークを自動的に検出する」を設定しました("
     "設定値:{%d})。",
     "インターネットオプション「イントラネットのネットワークを自動的に検出する」を設定できませんで"
     "した(エラーコード:{%d})。"},
    {"IntranetName",
     "インターネットオプション「他のゾーンに指定されていないローカル(イントラネット)"
     "のサイト全てを含める」を取得しました(設定値:{%d})。",
     "インターネットオプション「他のゾーンに指定されていないローカル(イントラネット)"
     "のサイト全てを含める」を設定しました(設定値:{%d})。",
     "インターネットオプション「他のゾーンに指定されていないローカル(イントラネット)"
     "のサイト全てを含める」を設定できませんでした(エラーコード:{%d})。"},
    {"ProxyBypass",
     "インターネットオプション「プロキシサーバーを使用しないサイトを全て含める」を取得しました("
     "設定値:{%d})。",
     "インターネットオプション「プロキシサーバーを使用しないサイトを全て含める」を設定しました("
     "設定値:{%d})。",
     "インターネットオプション「プロキシサーバーを使用しないサイトを全て含める」を設定できませんで"
     "した(エラーコード:{%d})。"},
};

// The zone-map key for all access, or null after logging why not (under lines; the code in
// `error`).
platform::HKEY OpenZoneMap(LogThrottle& lines, long* error = nullptr) {
    platform::HKEY key = nullptr;
    const long rc = platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, kZoneMapKey,
                                           platform::KEY_ALL_ACCESS, &key);
    if (error != nullptr) *error = rc;
    if (rc == platform::ERROR_SUCCESS) return key;
    ZAVO_LOG_THROTTLED(lines, LOG_ERROR, kCommandTag,
                       "インターネットオプション「イントラネットのネットワークを自動的に検出する」"
                       "のレジストリ情報にアクセスできませんでした(エラーコード:{%d})。",
                       rc);
    return nullptr;
}

// A value read whole: its type and bytes; false when it cannot be read.
bool ReadWhole(platform::HKEY key, const char* name, ZAVO3::SavedValue& out) {
    std::uint32_t size = 0;
    if (platform::RegQueryValueEx(key, name, &out.type, nullptr, &size) != platform::ERROR_SUCCESS)
        return false;
    out.data.assign(size, '\0');
    if (platform::RegQueryValueEx(key, name, &out.type, out.data.data(), &size) !=
        platform::ERROR_SUCCESS)
        return false;
    out.data.resize(size);
    return true;
}

// The first four bytes of the data as the number a 4-byte read gives.
std::uint32_t AsNumber(const std::string& data) {
    std::uint32_t v = 0;
    std::memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
    return v;
}

// The number is what a 4-byte read gives: a longer value has none, but is still put back as it
// was.
bool HasNumber(const ZAVO3::SavedValue& saved) { return saved.present && saved.data.size() <= 4; }

// Where the user's own values are kept while a page's are applied: one value, so that a kill
// leaves all of them or none (a registry change is one file renamed over the old one).
constexpr const char* kKeptKey = "SOFTWARE\\ZAVO3.1";
constexpr const char* kKeptValue = "SavedZoneMap";
constexpr unsigned char kKeptFormat = 1;
// An owed restore is tried again this often.
constexpr std::int64_t kRestoreRetryMs = 30000;

void PutNumber(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool TakeNumber(std::string_view& in, std::uint32_t& v) {
    if (in.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[i]))
                                     << (8 * i);
    in.remove_prefix(4);
    return true;
}

// The kept form: a format byte, then per value its presence, type, size and bytes.
std::string EncodeKept(const ZAVO3::SavedValue (&saved)[3]) {
    std::string out(1, static_cast<char>(kKeptFormat));
    for (const ZAVO3::SavedValue& v : saved) {
        out += static_cast<char>(v.present ? 1 : 0);
        PutNumber(out, v.type);
        PutNumber(out, static_cast<std::uint32_t>(v.data.size()));
        out += v.data;
    }
    return out;
}

bool DecodeKept(std::string_view in, ZAVO3::SavedValue (&saved)[3]) {
    if (in.empty() || static_cast<unsigned char>(in[0]) != kKeptFormat) return false;
    in.remove_prefix(1);
    for (ZAVO3::SavedValue& v : saved) {
        std::uint32_t size = 0;
        if (in.empty() || static_cast<unsigned char>(in[0]) > 1) return false;
        v.present = in[0] == 1;
        in.remove_prefix(1);
        if (!TakeNumber(in, v.type) || !TakeNumber(in, size) || in.size() < size) return false;
        v.data.assign(in.substr(0, size));
        in.remove_prefix(size);
    }
    return in.empty();
}

// The kept values' bytes; false when there are none.
bool ReadKept(std::string& out) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, kKeptKey, platform::KEY_QUERY_VALUE,
                               &key) != platform::ERROR_SUCCESS)
        return false;
    ZAVO3::SavedValue kept;
    const bool found = ReadWhole(key, kKeptValue, kept);
    platform::RegCloseKey(key);
    out = std::move(kept.data);
    return found;
}

long WriteKept(const std::string& bytes) {
    platform::HKEY key = nullptr;
    long rc = platform::RegCreateKeyEx(platform::HKEY_CURRENT_USER, kKeptKey,
                                       platform::KEY_ALL_ACCESS, &key, nullptr);
    if (rc != platform::ERROR_SUCCESS) return rc;
    rc = platform::RegSetValueEx(key, kKeptValue, platform::REG_BINARY, bytes.data(),
                                 static_cast<std::uint32_t>(bytes.size()));
    platform::RegCloseKey(key);
    return rc;
}

// The key holds nothing else: it goes with the values, and an orderly run leaves no trace.
long DeleteKept() {
    const long rc = platform::RegDeleteTree(platform::HKEY_CURRENT_USER, kKeptKey);
    return rc == platform::ERROR_FILE_NOT_FOUND ? platform::ERROR_SUCCESS : rc;
}

void LogKeptNotWritten(long rc) {
    ZAVO_LOG(LOG_ERROR, kCommandTag,
             "インターネットオプションの元の設定をレジストリに保存できませんでした(エラーコード:{%d})。",
             rc);
}

}  // namespace

void ZAVO3::SetSavedNumbers() {
    std::uint32_t* members[3] = {&savedAutoDetect, &savedIntranetName, &savedProxyBypass};
    for (int i = 0; i < 3; ++i)
        *members[i] = HasNumber(savedZoneMap[i]) ? AsNumber(savedZoneMap[i].data) : 0;
}

bool ZAVO3::PutBackKeptSettings() {
    std::string bytes;
    if (!ReadKept(bytes)) return false;
    SavedValue kept[3];
    if (!DecodeKept(bytes, kept)) {
        // Not of this program's making: nothing to put back from it.
        ZAVO_LOG(LOG_WARN, kCommandTag,
                 "保存されていたインターネットオプションの元の設定が読み取れないため、削除します。");
        DeleteKept();
        return false;
    }
    ZAVO_LOG(LOG_INFO, kCommandTag,
             "前回の終了時に元に戻されなかったインターネットオプションを元に戻します。");
    for (int i = 0; i < 3; ++i) savedZoneMap[i] = std::move(kept[i]);
    SetSavedNumbers();
    internetSettingsSaved = true;
    savedZoneMapKept = true;
    RestoreInternetSettings();
    return savedZoneMapKept;
}

void ZAVO3::SaveInternetSettings() {
    // What the registry holds now is the user's own only once a run that ended while a page's
    // settings were applied has had them put back.
    if (PutBackKeptSettings()) return;
    internetSettingsSaved = false;
    for (SavedValue& saved : savedZoneMap) saved = SavedValue{};
    SetSavedNumbers();
    platform::HKEY key = OpenZoneMap(settingLines);
    if (key == nullptr) return;
    for (int i = 0; i < 3; ++i) {
        const ZoneValue& z = kZoneValues[i];
        SavedValue& saved = savedZoneMap[i];
        saved.present = ReadWhole(key, z.name, saved);
        if (HasNumber(saved))
            ZAVO_LOG(LOG_DEBUG, kCommandTag, z.read, static_cast<int>(AsNumber(saved.data)));
    }
    platform::RegCloseKey(key);
    SetSavedNumbers();
    internetSettingsSaved = true;
}

void ZAVO3::ApplyInternetSettings() {
    platform::HKEY key = OpenZoneMap(settingLines);
    if (key == nullptr) return;
    // The user's own values go into the registry before a page's replace them: a run that ends
    // in any way leaves them to the next start. Without them kept, nothing is changed.
    if (internetSettingsSaved && !savedZoneMapKept) {
        const long rc = WriteKept(EncodeKept(savedZoneMap));
        if (rc != platform::ERROR_SUCCESS) {
            LogKeptNotWritten(rc);
            platform::RegCloseKey(key);
            return;
        }
        savedZoneMapKept = true;
    }
    // A restore still owed waits for the next one: the page wants its settings now.
    restoreRetryMs = platform::StopSignal::kNoDeadline;
    const std::uint32_t values[3] = {platform::IsWindows8OrGreater() ? 1u : 0u, 0u, 0u};
    for (int i = 0; i < 3; ++i) {
        const ZoneValue& z = kZoneValues[i];
        const long rc = platform::RegSetValueEx(key, z.name, platform::REG_DWORD, &values[i], 4);
        if (rc == platform::ERROR_SUCCESS)
            ZAVO_LOG_THROTTLED(settingLines, LOG_INFO, kCommandTag, "{%s}",
                               zavo_format::Format(z.written, static_cast<int>(values[i])));
        else
            ZAVO_LOG_THROTTLED(settingLines, LOG_ERROR, kCommandTag, "{%s}",
                               zavo_format::Format(z.notWritten, rc));
    }
    platform::RegCloseKey(key);
}

void ZAVO3::RestoreInternetSettings() {
    // Without a save there is nothing known to put back, and the user's settings stay.
    if (!internetSettingsSaved) return;
    long opened = platform::ERROR_SUCCESS;
    platform::HKEY key = OpenZoneMap(settingLines, &opened);
    // A key that is gone holds nothing of a page's either: there is nothing to take back.
    bool done = key != nullptr || opened == platform::ERROR_FILE_NOT_FOUND;
    if (key != nullptr) {
        const std::uint32_t members[3] = {savedAutoDetect, savedIntranetName, savedProxyBypass};
        for (int i = 0; i < 3; ++i) {
            const ZoneValue& z = kZoneValues[i];
            const SavedValue& saved = savedZoneMap[i];
            long rc;
            if (saved.present) {
                rc = platform::RegSetValueEx(key, z.name, saved.type, saved.data.data(),
                                             static_cast<std::uint32_t>(saved.data.size()));
            } else {
                rc = platform::RegDeleteValue(key, z.name);
                // Absent, as it was: nothing to write and nothing to tell.
                if (rc == platform::ERROR_FILE_NOT_FOUND) continue;
            }
            if (rc == platform::ERROR_SUCCESS) {
                ZAVO_LOG_THROTTLED(settingLines, LOG_INFO, kCommandTag, "{%s}",
                                   zavo_format::Format(z.written, static_cast<int>(members[i])));
            } else {
                ZAVO_LOG_THROTTLED(settingLines, LOG_ERROR, kCommandTag, "{%s}",
                                   zavo_format::Format(z.notWritten, rc));
                done = false;
            }
        }
        platform::RegCloseKey(key);
    }
    // The kept values go only once all of theirs are back.
    if (done && savedZoneMapKept) {
        const long rc = DeleteKept();
        if (rc == platform::ERROR_SUCCESS)
            savedZoneMapKept = false;
        else
            LogKeptNotWritten(rc);
    }
    // While they are kept, a page's settings may still be in place: the restore is owed.
    restoreRetryMs = savedZoneMapKept ? platform::SteadyNowMs() + kRestoreRetryMs
                                      : platform::StopSignal::kNoDeadline;
}

std::unique_ptr<std::string> ZAVO3::GetProxy() {
    const Config* c = Config::Instance;
    if (c == nullptr) return nullptr;
    switch (Config::Read(ProxySettings::use)) {
    case 2: {
        // An empty server text means no proxy, as it does for the user's proxy.
        auto server = c->GetString(ProxySettings::server);
        if (!server || server->empty()) return nullptr;
        return std::make_unique<std::string>(std::move(*server));
    }
    case 1: {
        platform::HKEY key = nullptr;
        const long rc = platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, kInternetSettingsKey,
                                               platform::KEY_QUERY_VALUE, &key);
        if (rc != platform::ERROR_SUCCESS) {
            ZAVO_LOG(LOG_ERROR, "ZAVO3::GetProxy",
                     "インターネットオプションのレジストリ情報にアクセスできませんでした("
                     "エラーコード:{%d})。",
                     rc);
            return nullptr;
        }
        std::uint32_t enable = 0, size = sizeof enable;
        char server[256];
        std::uint32_t serverSize = sizeof server;
        const bool found = platform::RegQueryValueEx(key, "ProxyEnable", nullptr, &enable, &size) ==
                               platform::ERROR_SUCCESS &&
                           enable != 0 &&
                           platform::RegQueryValueEx(key, "ProxyServer", nullptr, server,
                                                     &serverSize) == platform::ERROR_SUCCESS;
        platform::RegCloseKey(key);
        if (!found) return nullptr;
        // Up to the first NUL or the end of the data; a per-scheme list is passed on unchanged.
        auto text = std::make_unique<std::string>(server, ::strnlen(server, serverSize));
        if (text->empty()) return nullptr;
        return text;
    }
    default: return nullptr;
    }
}
