/*
 * Reads the program's own version resource into a Version record. LoadFromResource finds, loads
 * and locks the resource and copies its bytes into a vector. It then queries the root entry for
 * the fixed part and splits the product and file versions into four numbers each. Last it looks up
 * three string values through QueryValue, which builds a string-table path for one language and
 * falls back to the Japanese table. A failed step up to the root query logs one ERROR line and
 * returns false; a missing string value leaves its field unchanged and does not fail the load.
 */
#include "core/Version.h"

#include <cstdio>
#include <vector>

#include "core/Logger.h"
#include "platform/system/text.h"
#include "platform/system/versionblock.h"

namespace {

constexpr int kJapanese = 1041;

constexpr const char* kFile = "Version.cpp";
// The line numbers these lines carry in the log are fixed: readers of the log know them.
constexpr int kLineQueryGiven = 77;     // a value found in the language asked for
constexpr int kLineQueryJapanese = 93;  // a value found in the Japanese table instead
constexpr int kLineFind = 115;
constexpr int kLineLoad = 121;
constexpr int kLineLock = 127;
constexpr int kLineSize = 133;
constexpr int kLineRoot = 140;
constexpr int kLineProductVersion = 149;
constexpr int kLineFileVersion = 156;

bool QueryOnce(std::string& out, std::span<const unsigned char> block, const char* name,
               int language, int logLine) {
    // The table name is the language as four lower-case hex digits, masked to 16 bits, followed by
    // the fixed suffix "04b0". For example 0 gives "000004b0" and 1041 (0x411) gives "041104b0".
    // The eight characters and the NUL fit in 16 bytes.
    char lang[16];
    std::snprintf(lang, sizeof lang, "%04x04b0", static_cast<unsigned>(language) & 0xFFFF);
    const std::string path = std::string("\\StringFileInfo\\") + lang + "\\" + name;
    platform::VersionValue value;
    // On failure nothing is written to out, so the caller's value stays as it was.
    if (!platform::VerQueryValue(block, platform::Utf8ToUtf16(path), value)) return false;
    out = platform::Utf16ToUtf8(value.text);
    // The dump follows only when the TRACE line reports that it was written; its size is in bytes,
    // two per UTF-16 unit.
    if (ZAVO_LOG_AT(LOG_TRACE, kFile, logLine, "Version::QueryValue",
                    "バージョン情報({%d}):{%s}={%s}", language, path, out))
        ZAVO_DUMP(value.text.data(), value.text.size() * 2);
    return true;
}

// The four numbers of a version held as two words, high word first.
void SplitVersion(std::uint32_t ms, std::uint32_t ls, int (&out)[4]) {
    // Example: ms 0x00010002 and ls 0x00030004 give 1, 2, 3, 4; each number lies in 0 to 65535.
    out[0] = static_cast<int>(ms >> 16);
    out[1] = static_cast<int>(ms & 0xFFFF);
    out[2] = static_cast<int>(ls >> 16);
    out[3] = static_cast<int>(ls & 0xFFFF);
}

}  // namespace

bool Version::QueryValue(std::string& out, std::span<const unsigned char> block, const char* name,
                         int language) {
    // A null name fails before any path is built, with out untouched.
    if (!name) return false;
    // The Japanese table is tried only when the given language fails, so asking for 1041 itself
    // queries the same path twice.
    return QueryOnce(out, block, name, language, kLineQueryGiven) ||
           QueryOnce(out, block, name, kJapanese, kLineQueryJapanese);
}

bool Version::LoadFromResource() {
    namespace res = platform::version_resource;
    const platform::HRSRC found = res::Find();
    if (!found) {
        ZAVO_LOG_AT(LOG_ERROR, kFile, kLineFind, "Version::LoadFromResource",
                    "バージョン情報リソースの取得(FindResouce)に失敗しました。");
        return false;
    }
    // The size is the byte count copied into the block below.
    const std::size_t size = res::Size(found);
    const void* loaded = res::Load(found);
    if (!loaded) {
        ZAVO_LOG_AT(LOG_ERROR, kFile, kLineLoad, "Version::LoadFromResource",
                    "バージョン情報リソースの読み込み(LoadResource)に失敗しました。");
        return false;
    }
    const unsigned char* bytes = res::Lock(loaded);
    if (!bytes) {
        ZAVO_LOG_AT(LOG_ERROR, kFile, kLineLock, "Version::LoadFromResource",
                    "バージョン情報リソースの配置(LockResource)に失敗しました。");
        return false;
    }

    // Copies exactly size bytes into an owned vector, which every later query reads as a span.
    const std::vector<unsigned char> block(bytes, bytes + size);
    if (ZAVO_LOG_AT(LOG_TRACE, kFile, kLineSize, "Version::LoadFromResource",
                    "バージョン情報(VS_VERSION_INFO):{%d}バイト", static_cast<int>(size)))
        ZAVO_DUMP(block.data(), block.size());

    platform::VersionValue root;
    // The path of a single backslash asks for the root entry, which carries the fixed part read
    // below.
    if (!platform::VerQueryValue(block, u"\\", root)) {
        ZAVO_LOG_AT(LOG_ERROR, kFile, kLineRoot, "Version::LoadFromResource",
                    "バージョン情報のルートエントリ取得に失敗しました。");
        return false;
    }

    const platform::VersionFixedInfo& f = root.fixed;
    SplitVersion(f.productVersionMS, f.productVersionLS, productVersion);
    ZAVO_LOG_AT(LOG_DEBUG, kFile, kLineProductVersion, "Version::LoadFromResource",
                "製品バージョン:{%d}.{%d}.{%d} rev:#{%d}", productVersion[0], productVersion[1],
                productVersion[2], productVersion[3]);
    SplitVersion(f.fileVersionMS, f.fileVersionLS, fileVersion);
    ZAVO_LOG_AT(LOG_DEBUG, kFile, kLineFileVersion, "Version::LoadFromResource",
                "ファイルバージョン:{%d}/{%d}/{%d} #{%d}", fileVersion[0], fileVersion[1],
                fileVersion[2], fileVersion[3]);

    // Language 0 tries table "000004b0" first, then Japanese. The results are ignored, so a
    // missing value keeps the field's earlier text and the load still succeeds.
    QueryValue(productName, block, "ProductName", 0);
    QueryValue(companyName, block, "CompanyName", 0);
    QueryValue(legalCopyright, block, "LegalCopyright", 0);
    return true;
}
