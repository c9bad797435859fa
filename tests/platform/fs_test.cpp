/*
 * Exercises the platform file layer against a real temporary folder. It first splits paths from a
 * table, then reads, writes, copies, renames and removes files, with every failure reported as a
 * return value. Paths may mix backslashes and slashes, and the tests show that both forms reach
 * the same file. The FsFiles fixture gives each test a fresh folder and removes it afterwards, so
 * tests share no files.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "fakes/TempDir.h"
#include "platform/files/fs.h"

namespace {

namespace pfs = platform::fs;

// Each row goes through all five helpers. Backslashes come out as slashes, but ReplaceExtension
// keeps a doubled slash that ParentPath drops, as the dir//file row shows.
TEST(Fs, PathParts) {
    struct Row {
        const char* path;
        const char* parent;
        const char* name;
        const char* ext;
        const char* stem;
        const char* withConf;  // the extension replaced by ".conf"
    } rows[] = {
        {"C:\\app\\log\\ZAVO3.1-%Y%m%d.log", "C:/app/log", "ZAVO3.1-%Y%m%d.log", ".log",
         "ZAVO3.1-%Y%m%d", "C:/app/log/ZAVO3.1-%Y%m%d.conf"},
        {"/opt/app\\log/x.tar.gz", "/opt/app/log", "x.tar.gz", ".gz", "x.tar",
         "/opt/app/log/x.tar.conf"},
        {"x.log", "", "x.log", ".log", "x", "x.conf"},
        {"/x", "/", "x", "", "x", "/x.conf"},
        {"dir//file", "dir", "file", "", "file", "dir//file.conf"},
        {"dir/.hidden", "dir", ".hidden", "", ".hidden", "dir/.hidden.conf"},
        {"dir/name.", "dir", "name.", ".", "name", "dir/name.conf"},
        {"dir/", "dir", "", "", "", "dir/.conf"},
        {"/x.y/plain", "/x.y", "plain", "", "plain", "/x.y/plain.conf"},
    };
    // Only the last dot counts, and a leading dot does not. So x.tar.gz has stem x.tar, .hidden
    // has no extension, name. has the extension ".", and a dot in a folder name is ignored.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_EQ(pfs::ParentPath(r.path), r.parent);
        EXPECT_EQ(pfs::FileName(r.path), r.name);
        EXPECT_EQ(pfs::Extension(r.path), r.ext);
        EXPECT_EQ(pfs::Stem(r.path), r.stem);
        EXPECT_EQ(pfs::ReplaceExtension(r.path, ".conf"), r.withConf);
    }
}

class FsFiles : public testing::Test {
protected:
    // MakeTempDir signals failure with an empty path, and the test stops before anything is
    // written.
    void SetUp() override {
        dir_ = zavo_test::MakeTempDir("zavo-fs");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

// Windows-style paths under dir_ must reach the same files as slash paths when made, written,
// appended, read, listed and removed.
TEST_F(FsFiles, BackslashesAreFolderSeparators) {
    std::string winStyle = dir_ + "\\a\\b";
    ASSERT_TRUE(pfs::CreateDirectories(winStyle));
    EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/a/b"));
    EXPECT_TRUE(pfs::CreateDirectories(winStyle));  // existing folder is no error
    ASSERT_TRUE(pfs::WriteFile(winStyle + "\\f.txt", "one"));
    // Appending through the slash form adds to the file written through the backslash form, giving
    // onetwo.
    ASSERT_TRUE(pfs::AppendToFile(dir_ + "/a/b/f.txt", "two"));
    std::string data;
    ASSERT_TRUE(pfs::ReadFile(winStyle + "\\f.txt", data));
    EXPECT_EQ(data, "onetwo");
    EXPECT_TRUE(pfs::IsRegularFile(winStyle + "\\f.txt"));
    EXPECT_TRUE(pfs::IsDirectory(dir_ + "\\a"));

    std::vector<pfs::DirEntry> entries;
    ASSERT_TRUE(pfs::ListDirectory(winStyle, entries));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "f.txt");
    EXPECT_TRUE(entries[0].regular);
    EXPECT_TRUE(pfs::RemoveFile(winStyle + "\\f.txt"));
    EXPECT_FALSE(pfs::Exists(dir_ + "/a/b/f.txt"));
    // Removing a file that is already gone reports false.
    EXPECT_FALSE(pfs::RemoveFile(dir_ + "/a/b/f.txt"));
}

// Each call fails on a path that is a file, a folder or missing, and each failure is a false or
// empty result.
TEST_F(FsFiles, FailuresAreResultsNotExceptions) {
    std::string file = dir_ + "/file";
    ASSERT_TRUE(pfs::WriteFile(file, "x"));
    // A regular file blocks both turning it into a folder and making a folder below it.
    EXPECT_FALSE(pfs::CreateDirectories(file));
    EXPECT_FALSE(pfs::CreateDirectories(file + "/sub"));
    EXPECT_FALSE(pfs::CreateDirectories(""));
    std::vector<pfs::DirEntry> entries;
    EXPECT_FALSE(pfs::ListDirectory(file, entries));
    // The write time of a missing file is a value that tests false.
    EXPECT_FALSE(pfs::LastWriteTime(dir_ + "/missing"));
    std::string data = "kept";
    EXPECT_FALSE(pfs::ReadFile(dir_ + "/missing", data));
    // A failed read leaves the caller's buffer as it was.
    EXPECT_EQ(data, "kept");
    pfs::AppendFile f;
    EXPECT_FALSE(f.Open(file + "/x.log"));
    EXPECT_FALSE(f.Open(dir_));  // a folder
    // After two failed opens the object stays closed and refuses writes.
    EXPECT_FALSE(f.IsOpen());
    EXPECT_FALSE(f.Write("x"));
}

TEST_F(FsFiles, AppendFileKeepsWhatIsThere) {
    std::string path = dir_ + "/x.log";
    ASSERT_TRUE(pfs::WriteFile(path, "old\n"));
    {
        // The inner scope ends the life of f, so its write is finished before the file is read
        // back.
        pfs::AppendFile f;
        ASSERT_TRUE(f.Open(path));
        EXPECT_TRUE(f.Write("new\n"));
    }
    std::string data;
    ASSERT_TRUE(pfs::ReadFile(path, data));
    EXPECT_EQ(data, "old\nnew\n");

    // The write time that is set must read back exactly, with no rounding by either call.
    ASSERT_TRUE(pfs::SetLastWriteTime(path, 15374556000000000LL));
    EXPECT_EQ(pfs::LastWriteTime(path), 15374556000000000LL);
}

TEST_F(FsFiles, CopyChecksEachSideAndKeepsTheExecutableMode) {
    const std::string from = dir_ + "/from", to = dir_ + "/to";
    // With no source, the copy fails before any target file is made.
    EXPECT_EQ(pfs::CopyFile(from, to), pfs::CopyResult::SourceNotOpened);
    EXPECT_FALSE(pfs::Exists(to));
    ASSERT_TRUE(pfs::WriteFile(from, std::string(100000, 'z')));
    ASSERT_TRUE(pfs::CreateDirectories(dir_ + "/folder"));
    // A folder cannot be opened as the target, so the failure is reported on the target side.
    EXPECT_EQ(pfs::CopyFile(from, dir_ + "/folder"), pfs::CopyResult::TargetNotOpened);
    ASSERT_TRUE(pfs::WriteFile(to, std::string(200000, 'o')));
    // Copying 100000 bytes over a 200000-byte file must truncate it, so both content and size end
    // at 100000.
    ASSERT_EQ(pfs::CopyFile(from, to), pfs::CopyResult::Ok);
    std::string data;
    ASSERT_TRUE(pfs::ReadFile(to, data));
    EXPECT_EQ(data, std::string(100000, 'z'));
    EXPECT_EQ(pfs::FileSize(to), 100000u);
    auto perms = std::filesystem::status(to).permissions();
    // After the copy, the target has the owner's execute bit set.
    EXPECT_NE(perms & std::filesystem::perms::owner_exec, std::filesystem::perms::none);
}

TEST_F(FsFiles, NewFilesAndRemovalsDoNotFollowLinks) {
    const std::string target = dir_ + "/target";
    ASSERT_TRUE(pfs::WriteFile(target, "keep"));
    std::filesystem::create_symlink(target, dir_ + "/link");
    // CreateNewFile refuses any path that already exists, including a symbolic link whose target
    // exists.
    EXPECT_FALSE(pfs::CreateNewFile(dir_ + "/link", "x"));
    EXPECT_FALSE(pfs::CreateNewFile(target, "x"));
    EXPECT_TRUE(pfs::CreateNewFile(dir_ + "/new", "x"));

    ASSERT_TRUE(pfs::CreateDirectories(dir_ + "/tree/sub"));
    // This link inside the tree points back to dir_. RemoveDirectory refuses the non-empty tree.
    // RemoveTree deletes the link itself rather than what it points to, so target survives with
    // its content.
    std::filesystem::create_directory_symlink(dir_, dir_ + "/tree/sub/up");
    EXPECT_FALSE(pfs::RemoveDirectory(dir_ + "/tree"));
    EXPECT_TRUE(pfs::RemoveTree(dir_ + "/tree"));
    EXPECT_FALSE(pfs::Exists(dir_ + "/tree"));
    // Removing a tree that is already gone counts as success.
    EXPECT_TRUE(pfs::RemoveTree(dir_ + "/tree"));
    std::string data;
    ASSERT_TRUE(pfs::ReadFile(target, data));
    EXPECT_EQ(data, "keep");
    // CanonicalPath resolves the link to its target, and a missing path gives an empty string.
    EXPECT_EQ(pfs::CanonicalPath(dir_ + "/link"), std::filesystem::canonical(target).string());
    EXPECT_EQ(pfs::CanonicalPath(dir_ + "/missing"), "");
}

TEST_F(FsFiles, OutputFileTruncatesAPlainFileAndRefusesAnythingElse) {
    const std::string path = dir_ + "/out";
    ASSERT_TRUE(pfs::WriteFile(path, "a longer old content"));
    {
        pfs::OutputFile f;
        ASSERT_TRUE(f.Open(path));
        EXPECT_TRUE(f.Write("new", 3));
        EXPECT_TRUE(f.Close());
        // A second Close reports false, and writes after closing fail.
        EXPECT_FALSE(f.Close());
        EXPECT_FALSE(f.Write("x", 1));
    }
    std::string data;
    ASSERT_TRUE(pfs::ReadFile(path, data));
    EXPECT_EQ(data, "new");

    ASSERT_TRUE(pfs::CreateDirectories(dir_ + "/folder"));
    ASSERT_EQ(::mkfifo((dir_ + "/fifo").c_str(), 0600), 0);
    std::filesystem::create_symlink(path, dir_ + "/link");
    // A folder, a FIFO, a symbolic link to the file and a path under a missing folder all fail to
    // open. The reread shows that the link attempt did not truncate the file it points to.
    for (const char* name : {"/folder", "/fifo", "/link", "/missing/out"}) {
        pfs::OutputFile f;
        EXPECT_FALSE(f.Open(dir_ + name)) << name;
    }
    ASSERT_TRUE(pfs::ReadFile(path, data));
    EXPECT_EQ(data, "new");
}

TEST_F(FsFiles, InputFileReadsInPiecesToItsEnd) {
    const std::string path = dir_ + "\\in";
    ASSERT_TRUE(pfs::WriteFile(path, "abcdefg"));
    pfs::InputFile f;
    ASSERT_TRUE(f.Open(path));
    EXPECT_TRUE(f.IsRegular());
    char piece[4];
    std::string read;
    // With four-byte pieces, Read returns 4 then 3 bytes, and then 0 ends the loop.
    for (long n; (n = f.Read(piece, sizeof piece)) > 0;)
        read.append(piece, static_cast<std::size_t>(n));
    EXPECT_EQ(read, "abcdefg");
    // At the end Read keeps returning 0, and after Close it returns -1.
    EXPECT_EQ(f.Read(piece, sizeof piece), 0);
    f.Close();
    EXPECT_FALSE(f.IsOpen());
    EXPECT_EQ(f.Read(piece, sizeof piece), -1);

    // A folder opens as the system opens it, but is no file to read.
    ASSERT_TRUE(f.Open(dir_));
    EXPECT_FALSE(f.IsRegular());
    EXPECT_EQ(f.Read(piece, sizeof piece), -1);
    EXPECT_FALSE(f.Open(dir_ + "/missing"));
    // The failed open also clears the state that the earlier folder open left.
    EXPECT_FALSE(f.IsRegular());
}

TEST_F(FsFiles, RenameReplacesAFileButNotAFolder) {
    const std::string from = dir_ + "/from", to = dir_ + "/to";
    ASSERT_TRUE(pfs::WriteFile(from, "new"));
    ASSERT_TRUE(pfs::WriteFile(to, "old"));
    // Renaming a file onto itself succeeds and changes nothing.
    EXPECT_TRUE(pfs::Rename(from, from));
    ASSERT_TRUE(pfs::Rename(from, to));
    std::string data;
    ASSERT_TRUE(pfs::ReadFile(to, data));
    EXPECT_EQ(data, "new");
    EXPECT_FALSE(pfs::Exists(from));

    ASSERT_TRUE(pfs::CreateDirectories(dir_ + "/folder"));
    // A folder target is refused, and the source file stays in place.
    EXPECT_FALSE(pfs::Rename(to, dir_ + "/folder"));
    EXPECT_TRUE(pfs::IsRegularFile(to));
    ASSERT_TRUE(pfs::SetMode(to, 0700));
    // Mode 0700 gives exactly the owner's read, write and execute bits.
    EXPECT_EQ(std::filesystem::status(to).permissions(), std::filesystem::perms::owner_all);
}

}  // namespace
