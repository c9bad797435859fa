#pragma once
// SHA-256 of a file, as the update check compares programs: 64 lower-case hexadecimal digits.
#include <string>

// The file is read in pieces of 1,024 bytes up to its end or the first failed read; a file that
// cannot be opened or read gives the hash of the bytes read before (of none at all).
std::string Sha256File(const std::string& path);
// The same for a stored program that may be missing: the empty text when the file cannot be
// opened or is no regular file, or a read fails, so that it never equals a hash.
std::string Sha256FileOrEmpty(const std::string& path);
