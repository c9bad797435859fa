#pragma once
// Resources compiled into the program, found by type and name without regard to case.
#include <cstddef>
#include <string_view>

#include "resources/ResourceTable.h"

namespace platform {

struct ResourceData {
    const unsigned char* data = nullptr;  // NUL-terminated, the NUL not counted in size
    std::size_t size = 0;
};

// Handle of a found resource; null when absent.
using HRSRC = const zavo_resources::EmbeddedResource*;

HRSRC FindResource(std::string_view type, std::string_view name);
// Bytes of a found resource; data is null when it cannot be loaded.
ResourceData LoadResource(HRSRC res);

// Tests swap in a table of their own (ending with an all-null row); null restores the built-in one.
void SetResourceTableForTest(const zavo_resources::EmbeddedResource* table);

}  // namespace platform
