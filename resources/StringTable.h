#pragma once
// The string table: user messages by id (StringId in resources/UiTables.h), UTF-16 as in the
// resource.

namespace zavo_resources {

struct StringEntry {
    unsigned id;
    const char16_t* text;
};

// Sorted by id; ends with {0, nullptr}.
extern const StringEntry kStrings[];

}  // namespace zavo_resources
