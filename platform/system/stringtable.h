#pragma once
// The program's string table, by id.
#include <optional>
#include <string>

#include "resources/StringTable.h"

namespace platform {

// The entry's text in UTF-8 (the ANSI code page); absent when no entry has that id.
std::optional<std::string> LoadString(unsigned id);

// Tests swap in a table of their own (ending with {0, nullptr}); null restores the built-in one.
void SetStringTableForTest(const zavo_resources::StringEntry* table);

}  // namespace platform
