#pragma once
// The rules of the update that need no application object: which offered version is taken,
// which hash text may name a folder, where an offered program is stored, and how the new program
// takes the installed program's place.
//
// An offered program is stored as updateDir/<hash>/<exeFileName>; its folder's name is the hash
// its content must have. Only a hash of exactly 64 hexadecimal digits ever makes such a path, so
// no text of the server can name a place outside the update folder.
#include <string>
#include <string_view>

#include "core/Config.h"

struct UpdateSettings {
    // 0 turns the hand-over off; downloads still happen.
    static constexpr IntSetting autoUpdate{"network.update.auto", 1};
};

// True when the running version text sorts strictly before the offered one: unsigned bytes over
// the shorter length, and a text that is the other's prefix first. Such an offer is not taken
// (the gate is a floor: a running version at or after the offered one goes on).
bool VersionSortsBefore(std::string_view running, std::string_view offered);

// Exactly 64 hexadecimal digits, in either case.
bool IsProgramHash(std::string_view hash);

// updateDir + "/" + hash + "/" + exeFileName.
std::string UpdateTargetPath(const std::string& updateDir, const std::string& hash,
                             const std::string& exeFileName);

// updateDir + "/" + hash + "/refused": the mark, in place of the program, of an offer whose
// "--update" run could not have its authority trusted. Such an offer is not fetched again.
std::string RefusedUpdatePath(const std::string& updateDir, const std::string& hash);

// The hash a stored program must have: the name of its folder, when the path has exactly the
// stored form under updateDir; empty otherwise.
std::string StoredProgramHash(const std::string& updateDir, const std::string& exeFileName,
                              const std::string& path);

enum class ReplaceResult {
    Done,
    SourceNotRead,  // the new program cannot be read: nothing to try again
    Failed,         // the copy beside the target, its check or the rename failed; may pass later
};
// Puts a copy of `from` in place of `to`: first as a new file beside `to` (every write checked,
// executable), whose hash must be `hash`, then renamed over `to`, so that `to` is never half
// written and a running program at `to` keeps its own file. On failure `to` is untouched and the
// new file is gone.
ReplaceResult ReplaceProgram(const std::string& from, const std::string& to,
                             const std::string& hash);
