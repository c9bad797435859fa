#pragma once
// A logger with no output flags, so that every line of its file is exactly the logged text.
#include <cstdint>

#include "fakes/LogCapture.h"

using zavo_test::TempDir;

class LogCapture : public zavo_test::LogCapture {
public:
    explicit LogCapture(std::uint32_t levelMask) : zavo_test::LogCapture(0, levelMask) {}
};
