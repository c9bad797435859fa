/*
 * Splits a command-line text into arguments and separates the program from the text after it;
 * ProgramOfCommandLine checks the file system to decide how many blank-separated words an unquoted
 * program path takes.
 */
#include "platform/process/cmdline.h"

#include "platform/files/fs.h"

namespace platform {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
    return s;
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (char c : text) {
        // A quote marks an argument as started, so "" alone still yields an empty argument, though
        // the quote itself is never kept.
        if (c == '"') {
            quoted = !quoted;
            inArgument = true;
        } else if (IsBlank(c) && !quoted) {
            // Only a started argument is pushed, so runs of blanks add nothing.
            if (inArgument) out.push_back(std::move(current));
            current.clear();
            inArgument = false;
        } else {
            current += c;
            inArgument = true;
        }
    }
    if (inArgument) out.push_back(std::move(current));
    return out;
}

CommandLineProgram ProgramOfCommandLine(std::string_view text) {
    text = TrimLeft(text);
    CommandLineProgram out;
    if (!text.empty() && text.front() == '"') {
        const std::size_t close = text.find('"', 1);
        // Without a closing quote, the whole remainder is the program and rest stays empty.
        if (close == std::string_view::npos) {
            out.program = std::string(text.substr(1));
            return out;
        }
        out.program = std::string(text.substr(1, close - 1));
        out.rest = std::string(TrimLeft(text.substr(close + 1)));
        return out;
    }
    // Candidate ends: before each blank that follows a non-blank, and the end of the text.
    std::size_t first = std::string_view::npos;
    std::size_t longest = std::string_view::npos;
    // For "/a b/c d" the candidates are 2, 6 and 8: if "/a b/c" is a file, the program is "/a b/c"
    // and the rest is "d", and if none is a file, the program is "/a".
    for (std::size_t i = 1; i <= text.size(); ++i) {
        if (i < text.size() && !IsBlank(text[i])) continue;
        if (IsBlank(text[i - 1])) continue;
        if (first == std::string_view::npos) first = i;
        if (fs::IsRegularFile(text.substr(0, i))) longest = i;
    }
    // Nonempty trimmed text always has a candidate, so the last choice only applies to empty text,
    // which gives an empty program.
    const std::size_t chosen = longest != std::string_view::npos ? longest
                               : first != std::string_view::npos ? first
                                                                 : text.size();
    out.program = std::string(text.substr(0, chosen));
    out.rest = std::string(TrimLeft(text.substr(chosen)));
    return out;
}

}  // namespace platform
