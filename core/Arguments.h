#pragma once
// The command line split into options ("-x", "--name=value", "name=value") and plain words.
#include <map>
#include <string>
#include <string_view>
#include <vector>

class Arguments {
public:
    Arguments() = default;
    virtual ~Arguments() = default;

    // The text after the program's name. The wide form converts to UTF-8 first (a surrogate
    // pair becomes one four-byte sequence, a lone surrogate U+FFFD). Parsing adds to what
    // earlier calls collected; a NUL ends the text. Always true.
    bool Parse(std::u16string_view commandLine);
    bool Parse(std::string_view commandLine);

    // The value of the option (empty for an option without "="); null when it was not given.
    const char* Get(std::string_view name) const;

    // The command line for Parse from a program's argument vector: argv[1..argc-1] joined with
    // single blanks. The part of an argument before its first "=" and the part after it are
    // each quoted when they hold a blank (an empty argument becomes ""), so every argument
    // comes back as the same option or word. A double quote inside an argument cannot be
    // carried.
    static std::string JoinArgv(int argc, const char* const* argv);

    std::map<std::string, std::string, std::less<>> options;
    std::vector<std::string> words;
};
