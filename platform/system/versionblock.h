#pragma once
// The program's version block: our own binary layout of the version resource, the builder that
// writes it (at build time and in tests) and the query that reads values back out of it.
//
// Layout (all numbers little-endian):
//   "ZVB1"                      magic
//   u32 size                    of the whole block
//   u32 x 7                     fixed part (VersionFixedInfo, in field order)
//   u16 count, count x (u16 language, u16 code page)        translations
//   u16 count, count x string table:
//       u16 language, u16 code page, u16 count, count x (u16 length, name units,
//                                                        u16 length, value units)
// Lengths count UTF-16 units without any terminating NUL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/resource.h"

namespace platform {

struct VersionFixedInfo {
    std::uint32_t fileVersionMS = 0;  // high word: first number, low word: second
    std::uint32_t fileVersionLS = 0;  // high word: third number, low word: fourth
    std::uint32_t productVersionMS = 0;
    std::uint32_t productVersionLS = 0;
    std::uint32_t fileFlags = 0;
    std::uint32_t fileOS = 0;
    std::uint32_t fileType = 0;
};

inline constexpr std::uint32_t kVersionOsLinux = 0x00050004;
inline constexpr std::uint32_t kVersionTypeApplication = 1;

struct VersionString {
    std::u16string name;
    std::u16string value;
};

struct VersionStringTable {
    std::uint16_t language = 0;
    std::uint16_t codePage = 0;
    std::vector<VersionString> values;
};

struct VersionTranslation {
    std::uint16_t language = 0;
    std::uint16_t codePage = 0;
};

struct VersionDescription {
    VersionFixedInfo fixed;
    std::vector<VersionTranslation> translations;
    std::vector<VersionStringTable> tables;
};

constexpr std::uint32_t MakeVersionWord(unsigned high, unsigned low) {
    return (static_cast<std::uint32_t>(high & 0xFFFF) << 16) | (low & 0xFFFF);
}

// The block for a description; empty when a count or length does not fit the layout.
std::vector<unsigned char> BuildVersionBlock(const VersionDescription& desc);

// What a query found: the fixed part for "\", a text for
// "\StringFileInfo\<language><code page, 8 hex digits>\<name>", the translations for
// "\VarFileInfo\Translation". Separators may be "\" or "/"; the hex digits and the names
// compare without regard to case.
struct VersionValue {
    VersionFixedInfo fixed;
    std::u16string text;
    std::vector<VersionTranslation> translations;
};

// False when the block is malformed or holds no such value.
bool VerQueryValue(std::span<const unsigned char> block, std::u16string_view path,
                   VersionValue& out);

// The version resource of the program and the steps that read it, each of which can fail on its
// own: a table row without a size cannot be loaded, one without bytes cannot be locked.
inline constexpr const char* kVersionResourceType = "VERSION";
inline constexpr const char* kVersionResourceName = "1";

namespace version_resource {
inline HRSRC Find() { return FindResource(kVersionResourceType, kVersionResourceName); }
inline std::size_t Size(HRSRC res) { return res && res->size ? *res->size : 0; }
// Handle of the loaded resource; null when it cannot be loaded.
inline const void* Load(HRSRC res) { return res && res->size ? res : nullptr; }
// First byte of a loaded resource; null when it cannot be locked.
inline const unsigned char* Lock(const void* loaded) {
    return loaded ? static_cast<HRSRC>(loaded)->data : nullptr;
}
}  // namespace version_resource

}  // namespace platform
