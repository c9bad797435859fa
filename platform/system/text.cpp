/*
 * Converts between UTF-8 and UTF-16, turning malformed input into U+FFFD, and offers ASCII case
 * folding, blank trimming and surrogate-aware UTF-16 cutting. Utf8ToUtf16 decodes each sequence
 * and hands its code point to AppendUtf16. Utf16ToUtf8 joins surrogate pairs and hands each code
 * point to AppendUtf8. The code-page forms ignore the code page and call these two.
 */
#include "platform/system/text.h"

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        // U+1F600 less 0x10000 is 0xF600, which gives the units 0xD83D and 0xDE00.
        out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    }
}

void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        // U+00E9 becomes 0xC3 0xA9.
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view in) {
    std::u16string out;
    // Each input byte yields at most one UTF-16 unit, so this reserve is never exceeded.
    out.reserve(in.size());
    std::size_t i = 0;
    const std::size_t n = in.size();
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(in[i]);
        if (b < 0x80) {
            out.push_back(b);
            ++i;
            continue;
        }
        // Length and the allowed range of the second byte (no overlongs, no surrogates, <=
        // U+10FFFF).
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        char32_t c = 0;
        // The leads C0, C1 and F5 to FF, and stray continuation bytes, take the else branch and
        // give one U+FFFD each.
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
            c = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            c = b & 0x0F;
            // After E0, a second byte below A0 would be overlong; after ED, one above 9F would
            // encode a surrogate.
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            c = b & 0x07;
            // After F0, a second byte below 90 would be overlong; after F4, one above 8F would go
            // past U+10FFFF.
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            AppendUtf16(out, kReplacement);
            ++i;
            continue;
        }
        // A broken sequence is replaced as one unit up to the first byte that does not fit.
        std::size_t j = 1;
        bool ok = true;
        for (; j < len; ++j) {
            if (i + j >= n) {
                ok = false;
                break;
            }
            unsigned char t = static_cast<unsigned char>(in[i + j]);
            // Only the second byte has the narrowed range; every later byte may be any
            // continuation byte.
            unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
            if (t < l || t > h) {
                ok = false;
                break;
            }
            c = (c << 6) | (t & 0x3F);
        }
        if (ok) {
            AppendUtf16(out, c);
            i += len;
        } else {
            // For E2 82 41, 0x82 fits and 0x41 does not, so j is 2 and one U+FFFD stands for E2
            // 82; the 'A' is decoded next. At the end of input, j counts the bytes that did fit.
            AppendUtf16(out, kReplacement);
            i += j;
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
    std::string out;
    // One unit gives at most three bytes, and a pair gives four bytes from two units.
    out.reserve(in.size() * 3);
    for (std::size_t i = 0; i < in.size(); ++i) {
        char32_t c = in[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < in.size() && in[i + 1] >= 0xDC00 &&
            in[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (in[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A lone low surrogate, or a high one not followed by a low one, becomes U+FFFD, and
            // the next unit is read on its own.
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

std::u16string MultiByteToWide(unsigned, std::string_view bytes) { return Utf8ToUtf16(bytes); }

std::string WideToMultiByte(unsigned, std::u16string_view text) { return Utf16ToUtf8(text); }

std::string AsciiUpper(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::string AsciiLower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    // Folding keeps the length, so unequal sizes can be refused before any copy is made.
    return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::string TrimBlanks(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    const std::size_t e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

std::u16string_view CutUtf16(std::u16string_view text, std::size_t maxUnits) {
    if (text.size() <= maxUnits) return text;
    std::size_t n = maxUnits;
    // A high surrogate last would lose its partner.
    if (n > 0 && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
    // u"a" followed by a pair, cut to 2 units, drops the high surrogate and returns only "a"; a
    // cut to 0 units returns an empty view.
    return text.substr(0, n);
}

}  // namespace platform
