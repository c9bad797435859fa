// The start of the services that the start-up frame hands over to.
#include <string>

#include "app/ZAVO3.h"
#include "core/Format.h"

void ZAVO3::StartServerConfig() {
    // Addresses from index 0 up to the first one missing.
    for (int i = 0; Config::Instance != nullptr; ++i) {
        const std::string key = FormatString(ServerConfigSettings::urlPattern, i);
        auto url = Config::Instance->GetString(key.c_str());
        if (!url) break;
        serverConfig.Add(url->c_str());
    }
    const int retry = Config::Read(ServerConfigSettings::reloadRetry);
    const int interval = Config::Read(ServerConfigSettings::reloadInterval);
    const int initial = Config::Read(ServerConfigSettings::reloadInitial);
    serverConfig.Start(initial * 1000, interval * 1000, retry * 1000);
}
