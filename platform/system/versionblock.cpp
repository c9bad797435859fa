/*
 * Writes a VersionDescription as the little-endian block laid out in versionblock.h and reads
 * single values back out of it. Writer appends fields to its byte vector, and BuildVersionBlock
 * patches in the total size once everything is written. Reader checks every read against the bytes
 * left. VerQueryValue checks the magic and the size and narrows its reader to that size. It then
 * reads the fixed part, the translations and the string tables in order, stopping as soon as the
 * path is answered.
 */
#include "platform/system/versionblock.h"

#include <limits>

namespace platform {
namespace {

constexpr unsigned char kMagic[4] = {'Z', 'V', 'B', '1'};
// Magic, size and the seven fixed words: 4 + 4 + 28 = 36 bytes, the least a block can hold.
constexpr std::size_t kHeaderSize = 4 + 4 + 7 * 4;

class Writer {
public:
    // Writes only the low 16 bits, so callers keep counts and units within 0xFFFF.
    void U16(std::uint32_t v) {
        bytes.push_back(static_cast<unsigned char>(v & 0xFF));
        bytes.push_back(static_cast<unsigned char>((v >> 8) & 0xFF));
    }
    void U32(std::uint32_t v) {
        U16(v & 0xFFFF);
        U16(v >> 16);
    }
    bool Text(const std::u16string& s) {
        // A length over 65535 units has no u16 form, so the build fails.
        if (s.size() > 0xFFFF) return false;
        U16(static_cast<std::uint32_t>(s.size()));
        for (char16_t c : s) U16(c);
        return true;
    }
    std::vector<unsigned char> bytes;
};

class Reader {
public:
    explicit Reader(std::span<const unsigned char> b) : bytes(b) {}
    bool U16(std::uint16_t& v) {
        // Every read checks first, so pos never passes bytes.size() and this subtraction cannot
        // wrap.
        if (bytes.size() - pos < 2) return false;
        v = static_cast<std::uint16_t>(bytes[pos] | (bytes[pos + 1] << 8));
        pos += 2;
        return true;
    }
    bool U32(std::uint32_t& v) {
        std::uint16_t lo = 0, hi = 0;
        if (!U16(lo) || !U16(hi)) return false;
        v = lo | (static_cast<std::uint32_t>(hi) << 16);
        return true;
    }
    bool Text(std::u16string& s) {
        std::uint16_t n = 0;
        // The length is checked against the bytes left before resizing, so the reads below cannot
        // fail.
        if (!U16(n) || (bytes.size() - pos) / 2 < n) return false;
        s.resize(n);
        for (std::uint16_t i = 0; i < n; ++i) {
            std::uint16_t c = 0;
            U16(c);
            s[i] = static_cast<char16_t>(c);
        }
        return true;
    }
    std::span<const unsigned char> bytes;
    std::size_t pos = 0;
};

char16_t Lower(char16_t c) { return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c; }

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// Splits "\a\b\c" (either separator) into its non-empty parts.
std::vector<std::u16string_view> SplitPath(std::u16string_view path) {
    std::vector<std::u16string_view> parts;
    std::size_t start = 0;
    // Letting i reach the size acts as a final separator. "\" and "" give no parts, and \a\\b/
    // gives a and b.
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == u'\\' || path[i] == u'/') {
            if (i > start) parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

int HexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    c = Lower(c);
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

bool ParseHex8(std::u16string_view s, std::uint16_t& language, std::uint16_t& codePage) {
    if (s.size() != 8) return false;
    std::uint32_t v = 0;
    for (char16_t c : s) {
        int d = HexDigit(c);
        if (d < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    // "040904B0" gives language 0x0409 and code page 0x04B0.
    language = static_cast<std::uint16_t>(v >> 16);
    codePage = static_cast<std::uint16_t>(v & 0xFFFF);
    return true;
}

}  // namespace

std::vector<unsigned char> BuildVersionBlock(const VersionDescription& desc) {
    constexpr std::size_t kMaxCount = 0xFFFF;
    if (desc.translations.size() > kMaxCount || desc.tables.size() > kMaxCount) return {};
    Writer w;
    w.bytes.assign(kMagic, kMagic + 4);
    // A placeholder, overwritten at the end once the total is known.
    w.U32(0);  // size, filled in below
    const VersionFixedInfo& f = desc.fixed;
    for (std::uint32_t v : {f.fileVersionMS, f.fileVersionLS, f.productVersionMS,
                            f.productVersionLS, f.fileFlags, f.fileOS, f.fileType})
        w.U32(v);
    w.U16(static_cast<std::uint32_t>(desc.translations.size()));
    for (const VersionTranslation& t : desc.translations) {
        w.U16(t.language);
        w.U16(t.codePage);
    }
    w.U16(static_cast<std::uint32_t>(desc.tables.size()));
    for (const VersionStringTable& t : desc.tables) {
        // A failure part-way discards everything written so far by returning an empty vector.
        if (t.values.size() > kMaxCount) return {};
        w.U16(t.language);
        w.U16(t.codePage);
        w.U16(static_cast<std::uint32_t>(t.values.size()));
        for (const VersionString& v : t.values)
            if (!w.Text(v.name) || !w.Text(v.value)) return {};
    }
    if (w.bytes.size() > std::numeric_limits<std::uint32_t>::max()) return {};
    const auto size = static_cast<std::uint32_t>(w.bytes.size());
    // The size goes into bytes 4 to 7, low byte first.
    for (int i = 0; i < 4; ++i) w.bytes[4 + i] = static_cast<unsigned char>(size >> (8 * i));
    return std::move(w.bytes);
}

bool VerQueryValue(std::span<const unsigned char> block, std::u16string_view path,
                   VersionValue& out) {
    if (block.size() < kHeaderSize) return false;
    for (int i = 0; i < 4; ++i)
        if (block[i] != kMagic[i]) return false;
    Reader r(block);
    r.pos = 4;
    std::uint32_t size = 0;
    r.U32(size);
    // The size must cover the fixed part and lie within the span; bytes past it are cut off from
    // the reader.
    if (size < kHeaderSize || size > block.size()) return false;
    r.bytes = block.first(size);

    VersionFixedInfo fixed;
    // These reads cannot fail, because the size is at least 36.
    for (std::uint32_t* v :
         {&fixed.fileVersionMS, &fixed.fileVersionLS, &fixed.productVersionMS,
          &fixed.productVersionLS, &fixed.fileFlags, &fixed.fileOS, &fixed.fileType})
        r.U32(*v);

    const std::vector<std::u16string_view> parts = SplitPath(path);
    // "\" asks for the fixed part, which needs none of the counts that follow.
    if (parts.empty()) {
        out.fixed = fixed;
        return true;
    }

    std::uint16_t count = 0;
    // The translations are read even for a string query, because the tables lie after them.
    if (!r.U16(count)) return false;
    std::vector<VersionTranslation> translations(count);
    for (VersionTranslation& t : translations)
        if (!r.U16(t.language) || !r.U16(t.codePage)) return false;
    if (parts.size() == 2 && EqualNoCase(parts[0], u"VarFileInfo") &&
        EqualNoCase(parts[1], u"Translation")) {
        out.translations = std::move(translations);
        return true;
    }

    std::uint16_t language = 0, codePage = 0;
    // A string query has exactly three parts, for example \StringFileInfo\040904B0\ProductName; a
    // second part that is not 8 hex digits fails.
    if (parts.size() != 3 || !EqualNoCase(parts[0], u"StringFileInfo") ||
        !ParseHex8(parts[1], language, codePage))
        return false;
    if (!r.U16(count)) return false;
    for (std::uint16_t t = 0; t < count; ++t) {
        std::uint16_t lang = 0, cp = 0, values = 0;
        if (!r.U16(lang) || !r.U16(cp) || !r.U16(values)) return false;
        for (std::uint16_t v = 0; v < values; ++v) {
            std::u16string name, value;
            if (!r.Text(name) || !r.Text(value)) return false;
            // The first value in block order with this language, code page and name wins. Tables
            // for other translations are read through only to get past them.
            if (lang == language && cp == codePage && EqualNoCase(name, parts[2])) {
                out.text = std::move(value);
                return true;
            }
        }
    }
    return false;
}

}  // namespace platform
