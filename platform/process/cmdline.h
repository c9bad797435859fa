#pragma once
// Command lines as the system writes them in the registry and hands them to programs: one text.
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The arguments of a command-line text: blanks and tabs separate them; a double quote opens or
// closes a part in which blanks are kept, and is itself dropped ("" gives an empty argument).
// A backslash is an ordinary character.
std::vector<std::string> SplitCommandLine(std::string_view text);

// The program a command line starts, and the text after it. A line that opens with a double
// quote names the program up to the closing quote. Otherwise blanks may belong to the path: the
// longest beginning that ends before a blank (or at the end) and names an existing file is the
// program, else the text up to the first blank.
struct CommandLineProgram {
    std::string program;
    std::string rest;  // without the blanks that separate it
};
CommandLineProgram ProgramOfCommandLine(std::string_view text);

}  // namespace platform
