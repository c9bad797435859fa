#pragma once
// Ids of the running process and of the calling thread, as the kernel numbers them.
#include <cstdint>

namespace platform {

std::uint32_t CurrentProcessId();
std::uint32_t CurrentThreadId();

}  // namespace platform
