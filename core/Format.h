#pragma once
// Placeholder formatting ("{%d}", "{%08X}", "{%s}", ...) and resource texts.
// Formats are program literals; outside text is only ever an argument.
#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/system/resource.h"

std::string FormatStringV(const char* format, va_list args);
std::string FormatString(const char* format, ...);
// Expands string-table entry stringId; a missing entry gives "".
std::string FormatResourceString(unsigned stringId, ...);
// Copies the bytes of a found resource into out; false (out unchanged) when it cannot be loaded.
bool LoadResourceText(platform::HRSRC resource, std::string& out);

namespace zavo_format {

enum class Conv : unsigned char {
    None,
    Str,
    Char,
    Int,
    UInt,
    HexLower,
    HexUpper,
    Long,
    ULong,
    LongHexLower,
    LongHexUpper,
    LLong,
    ULLong,
    LLongHexLower,
    LLongHexUpper,
    Float,
    Ptr,
};

// Widths beyond this are capped: formats are literals, so a larger one is a mistake.
inline constexpr unsigned kMaxWidth = 4096;

struct Placeholder {
    bool left = false;
    bool plus = false;
    bool zero = false;
    unsigned width = 0;
    Conv conv = Conv::None;
};

constexpr Conv LookupConversion(std::string_view t) {
    struct Row {
        std::string_view text;
        Conv conv;
    };
    constexpr Row rows[] = {
        {"s", Conv::Str},
        {"c", Conv::Char},
        {"d", Conv::Int},
        {"u", Conv::UInt},
        {"x", Conv::HexLower},
        {"X", Conv::HexUpper},
        {"l", Conv::Long},
        {"ld", Conv::Long},
        {"lu", Conv::ULong},
        {"lx", Conv::LongHexLower},
        {"lX", Conv::LongHexUpper},
        {"ll", Conv::LLong},
        {"lld", Conv::LLong},
        {"llu", Conv::ULLong},
        {"llx", Conv::LLongHexLower},
        {"llX", Conv::LLongHexUpper},
        {"f", Conv::Float},
        {"p", Conv::Ptr},
    };
    for (const Row& r : rows)
        if (r.text == t) return r.conv;
    return Conv::None;
}

// Next "{%" at or after p, or null.
constexpr const char* FindOpen(const char* p) {
    for (; *p; ++p)
        if (p[0] == '{' && p[1] == '%') return p;
    return nullptr;
}

// First "}" at or after p, or null.
constexpr const char* FindClose(const char* p) {
    for (; *p; ++p)
        if (*p == '}') return p;
    return nullptr;
}

constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Parses the placeholder from "{%" at open to the "}" at close; conv is None when not recognised.
constexpr Placeholder ParsePlaceholder(const char* open, const char* close) {
    Placeholder ph;
    const char* p = open + 2;
    if (p == close) return ph;
    if (*p == '-') {
        ph.left = true;
        if (++p == close) return ph;
    }
    if (*p == '+') {
        ph.plus = true;
        if (++p == close) return ph;
    }
    if (*p == '0') {
        ph.zero = true;
        if (++p == close) return ph;
    }
    unsigned width = 0;
    while (p != close && IsDigit(*p)) {
        width = width * 10 + static_cast<unsigned>(*p - '0');
        if (width > kMaxWidth) width = kMaxWidth;
        ++p;
    }
    if (p == close) return ph;
    if (*p == '.') {
        ++p;
        while (p != close && IsDigit(*p)) ++p;
        if (p == close) return ph;
    }
    ph.conv = LookupConversion(std::string_view(p, static_cast<std::size_t>(close - p)));
    ph.width = width;
    return ph;
}

// What kind of value a conversion reads, and what kind an argument is.
enum class Cat : unsigned char { Integer, Float, Text, Pointer, Null, Other };

constexpr Cat ConversionCategory(Conv c) {
    switch (c) {
    case Conv::Str: return Cat::Text;
    case Conv::Float: return Cat::Float;
    case Conv::Ptr: return Cat::Pointer;
    case Conv::None: return Cat::Other;
    default: return Cat::Integer;
    }
}

template <class T>
constexpr Cat ArgumentCategory() {
    using D = std::decay_t<std::remove_cvref_t<T>>;
    if constexpr (std::is_same_v<D, std::nullptr_t>)
        return Cat::Null;
    else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>)
        return Cat::Text;
    else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>)
        return Cat::Text;
    else if constexpr (std::is_pointer_v<D>)
        return Cat::Pointer;
    else if constexpr (std::is_integral_v<D> || std::is_enum_v<D>)
        return Cat::Integer;
    else if constexpr (std::is_floating_point_v<D>)
        return Cat::Float;
    else
        return Cat::Other;
}

