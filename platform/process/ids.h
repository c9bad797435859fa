#pragma once
// Ids of the running process and of the calling thread, as the kernel numbers them.
#include <cstdint>

namespace platform {

std::uint32_t CurrentProcessId();
std::uint32_t CurrentThreadId();
// Names the calling thread as tools (top, a debugger, /proc) show it; cut to 15 bytes.
void SetCurrentThreadName(const char* name);

}  // namespace platform
