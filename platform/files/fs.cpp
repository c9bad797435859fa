/*
 * Wraps POSIX file calls behind path strings: every entry point first passes the path through
 * ToNative, and the pure path functions (ParentPath, FileName, Extension, Stem, ReplaceExtension)
 * work on the string alone without touching the disk. Whole-file readers and writers open, loop
 * and close within one call, with WriteAll as the shared retrying write loop. AppendFile,
 * InputFile and OutputFile each own one descriptor in fd_, which is -1 while closed, so Open
 * closes any previous file first and the destructor closes the last.
 */
#include "platform/files/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace platform::fs {
namespace {

// Shared by WriteFile, AppendToFile and CreateNewFile, which differ only in the extra open flags;
// a file it creates gets mode 0644 as reduced by the process umask. The close result counts
// because a write error may first be reported by close.
bool WriteWithFlags(std::string_view path, std::string_view data, int flags) {
    std::string p = ToNative(path);
    int fd = ::open(p.c_str(), flags | O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    bool ok = WriteAll(fd, data);
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace

bool WriteAll(int fd, std::string_view data) {
    while (!data.empty()) {
        // A write may take fewer bytes than asked, so the loop drops what was taken and asks again
        // for the rest; an interrupt (EINTR) is retried without losing progress.
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string ToNative(std::string_view path) {
    std::string s(path);
    for (char& c : s)
        if (c == '\\') c = '/';
    return s;
}

std::string ParentPath(std::string_view path) {
    std::string s = ToNative(path);
    std::size_t slash = s.find_last_of('/');
    if (slash == std::string::npos) return {};
    // Runs of slashes before the last component are dropped: "/a//b" gives "/a", "/a" walks back
    // to 0 and gives "/", and a path with no slash, such as "a", has no parent and gives "".
    std::size_t end = slash;
    while (end > 0 && s[end - 1] == '/') --end;
    if (end == 0) return "/";
    return s.substr(0, end);
}

std::string FileName(std::string_view path) {
    std::string s = ToNative(path);
    std::size_t slash = s.find_last_of('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string Extension(std::string_view path) {
    std::string name = FileName(path);
    // ".." is caught first, since its last dot at index 1 would otherwise give ".".
    if (name == "." || name == "..") return {};
    std::size_t dot = name.find_last_of('.');
    // A leading dot marks a hidden name, not an extension: ".bashrc" gives "", while "a.tar.gz"
    // gives only ".gz".
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot);
}

std::string Stem(std::string_view path) {
    std::string name = FileName(path);
    // Extension(name) is a suffix of name, so cutting its length off leaves the stem: "a.tar.gz"
    // loses ".gz" and becomes "a.tar".
    name.resize(name.size() - Extension(name).size());
    return name;
}

std::string ReplaceExtension(std::string_view path, std::string_view extension) {
    std::string s = ToNative(path);
    // Extension looks only at the last component, so a dot in a folder name is left alone:
    // "d.x/file" has no extension and gets `extension` appended.
    s.resize(s.size() - Extension(s).size());
    s.append(extension);
    return s;
}

bool CreateDirectories(std::string_view path) {
    std::string p = ToNative(path);
    if (p.empty()) return false;
    struct stat st {};
    // An existing entry ends the call at once: true only when it is a folder, so a file in its
    // place is a failure.
    if (::stat(p.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    // Walk from the top, creating each missing folder.
    for (std::size_t i = 1; i <= p.size(); ++i) {
        // Starting at 1 skips the root "/" of an absolute path; each prefix ending before a slash
        // and then the whole path are made in turn, so "/a/b" tries "/a" then "/a/b".
        if (i != p.size() && p[i] != '/') continue;
        std::string part = p.substr(0, i);
        // EEXIST lets existing prefixes pass, but a file of that name gives it too, so the final
        // stat decides.
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(std::string_view path) {
    struct stat st {};
    return ::stat(ToNative(path).c_str(), &st) == 0;
}

bool IsDirectory(std::string_view path) {
    struct stat st {};
    return ::stat(ToNative(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsRegularFile(std::string_view path) {
    struct stat st {};
    return ::stat(ToNative(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RemoveFile(std::string_view path) { return ::unlink(ToNative(path).c_str()) == 0; }

bool Rename(std::string_view from, std::string_view to) {
    return ::rename(ToNative(from).c_str(), ToNative(to).c_str()) == 0;
}

bool SetMode(std::string_view path, unsigned mode) {
    return ::chmod(ToNative(path).c_str(), static_cast<mode_t>(mode)) == 0;
}

bool RemoveTree(std::string_view path) {
    std::error_code ec;
    std::filesystem::remove_all(ToNative(path), ec);
    struct stat st {};
    // remove_all's own error is ignored; success is judged by lstat, which does not follow a link,
    // reporting that no entry of the name is left.
    return ::lstat(ToNative(path).c_str(), &st) != 0 && errno == ENOENT;
}

bool RemoveDirectory(std::string_view path) { return ::rmdir(ToNative(path).c_str()) == 0; }

std::string CanonicalPath(std::string_view path) {
    std::error_code ec;
    auto c = std::filesystem::canonical(ToNative(path), ec);
    return ec ? std::string() : c.string();
}

std::optional<std::uint64_t> FileSize(std::string_view path) {
    struct stat st {};
    if (::stat(ToNative(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool ListDirectory(std::string_view path, std::vector<DirEntry>& out) {
    // An empty path lists the current folder; out is cleared only after the folder opened, so a
    // failed call leaves it as it was.
    const std::string dir = path.empty() ? std::string(".") : ToNative(path);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    out.clear();
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        DirEntry entry;
        entry.name = e->d_name;
        struct stat st {};
        // Resolved against the open folder's descriptor with flags 0, so links are followed; when
        // that stat fails the entry is still listed with both flags false.
        if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) {
            entry.regular = S_ISREG(st.st_mode);
            entry.directory = S_ISDIR(st.st_mode);
        }
        out.push_back(std::move(entry));
    }
    ::closedir(d);
    return true;
}

std::optional<std::int64_t> LastWriteTime(std::string_view path) {
    struct stat st {};
    if (::stat(ToNative(path).c_str(), &st) != 0) return std::nullopt;
    // Seconds and nanoseconds become 100 ns units, the last two nanosecond digits dropped: 2 s and
    // 350 ns give 20000003.
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100;
}

bool SetLastWriteTime(std::string_view path, std::int64_t t) {
    // Division truncates toward zero, so a negative remainder is moved up by one second to keep
    // nanoseconds in range: t = -1 gives sec = -1 and rest = 9999999, that is 100 ns before 1970.
    std::int64_t sec = t / 10000000, rest = t % 10000000;
    if (rest < 0) {
        rest += 10000000;
        --sec;
    }
    // ts[0] is the access time, left unchanged by UTIME_OMIT; only the modification time in ts[1]
    // is set.
    struct timespec ts[2];
    ts[0].tv_sec = 0;
    ts[0].tv_nsec = UTIME_OMIT;
    ts[1].tv_sec = static_cast<time_t>(sec);
    ts[1].tv_nsec = static_cast<long>(rest * 100);
    return ::utimensat(AT_FDCWD, ToNative(path).c_str(), ts, 0) == 0;
}

bool ReadFile(std::string_view path, std::string& out) {
    std::string p = ToNative(path);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string data;
    char buf[65536];
    for (;;) {
        ssize_t r = ::read(fd, buf, sizeof buf);
        if (r < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return false;
        }
        if (r == 0) break;
        data.append(buf, static_cast<std::size_t>(r));
    }
    ::close(fd);
    // out is replaced only after the whole file was read, so on any failure it keeps its old
    // content.
    out = std::move(data);
    return true;
}

ReadResult ReadRegularFile(std::string_view path, std::string& out, std::size_t limit) {
    // Without blocking: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(ToNative(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ReadResult::NotOpened;
    struct stat st {};
    // The type is checked on the opened descriptor rather than the name, so the check applies to
    // the file actually read; anything else is closed unread.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::NotRegular;
    }
    std::string data;
    char buf[65536];
    ReadResult result = ReadResult::Read;
    for (;;) {
        // One byte beyond the limit tells a file that is too large.
        const std::size_t room = std::min(sizeof buf, limit + 1 - data.size());
        const ssize_t r = ::read(fd, buf, room);
        if (r < 0) {
            if (errno == EINTR) continue;
            result = ReadResult::Failed;
            break;
        }
        if (r == 0) break;
        data.append(buf, static_cast<std::size_t>(r));
        if (data.size() > limit) {
            result = ReadResult::TooLarge;
            break;
        }
    }
    ::close(fd);
    if (result == ReadResult::Read) out = std::move(data);
    return result;
}

bool WriteFile(std::string_view path, std::string_view data) {
    return WriteWithFlags(path, data, O_TRUNC);
}

bool AppendToFile(std::string_view path, std::string_view data) {
    return WriteWithFlags(path, data, O_APPEND);
}

bool CreateNewFile(std::string_view path, std::string_view data) {
    // O_EXCL makes open fail when any entry of the name exists, so no existing file is
    // overwritten.
    return WriteWithFlags(path, data, O_EXCL | O_NOFOLLOW);
}

bool IsRunningProgram(std::string_view path) {
    // Opened for writing without truncation: nothing of the file changes.
    const int fd = ::open(ToNative(path).c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        ::close(fd);
        return false;
    }
    // ETXTBSY is the error for opening a file for writing while a program runs from it; any other
    // failure, such as a missing file or no permission, gives false.
    return errno == ETXTBSY;
}

CopyResult CopyFile(std::string_view from, std::string_view to, unsigned mode) {
    const int in = ::open(ToNative(from).c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return CopyResult::SourceNotOpened;
    const int out = ::open(ToNative(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                           static_cast<mode_t>(mode));
    if (out < 0) {
        ::close(in);
        return CopyResult::TargetNotOpened;
    }
    // open's mode applies only when it creates the file and is reduced by the umask; fchmod sets
    // exactly mode, on an existing target too.
    bool ok = ::fchmod(out, static_cast<mode_t>(mode)) == 0;
    std::uint64_t copied = 0;
    char buf[65536];
    while (ok) {
        const ssize_t r = ::read(in, buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            ok = r == 0;
            break;
        }
        ok = WriteAll(out, std::string_view(buf, static_cast<std::size_t>(r)));
        copied += static_cast<std::uint64_t>(r);
    }
    struct stat src {};
    // A source that changed size during the copy fails here: its size at the end must equal the
    // bytes copied.
    if (ok) ok = ::fstat(in, &src) == 0 && static_cast<std::uint64_t>(src.st_size) == copied;
    if (::close(out) != 0) ok = false;
    ::close(in);
    return ok ? CopyResult::Ok : CopyResult::Failed;
}

AppendFile::~AppendFile() { Close(); }

bool AppendFile::Open(std::string_view path, unsigned mode) {
    Close();
    std::string p = ToNative(path);
    // Without blocking: a FIFO (or a device) in the file's place must be refused, not waited on
    // until some reader comes.
    // Read as well as appended: its tail tells how the last writer left it.
    fd_ = ::open(p.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK,
                 static_cast<mode_t>(mode));
    if (fd_ < 0) return false;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) ||
        ::fcntl(fd_, F_SETFL, O_RDWR | O_APPEND) != 0) {
        Close();
        return false;
    }
    return true;
}

bool AppendFile::Write(const void* data, std::size_t size) {
    if (fd_ < 0) return false;
    const char* p = static_cast<const char*>(data);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t w = ::write(fd_, p + done, size - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
    }
    if (done == size) return true;
    // Appending leaves the offset at the end of what this call wrote: the part is cut off from
    // there. (Another process that appended in between would lose its bytes; the log's writers
    // are one process at a time.)
    if (done > 0) {
        // Example: after 40 of 100 bytes went in, the offset is the new end E, and the file is cut
        // back to E - 40, its length before this call.
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);
        if (end >= static_cast<off_t>(done)) (void)::ftruncate(fd_, end - static_cast<off_t>(done));
    }
    return false;
}

std::uint64_t AppendFile::Size() const {
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

std::string AppendFile::Tail(std::size_t bytes) const {
    // Reads the last n bytes from offset size - n with pread, which leaves the descriptor's offset
    // alone: size 10 and bytes 4 read from offset 6. A file that shrank meanwhile ends the loop
    // early and the result is cut to what was read; a closed file has Size 0 and gives "".
    const std::uint64_t size = Size();
    const std::size_t n = size < bytes ? static_cast<std::size_t>(size) : bytes;
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r =
            ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(size - n + got));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}

void AppendFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

InputFile::~InputFile() { Close(); }

bool InputFile::Open(std::string_view path) {
    Close();
    fd_ = ::open(ToNative(path).c_str(), O_RDONLY | O_CLOEXEC);
    return fd_ >= 0;
}

bool InputFile::IsRegular() const {
    struct stat st {};
    return fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

// Only an interrupt is retried; a short count is returned as it is, so callers loop until 0.
long InputFile::Read(void* data, std::size_t size) {
    if (fd_ < 0) return -1;
    for (;;) {
        const ssize_t n = ::read(fd_, data, size);
        if (n >= 0) return static_cast<long>(n);
        if (errno != EINTR) return -1;
    }
}

void InputFile::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

OutputFile::~OutputFile() { Close(); }

bool OutputFile::Open(std::string_view path, unsigned mode) {
    Close();
    // failed_ is reset so a new file starts clean after an earlier file's failed write.
    failed_ = false;
    // Without blocking and without following a link, so that nothing but a plain file in the
    // name's place is ever written or waited on; the truncation comes once that is known.
    fd_ = ::open(ToNative(path).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                 static_cast<mode_t>(mode));
    if (fd_ < 0) return false;
    struct stat st {};
    // ftruncate runs only after fstat shows a regular file, so nothing else is emptied; F_SETFL
    // then drops O_NONBLOCK for the writes.
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd_, 0) != 0 ||
        ::fcntl(fd_, F_SETFL, O_WRONLY) != 0) {
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

bool OutputFile::Write(const void* data, std::size_t size) {
    if (fd_ < 0 || failed_) return false;
    // failed_ is sticky: after one failed write every later Write returns false at once and Close
    // reports the failure, so a file missing a middle part is never reported as complete.
    if (!WriteAll(fd_, std::string_view(static_cast<const char*>(data), size))) failed_ = true;
    return !failed_;
}

bool OutputFile::Close() {
    if (fd_ < 0) return false;
    const bool ok = ::close(fd_) == 0 && !failed_;
    // fd_ is reset even when close fails, since the descriptor must not be closed a second time.
    fd_ = -1;
    return ok;
}

}  // namespace platform::fs