constexpr bool Accepts(Conv c, Cat arg) {
    Cat want = ConversionCategory(c);
    if (want == arg) return true;
    if (arg == Cat::Null) return want == Cat::Text || want == Cat::Pointer;
    return want == Cat::Pointer && arg == Cat::Text;
}

enum class Check { Ok, MissingArgument, WrongType, ExtraArgument };

// Checks a format against the types of its arguments, one per recognised placeholder.
template <class... A>
constexpr Check CheckFormat(const char* s) {
    constexpr Cat cats[] = {ArgumentCategory<A>()..., Cat::Other};
    std::size_t n = 0;
    const char* p = s;
    while (const char* open = FindOpen(p)) {
        const char* close = FindClose(open);
        if (!close) break;
        Placeholder ph = ParsePlaceholder(open, close);
        if (ph.conv != Conv::None) {
            if (n >= sizeof...(A)) return Check::MissingArgument;
            if (!Accepts(ph.conv, cats[n])) return Check::WrongType;
            ++n;
        }
        p = close + 1;
    }
    return n < sizeof...(A) ? Check::ExtraArgument : Check::Ok;
}

// Called only while a format is checked at compile time: reaching one is the error message.
inline void placeholder_has_no_argument() {}
inline void argument_does_not_match_its_placeholder() {}
inline void argument_has_no_placeholder() {}

// A format literal checked at compile time against the types of its arguments.
template <class... A>
struct BasicCheckedFormat {
    const char* text;
    consteval BasicCheckedFormat(const char* s) : text(s) {
        switch (CheckFormat<A...>(s)) {
        case Check::MissingArgument: placeholder_has_no_argument(); break;
        case Check::WrongType: argument_does_not_match_its_placeholder(); break;
        case Check::ExtraArgument: argument_has_no_placeholder(); break;
        case Check::Ok: break;
        }
    }
};
template <class... A>
using CheckedFormat = BasicCheckedFormat<std::type_identity_t<A>...>;

// One argument of the typed path.
struct Arg {
    Cat cat = Cat::Other;
    unsigned long long bits = 0;  // integers, as their two's-complement pattern
    double real = 0;
    const void* ptr = nullptr;  // pointer, or the start of a text
    std::size_t size = 0;       // length of a text
};

template <class T>
Arg MakeArg(const T& v) {
    using D = std::decay_t<T>;
    Arg a;
    a.cat = ArgumentCategory<T>();
    if constexpr (std::is_same_v<D, std::nullptr_t>) {
    } else if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
        const char* s = v;
        a.ptr = s;
        a.size = s ? std::strlen(s) : 0;
    } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
        a.ptr = v.data();
        a.size = v.size();
    } else if constexpr (std::is_pointer_v<D>) {
        if constexpr (std::is_function_v<std::remove_pointer_t<D>>)
            a.ptr = reinterpret_cast<const void*>(v);
        else
            a.ptr = const_cast<const void*>(static_cast<const volatile void*>(v));
    } else if constexpr (std::is_enum_v<D>) {
        a.bits = static_cast<unsigned long long>(static_cast<std::underlying_type_t<D>>(v));
    } else if constexpr (std::is_integral_v<D>) {
        a.bits = static_cast<unsigned long long>(v);
    } else if constexpr (std::is_floating_point_v<D>) {
        a.real = static_cast<double>(v);
    }
    return a;
}

// Expands format with typed arguments; a placeholder whose argument is missing or of the wrong
// kind prints nothing, not even the padding of its width.
std::string ExpandArgs(const char* format, const Arg* args, std::size_t count);
void ExpandArgs(std::string& out, const char* format, const Arg* args, std::size_t count);

// Typed, compile-time checked form of FormatString.
template <class... A>
std::string Format(CheckedFormat<A...> format, const A&... args) {
    const std::array<Arg, sizeof...(A)> packed{MakeArg(args)...};
    return ExpandArgs(format.text, packed.data(), packed.size());
}

}  // namespace zavo_format
