#pragma once
// Log record times for the fake clock: 100 ns units since 1970.
#include <cstdint>
#include <ctime>

constexpr std::int64_t kSecond = 10000000;
constexpr std::int64_t kDay = 86400LL * kSecond;

// A UTC calendar time plus a fraction in 100 ns units.
inline std::int64_t At(int y, int mo, int d, int h, int mi, int s, std::int64_t units = 0) {
    std::tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return static_cast<std::int64_t>(timegm(&t)) * kSecond + units;
}
