/*
 * Expands "{%...}" placeholder formats into a std::string, taking one value per recognised
 * placeholder from a Source. VaSource reads a C va_list for FormatString and its kin, and
 * ArgSource reads the typed Arg array that Format builds. Expand copies the text between
 * placeholders and parses each placeholder. It copies an unrecognised one verbatim; for a
 * recognised one it pulls the next value and hands it to Print. Print picks the signed, unsigned,
 * float, pointer, text or char printer, and most of these pad through Pad. FormatResourceString
 * uses a string-table entry as the format.
 */
#include "core/Format.h"

#include <cstdio>

#include "platform/system/stringtable.h"

namespace zavo_format {
namespace {

// One value read for a recognised placeholder.
struct Value {
    long long i = 0;           // signed conversions and "c"
    unsigned long long u = 0;  // unsigned and hexadecimal conversions
    double d = 0;
    const char* s = nullptr;
    // Length of s. On the typed path it comes from the argument itself, so a string_view need not
    // end in a null.
    std::size_t n = 0;
    const void* p = nullptr;
    bool absent = false;  // no argument of the kind the conversion reads: nothing is printed
};

// Expand calls Next exactly once per recognised placeholder, in order, passing the conversion that
// decides which kind of value is read.
class Source {
public:
    virtual ~Source() = default;
    virtual Value Next(Conv c) = 0;
};

class VaSource final : public Source {
public:
    // Copies the list so the destructor's va_end pairs with this va_copy and leaves the caller's
    // va_list to the caller.
    explicit VaSource(va_list args) { va_copy(args_, args); }
    ~VaSource() override { va_end(args_); }
    VaSource(const VaSource&) = delete;
    VaSource& operator=(const VaSource&) = delete;

    Value Next(Conv c) override {
        Value v;
        switch (c) {
        case Conv::Str:
            v.s = va_arg(args_, const char*);
            v.n = v.s ? std::strlen(v.s) : 0;
            break;
        case Conv::Char:
        // Char reads an int because a char passed through "..." arrives promoted to int.
        case Conv::Int: v.i = va_arg(args_, int); break;
        case Conv::UInt:
        case Conv::HexLower:
        case Conv::HexUpper: v.u = va_arg(args_, unsigned); break;
        case Conv::Long: v.i = va_arg(args_, long); break;
        case Conv::ULong: v.u = va_arg(args_, unsigned long); break;
        case Conv::LongHexLower:
        // Reads the value as signed long and keeps its bit pattern: -1 prints as all f digits of
        // the width of long.
        case Conv::LongHexUpper: v.u = static_cast<unsigned long>(va_arg(args_, long)); break;
        case Conv::LLong: v.i = va_arg(args_, long long); break;
        case Conv::ULLong: v.u = va_arg(args_, unsigned long long); break;
        case Conv::LLongHexLower:
        case Conv::LLongHexUpper:
            v.u = static_cast<unsigned long long>(va_arg(args_, long long));
            break;
        case Conv::Float: v.d = va_arg(args_, double); break;
        case Conv::Ptr: v.p = va_arg(args_, const void*); break;
        case Conv::None: break;
        }
        return v;
    }

private:
    va_list args_;
};

class ArgSource final : public Source {
public:
    ArgSource(const Arg* args, std::size_t count) : args_(args), count_(count) {}

