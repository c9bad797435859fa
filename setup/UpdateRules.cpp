/*
 * Holds the update helpers that need no application object: a bytewise comparison of version
 * texts, a check of hash text, the stored and refused paths under the update folder, and the
 * replacement of the installed program through a checked copy. StoredProgramHash accepts a path
 * only when rebuilding it from its own folder name gives back the same text. That one step checks
 * both the hash form and the layout.
 */
#include "setup/UpdateRules.h"

#include <algorithm>

#include "net/FileHash.h"
#include "platform/files/fs.h"

namespace {

constexpr std::size_t kHashDigits = 64;
constexpr const char* kNewSuffix = ".new";

bool IsHexDigit(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool VersionSortsBefore(std::string_view running, std::string_view offered) {
    const std::size_t n = std::min(running.size(), offered.size());
    for (std::size_t i = 0; i < n; ++i) {
        const auto a = static_cast<unsigned char>(running[i]);
        const auto b = static_cast<unsigned char>(offered[i]);
        // The comparison is not numeric: running "3.1.9" against offered "3.1.10" differs at index
        // 4, where '9' is above '1', so the result is false.
        if (a != b) return a < b;
    }
    // Equal over the shorter length: "3.1" sorts before "3.1.0", and equal texts give false.
    return running.size() < offered.size();
}

bool IsProgramHash(std::string_view hash) {
    return hash.size() == kHashDigits && std::all_of(hash.begin(), hash.end(), IsHexDigit);
}

std::string UpdateTargetPath(const std::string& updateDir, const std::string& hash,
                             const std::string& exeFileName) {
    return updateDir + "/" + hash + "/" + exeFileName;
}

std::string RefusedUpdatePath(const std::string& updateDir, const std::string& hash) {
    return updateDir + "/" + hash + "/refused";
}

std::string StoredProgramHash(const std::string& updateDir, const std::string& exeFileName,
                              const std::string& path) {
    const std::string hash = platform::fs::FileName(platform::fs::ParentPath(path));
    // Any other layout fails the rebuild, e.g. updateDir/<hash>/other.exe or a deeper path, and
    // gives the empty result.
    if (!IsProgramHash(hash) || UpdateTargetPath(updateDir, hash, exeFileName) != path) return {};
    return hash;
}

ReplaceResult ReplaceProgram(const std::string& from, const std::string& to,
                             const std::string& hash) {
    const std::string fresh = to + kNewSuffix;
    // Whatever is left there (a file, a link) goes first: the copy is made only into a new file.
    platform::fs::RemoveFile(fresh);
    switch (platform::fs::CopyFile(from, fresh)) {
    case platform::fs::CopyResult::Ok: break;
    case platform::fs::CopyResult::SourceNotOpened: return ReplaceResult::SourceNotRead;
    default: platform::fs::RemoveFile(fresh); return ReplaceResult::Failed;
    }
    // The hash is taken of the copy itself, not of from, so what is renamed is exactly what was
    // checked; a failed rename leaves to as it was.
    if (Sha256FileOrEmpty(fresh) != hash || !platform::fs::Rename(fresh, to)) {
        platform::fs::RemoveFile(fresh);
        return ReplaceResult::Failed;
    }
    return ReplaceResult::Done;
}
