#pragma once
// File calls. Paths may be written with "\" as the system writes them; every call here turns
// "\" into "/" first. No call throws.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::fs {

// The path with every "\" turned into "/".
std::string ToNative(std::string_view path);

// Parent folder of a path ("" when it has none), its last component, and that component's
// extension with the dot ("" when none).
std::string ParentPath(std::string_view path);
std::string FileName(std::string_view path);
std::string Extension(std::string_view path);
// The last component without its extension.
std::string Stem(std::string_view path);
// The path with the last component's extension replaced by `extension` (added when none).
std::string ReplaceExtension(std::string_view path, std::string_view extension);

// Creates the folder and every missing parent; an existing folder is no error.
bool CreateDirectories(std::string_view path);
bool Exists(std::string_view path);
bool IsDirectory(std::string_view path);
bool IsRegularFile(std::string_view path);
// Removes a file (not a folder).
bool RemoveFile(std::string_view path);
// Gives `from` the name `to`, replacing a file there (nothing happens when both name the same
// file); a folder at `to` is not replaced.
bool Rename(std::string_view from, std::string_view to);
// The permission bits of an existing file (links followed).
bool SetMode(std::string_view path, unsigned mode);
// Removes the entry with everything below it; a symbolic link is removed itself, never
// followed. True when nothing is left (also when nothing was there).
bool RemoveTree(std::string_view path);
// Removes an empty folder.
bool RemoveDirectory(std::string_view path);
// The absolute path with every link resolved; empty when it does not exist.
std::string CanonicalPath(std::string_view path);
// Size of a regular file; absent when it cannot be read.
std::optional<std::uint64_t> FileSize(std::string_view path);

struct DirEntry {
    std::string name;      // file name only
    bool regular = false;  // a regular file (links followed)
    bool directory = false;
};
// Entries of one folder, without "." and ".."; false when it cannot be listed.
bool ListDirectory(std::string_view path, std::vector<DirEntry>& out);

// Last write time in 100 ns units since 1970; absent when it cannot be read.
std::optional<std::int64_t> LastWriteTime(std::string_view path);
bool SetLastWriteTime(std::string_view path, std::int64_t time100ns);

// Writes every byte of data to the descriptor, retrying short and interrupted writes; false at
// the first write that fails (what was written before it stays written).
bool WriteAll(int fd, std::string_view data);

// Whole-file helpers.
bool ReadFile(std::string_view path, std::string& out);

enum class ReadResult {
    Read,
    NotOpened,   // missing, or not to be opened for reading
    NotRegular,  // a folder, FIFO, socket or device: refused unread
    TooLarge,    // more than the limit
    Failed,      // a read failed
};
// Reads a regular file of at most `limit` bytes whole into out. Whatever else is in its place is
// refused without waiting on it (a FIFO without a writer) or reading it; a file that grows
// beyond the limit while it is read is refused too. out is changed only when the file was read.
ReadResult ReadRegularFile(std::string_view path, std::string& out, std::size_t limit);
bool WriteFile(std::string_view path, std::string_view data);
bool AppendToFile(std::string_view path, std::string_view data);
// Writes a file that must not exist yet (a link in its place is not followed); every write and
// the close are checked.
bool CreateNewFile(std::string_view path, std::string_view data);

// A program runs from the file (the system refuses to open it for writing).
bool IsRunningProgram(std::string_view path);

enum class CopyResult {
    Ok,
    SourceNotOpened,  // `from` cannot be opened for reading
    TargetNotOpened,  // `to` cannot be opened for writing (a running program cannot be)
    Failed,           // a read, a write or the close failed, or the sizes differ
};
// Copies `from` over `to` (truncated, created with `mode`), checking every read, every write,
// the close and the copy's size. The target is opened only once the source is open.
CopyResult CopyFile(std::string_view from, std::string_view to, unsigned mode = 0755);

// A file opened for appending, created when missing; shared with other processes. Only a
// regular file is opened; anything else (a FIFO, a device) is refused at once.
class AppendFile {
public:
    AppendFile() = default;
    ~AppendFile();
    AppendFile(const AppendFile&) = delete;
    AppendFile& operator=(const AppendFile&) = delete;

    // mode applies when the file is created.
    bool Open(std::string_view path, unsigned mode = 0600);
    bool IsOpen() const { return fd_ >= 0; }
    // Writes all bytes or none (retrying short writes): when the file takes only part of them (a
    // full disk), that part is cut off again and the result is false, so that the next write
    // starts where this one would have.
    bool Write(const void* data, std::size_t size);
    bool Write(std::string_view s) { return Write(s.data(), s.size()); }
    // The file's size now; 0 when nothing is open or it cannot be read.
    std::uint64_t Size() const;
    // The last `bytes` bytes of the file (fewer when it is shorter).
    std::string Tail(std::size_t bytes) const;
    void Close();

private:
    int fd_ = -1;
};

// A file opened for reading from its start. Whatever the name opens as is opened (a folder too,
// whose reads then fail); IsRegular tells a plain file.
class InputFile {
public:
    InputFile() = default;
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    bool Open(std::string_view path);
    bool IsOpen() const { return fd_ >= 0; }
    // A regular file (links followed); false when nothing is open.
    bool IsRegular() const;
    // Up to `size` bytes into data: how many, 0 at the end of the file, -1 on an error.
    long Read(void* data, std::size_t size);
    void Close();

private:
    int fd_ = -1;
};

// A file opened for writing from its start, truncated, created with `mode` when missing. Only a
// regular file is opened: a link in its place is not followed and a folder, FIFO or device is
// refused at once. Every write and the close are checked.
class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool Open(std::string_view path, unsigned mode = 0600);
    bool IsOpen() const { return fd_ >= 0; }
    bool Write(const void* data, std::size_t size);
    // False when a write before failed or the close itself fails (or nothing was open).
    bool Close();

private:
    int fd_ = -1;
    bool failed_ = false;
};

}  // namespace platform::fs
