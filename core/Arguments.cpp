/*
 * Splits a command line into options and words, and builds such a line from an argument vector.
 * Parse scans tokens left to right: a token followed straight by "=" becomes an option with that
 * value, a token starting with "-" an option with an empty value, and anything else a word.
 * JoinArgv quotes parts so that Parse gives each argument back.
 */
#include "core/Arguments.h"

#include "platform/system/text.h"

namespace {

// Control bytes from 0x01 and the space are blanks; bytes from 0x80 are not, so UTF-8 text stays
// inside a token.
bool IsBlank(unsigned char c) { return c >= 0x01 && c <= 0x20; }

// Text up to the next double quote or the end; the closing quote is passed over.
std::string_view Quoted(std::string_view text, std::size_t& pos) {
    // pos starts on the opening quote. An unclosed quote takes the rest: for `"a b` the result is
    // "a b" and pos ends at the text's size.
    const std::size_t start = ++pos;
    const std::size_t close = text.find('"', start);
    const std::size_t end = close == std::string_view::npos ? text.size() : close;
    pos = close == std::string_view::npos ? end : end + 1;
    return text.substr(start, end - start);
}

bool HasBlank(std::string_view s) {
    for (unsigned char c : s)
        if (IsBlank(c)) return true;
    return false;
}

void AppendPart(std::string& out, std::string_view part, bool quoteEmpty) {
    if (HasBlank(part) || (quoteEmpty && part.empty())) {
        out += '"';
        out += part;
        out += '"';
    } else {
        out += part;
    }
}

}  // namespace

bool Arguments::Parse(std::u16string_view commandLine) {
    return Parse(std::string_view(platform::Utf16ToUtf8(commandLine)));
}

bool Arguments::Parse(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    std::size_t pos = 0;
    for (;;) {
        while (pos < text.size() && IsBlank(static_cast<unsigned char>(text[pos]))) ++pos;
        if (pos >= text.size()) break;

        std::string_view token;
        if (text[pos] == '"') {
            token = Quoted(text, pos);
        } else {
            const std::size_t start = pos;
            while (pos < text.size() && !IsBlank(static_cast<unsigned char>(text[pos])) &&
                   text[pos] != '=')
                ++pos;
            token = text.substr(start, pos - start);
        }

        // Quoted or not, a token followed by "=" takes the value after it: `-v name="a b" file`
        // gives options -v (empty) and name (a b) and the word file. A repeated option replaces
        // the earlier one.
        if (pos < text.size() && text[pos] == '=') {
            ++pos;
            std::string_view value;
            if (pos < text.size() && text[pos] == '"') {
                value = Quoted(text, pos);
            } else {
                const std::size_t start = pos;
                while (pos < text.size() && !IsBlank(static_cast<unsigned char>(text[pos]))) ++pos;
                value = text.substr(start, pos - start);
            }
            options.insert_or_assign(std::string(token), std::string(value));
        } else if (token.starts_with('-')) {
            options.insert_or_assign(std::string(token), std::string());
        } else {
            words.emplace_back(token);
        }
    }
    return true;
}

const char* Arguments::Get(std::string_view name) const {
    auto it = options.find(name);
    return it == options.end() ? nullptr : it->second.c_str();
}

std::string Arguments::JoinArgv(int argc, const char* const* argv) {
    std::string out;
    // A null entry ends the vector early. {prog, -v, name=a b, ""} gives `-v name="a b" ""`.
    for (int i = 1; i < argc; ++i) {
        if (!argv[i]) break;
        const std::string_view arg = argv[i];
        if (i > 1) out += ' ';
        const std::size_t eq = arg.find('=');
        if (eq == std::string_view::npos) {
            AppendPart(out, arg, true);
        } else {
            AppendPart(out, arg.substr(0, eq), false);
            out += '=';
            AppendPart(out, arg.substr(eq + 1), false);
        }
    }
    return out;
}
