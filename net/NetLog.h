#pragma once
// Logging for the socket classes. Until the logger is part of the tree, log sites compile to
// nothing.
#if __has_include("core/Logger.h")
#include "core/Logger.h"
#else
namespace net_log_off {
enum : unsigned { LOG_ERROR = 0xF00000, LOG_WARN = 0x0F0000, LOG_INFO = 0x00F000,
                  LOG_DEBUG = 0x000F00, LOG_TRACE = 0x0000F0, LOG_DUMP = 0x00000F };
template <class... A>
inline bool Write(A&&...) { return false; }
}  // namespace net_log_off
using namespace net_log_off;
#define ZAVO_LOG(...) ::net_log_off::Write(__VA_ARGS__)
#endif
