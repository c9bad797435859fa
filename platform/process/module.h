#pragma once
// The running program's own file.
#include <string>

namespace platform {

// Full path of the running program (UTF-8, no length limit); empty when it cannot be read.
std::string ModuleFileName();

// Its folder, without a trailing "/" (for a program in "/" itself: empty).
std::string ModuleDirectory();

}  // namespace platform
