// The user's Internet zone-map settings (save, apply, restore on the command thread) and the
// proxy choice that every HTTP client of the program asks for.
#include <cstring>

#include "app/ZAVO3.h"
#include "core/Logger.h"
#include "platform/osversion.h"
#include "platform/registry.h"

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

// The zone-map key for all access, or null after logging why not (under lines).
platform::HKEY OpenZoneMap(LogThrottle& lines) {
    platform::HKEY key = nullptr;
    const long rc = platform::RegOpenKeyEx(platform::HKEY_CURRENT_USER, kZoneMapKey,
                                           platform::KEY_ALL_ACCESS, &key);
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

}  // namespace

void ZAVO3::SaveInternetSettings() {
    std::uint32_t* members[3] = {&savedAutoDetect, &savedIntranetName, &savedProxyBypass};
    internetSettingsSaved = false;
    for (int i = 0; i < 3; ++i) {
        *members[i] = 0;
        savedZoneMap[i] = SavedValue{};
    }
    platform::HKEY key = OpenZoneMap(settingLines);
    if (key == nullptr) return;
    for (int i = 0; i < 3; ++i) {
        const ZoneValue& z = kZoneValues[i];
        SavedValue& saved = savedZoneMap[i];
        saved.present = ReadWhole(key, z.name, saved);
        // The number is what a 4-byte read gives: a longer value has none, but is still put back
        // as it was.
        if (saved.present && saved.data.size() <= 4) {
            *members[i] = AsNumber(saved.data);
            ZAVO_LOG(LOG_DEBUG, kCommandTag, z.read, static_cast<int>(*members[i]));
        }
    }
    platform::RegCloseKey(key);
    internetSettingsSaved = true;
}

void ZAVO3::ApplyInternetSettings() {
    platform::HKEY key = OpenZoneMap(settingLines);
    if (key == nullptr) return;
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
    platform::HKEY key = OpenZoneMap(settingLines);
    if (key == nullptr) return;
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
        }
        if (rc == platform::ERROR_SUCCESS)
            ZAVO_LOG_THROTTLED(settingLines, LOG_INFO, kCommandTag, "{%s}",
                               zavo_format::Format(z.written, static_cast<int>(members[i])));
    }
    platform::RegCloseKey(key);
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
