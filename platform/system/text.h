#pragma once
// Text conversions. The ANSI code pages are UTF-8 here, so every round trip is lossless;
// bytes that are not UTF-8 become U+FFFD.
#include <string>
#include <string_view>

namespace platform {

inline constexpr unsigned CP_ACP = 0;
inline constexpr unsigned CP_THREAD_ACP = 3;
inline constexpr unsigned CP_UTF8 = 65001;

std::u16string Utf8ToUtf16(std::string_view bytes);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);

// Code-page forms: CP_ACP, CP_THREAD_ACP and CP_UTF8 all mean UTF-8.
std::u16string MultiByteToWide(unsigned codePage, std::string_view bytes);
std::string WideToMultiByte(unsigned codePage, std::u16string_view text);

// ASCII letters folded; other bytes stay.
std::string AsciiUpper(std::string_view s);
std::string AsciiLower(std::string_view s);
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);
// Without the blanks, tabs, CR and LF at both ends.
std::string TrimBlanks(std::string_view s);
// The longest start of `text` of at most `maxUnits` UTF-16 units that does not end inside a
// surrogate pair (a fixed-size text field of a record takes it).
std::u16string_view CutUtf16(std::u16string_view text, std::size_t maxUnits);

}  // namespace platform