    Value Next(Conv c) override {
        Value v;
        v.absent = true;
        // Past the last argument the value is absent and the index stays put, so every later
        // placeholder also prints nothing.
        if (index_ >= count_) return v;
        const Arg& a = args_[index_++];
        // A mismatched argument is still used up, so the next placeholder reads the argument after
        // it.
        if (!Accepts(c, a.cat)) return v;
        v.absent = false;
        // Integers take the width of the conversion, as the value would have after a cast.
        switch (c) {
        case Conv::Str:
            v.s = static_cast<const char*>(a.ptr);
            v.n = a.size;
            break;
        case Conv::Char:
        // Truncates to the conversion's width: an int -1 stored as bits 0xFFFFFFFFFFFFFFFF prints
        // -1 under {%d} and 4294967295 under {%u}.
        case Conv::Int: v.i = static_cast<int>(a.bits); break;
        case Conv::UInt:
        case Conv::HexLower:
        case Conv::HexUpper: v.u = static_cast<unsigned>(a.bits); break;
        case Conv::Long: v.i = static_cast<long>(a.bits); break;
        case Conv::ULong:
        case Conv::LongHexLower:
        case Conv::LongHexUpper: v.u = static_cast<unsigned long>(a.bits); break;
        case Conv::LLong: v.i = static_cast<long long>(a.bits); break;
        case Conv::ULLong:
        case Conv::LLongHexLower:
        case Conv::LLongHexUpper: v.u = a.bits; break;
        case Conv::Float: v.d = a.real; break;
        case Conv::Ptr: v.p = a.ptr; break;
        case Conv::None: break;
        }
        return v;
    }

private:
    const Arg* args_;
    std::size_t count_;
    std::size_t index_ = 0;
};

// Appends body filled to the width: zeros on the left when asked, else spaces on the side asked.
void Pad(std::string& out, const Placeholder& ph, std::string_view body, bool numeric) {
    // A body longer than the width is never cut; the fill is then 0.
    std::size_t fill = ph.width > body.size() ? ph.width - body.size() : 0;
    // For numbers the zero flag wins over "-": {%-05d} with 7 gives "00007".
    if (numeric && ph.zero) {
        out.append(fill, '0');
        out.append(body);
    } else if (ph.left) {
        out.append(body);
        out.append(fill, ' ');
    } else {
        out.append(fill, ' ');
        out.append(body);
    }
}

// Writes digits backwards so they end just before end, and returns how many. The do-while makes 0
// print as "0". Its callers' 32-byte buffers hold the 20 decimal digits of the largest 64-bit
// value plus a sign.
std::size_t Digits(char* end, unsigned long long v, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char* p = end;
    do {
        *--p = digits[v % base];
        v /= base;
    } while (v);
    return static_cast<std::size_t>(end - p);
}

void PrintSigned(std::string& out, const Placeholder& ph, long long v) {
    char buf[32];
    char* end = buf + sizeof buf;
    unsigned long long mag =
        v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    std::size_t n = Digits(end, mag, 10, false);
    char* start = end - n;
    if (v < 0)
        *--start = '-';
    else if (ph.plus)
        *--start = '+';
    Pad(out, ph, std::string_view(start, static_cast<std::size_t>(end - start)), true);
}

void PrintUnsigned(std::string& out, const Placeholder& ph, unsigned long long v, unsigned base,
                   bool upper) {
    char buf[32];
    char* end = buf + sizeof buf;
    std::size_t n = Digits(end, v, base, upper);
    Pad(out, ph, std::string_view(end - n, n), true);
}

void PrintFloat(std::string& out, const Placeholder& ph, double d) {
    char buf[64];
    // Only the plus flag reaches snprintf; any precision was skipped by the parser, so 0.5 prints
    // as "0.5" via %g. A negative result from snprintf gives an empty body.
    int n = std::snprintf(buf, sizeof buf, ph.plus ? "%+g" : "%g", d);
    if (n < 0) n = 0;
    Pad(out, ph, std::string_view(buf, static_cast<std::size_t>(n)), true);
}

// Width and flags do not apply here; a pointer at 0x1a2b prints "0x1A2B".
void PrintPointer(std::string& out, const void* p) {
    char buf[32];
    char* end = buf + sizeof buf;
    std::size_t n = Digits(end, reinterpret_cast<std::uintptr_t>(p), 16, true);
    out.append("0x");
    out.append(end - n, n);
}

void Print(std::string& out, const Placeholder& ph, const Value& v) {
    if (v.absent) return;
    switch (ph.conv) {
    case Conv::Str: {
        // A null text prints as nothing; only "-" and the width apply to texts.
        Placeholder t = ph;
        t.zero = false;
        Pad(out, t, std::string_view(v.s ? v.s : "", v.s ? v.n : 0), false);
        break;
    }
    // A char ignores width and flags.
    case Conv::Char: out.push_back(static_cast<char>(static_cast<unsigned char>(v.i))); break;
    case Conv::Int:
    case Conv::Long:
    case Conv::LLong: PrintSigned(out, ph, v.i); break;
    case Conv::UInt:
    case Conv::ULong:
    case Conv::ULLong: PrintUnsigned(out, ph, v.u, 10, false); break;
    case Conv::HexLower:
    case Conv::LongHexLower:
    case Conv::LLongHexLower: PrintUnsigned(out, ph, v.u, 16, false); break;
    case Conv::HexUpper:
    case Conv::LongHexUpper:
    case Conv::LLongHexUpper: PrintUnsigned(out, ph, v.u, 16, true); break;
    case Conv::Float: PrintFloat(out, ph, v.d); break;
    case Conv::Ptr: PrintPointer(out, v.p); break;
    case Conv::None: break;
    }
}

void Expand(std::string& out, const char* format, Source& src) {
    if (!format) return;
    const char* p = format;
    for (;;) {
        const char* open = FindOpen(p);
        if (!open) {
            out.append(p);
            return;
        }
        out.append(p, static_cast<std::size_t>(open - p));
        const char* close = FindClose(open);
        // An unclosed "{%" is kept with everything after it.
        if (!close) {
            out.append(open);
            return;
        }
        Placeholder ph = ParsePlaceholder(open, close);
        // An unrecognised placeholder, braces included, is copied and uses no argument, the same
        // rule CheckFormat counts by.
        if (ph.conv == Conv::None)
            out.append(open, static_cast<std::size_t>(close + 1 - open));
        else
            Print(out, ph, src.Next(ph.conv));
        p = close + 1;
    }
}

}  // namespace

void ExpandArgs(std::string& out, const char* format, const Arg* args, std::size_t count) {
    ArgSource src(args, count);
    Expand(out, format, src);
}

std::string ExpandArgs(const char* format, const Arg* args, std::size_t count) {
    std::string out;
    ExpandArgs(out, format, args, count);
    return out;
}

}  // namespace zavo_format

std::string FormatStringV(const char* format, va_list args) {
    std::string out;
    zavo_format::VaSource src(args);
    zavo_format::Expand(out, format, src);
    return out;
}

std::string FormatString(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = FormatStringV(format, args);
    va_end(args);
    return s;
}

std::string FormatResourceString(unsigned stringId, ...) {
    // The ANSI code page is UTF-8, so the entry's text is the format as it is.
    std::optional<std::string> text = platform::LoadString(stringId);
    va_list args;
    va_start(args, stringId);
    std::string s = FormatStringV(text ? text->c_str() : "", args);
    va_end(args);
    return s;
}

bool LoadResourceText(platform::HRSRC resource, std::string& out) {
    platform::ResourceData d = platform::LoadResource(resource);
    if (!d.data) return false;
    // The resource's size bounds the copy, so its bytes need no terminating null.
    out.assign(reinterpret_cast<const char*>(d.data), d.size);
    return true;
}
