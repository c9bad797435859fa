#pragma once
// What the program knows about its own version, read from its version resource.
#include <cstddef>
#include <span>
#include <string>

class Version {
public:
    Version() = default;
    ~Version() = default;

    // Fills the record from the program's version resource; false after an ERROR line when the
    // resource or its fixed part cannot be read (the record may then be partly filled).
    bool LoadFromResource();

    // One string value of a version block, in UTF-8: tried with the language given, then with
    // Japanese (1041); false, with out unchanged, when neither has it.
    static bool QueryValue(std::string& out, std::span<const unsigned char> block, const char* name,
                           int language);

    int productVersion[4] = {0, 0, 0, 0};  // major, minor, build, revision
    int fileVersion[4] = {0, 0, 0, 0};     // year, month, day, build of the day
    std::string productName;
    std::string companyName;
    std::string legalCopyright;
};
