// Writes the program's version block (see platform/system/versionblock.h) to the file given as the
// only argument, from the numbers and texts CMake put into version_numbers.h.
#include <cstdio>

#include "platform/system/versionblock.h"
#include "version_numbers.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output file>\n", argv[0]);
        return 2;
    }
    platform::VersionDescription desc;
    // MakeVersionWord packs two of the four version parts into one field, parts 0 and 1 into the
    // MS field and parts 2 and 3 into the LS field.
    desc.fixed.fileVersionMS = platform::MakeVersionWord(ZAVO_FILE_V0, ZAVO_FILE_V1);
    desc.fixed.fileVersionLS = platform::MakeVersionWord(ZAVO_FILE_V2, ZAVO_FILE_V3);
    desc.fixed.productVersionMS = platform::MakeVersionWord(ZAVO_PRODUCT_V0, ZAVO_PRODUCT_V1);
    desc.fixed.productVersionLS = platform::MakeVersionWord(ZAVO_PRODUCT_V2, ZAVO_PRODUCT_V3);
    desc.fixed.fileOS = platform::kVersionOsLinux;
    desc.fixed.fileType = platform::kVersionTypeApplication;
    // The translation entry uses the same language and code page as the string table pushed next.
    desc.translations.push_back({ZAVO_VERSION_LANGUAGE, ZAVO_VERSION_CODE_PAGE});
    desc.tables.push_back({ZAVO_VERSION_LANGUAGE,
                           ZAVO_VERSION_CODE_PAGE,
                           {
                               {u"CompanyName", ZAVO_COMPANY_NAME},
                               {u"FileDescription", ZAVO_FILE_DESCRIPTION},
                               {u"FileVersion", ZAVO_FILE_VERSION_TEXT},
                               {u"InternalName", ZAVO_INTERNAL_NAME},
                               {u"LegalCopyright", ZAVO_LEGAL_COPYRIGHT},
                               {u"OriginalFilename", ZAVO_ORIGINAL_FILENAME},
                               {u"ProductName", ZAVO_PRODUCT_NAME},
                               {u"ProductVersion", ZAVO_PRODUCT_VERSION_TEXT},
                           }});
    const std::vector<unsigned char> block = platform::BuildVersionBlock(desc);
    // An empty block counts as failure: fopen is skipped and f stays null, so no output file is
    // created or truncated.
    std::FILE* f = block.empty() ? nullptr : std::fopen(argv[1], "wb");
    // A short write, or a failing fclose (which can be where buffered data is finally flushed), is
    // reported the same way as a file that could not be opened: exit code 1, where 2 means a usage
    // error.
    if (!f || std::fwrite(block.data(), 1, block.size(), f) != block.size() ||
        std::fclose(f) != 0) {
        std::fprintf(stderr, "gen_version: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
