#pragma once
// Layout of the generated table of embedded resources (see cmake/Embed.cmake).
#include <cstddef>

namespace zavo_resources {

struct EmbeddedResource {
    const char* type;
    const char* name;
    const unsigned char* data;  // followed by one NUL byte that is not counted in size
    const std::size_t* size;
};

// Ends with an all-null row.
extern const EmbeddedResource kEmbedded[];

}  // namespace zavo_resources
