// The start of the services that the start-up frame hands over to.
#include <climits>
#include <cstdint>
#include <string>

#include "app/ZAVO3.h"
#include "core/Format.h"

namespace {

// Seconds of the local configuration in milliseconds, within the 32-bit range.
int SecondsToMs(const char* key, int def) {
    const int seconds = Config::Instance != nullptr ? Config::Instance->GetInt(key, def) : def;
    const std::int64_t ms = static_cast<std::int64_t>(seconds) * 1000;
    if (ms > INT_MAX) return INT_MAX;
    if (ms < INT_MIN) return INT_MIN;
    return static_cast<int>(ms);
}

}  // namespace

void ZAVO3::StartServerConfig() {
    // Addresses from index 0 up to the first one missing.
    for (int i = 0; Config::Instance != nullptr; ++i) {
        const std::string key = FormatString("server.config.url[{%d}]", i);
        auto url = Config::Instance->GetString(key.c_str());
        if (!url) break;
        serverConfig.Add(url->c_str());
    }
    const int retry = SecondsToMs("server.config.reload.retry", 30);
    const int interval = SecondsToMs("server.config.reload.interval", 3600);
    const int initial = SecondsToMs("server.config.reload.initial", 30);
    serverConfig.Start(initial, interval, retry);
}
