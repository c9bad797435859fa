/*
 * Checks that the module path is an absolute path to a regular file containing the test program's
 * name. It also checks that the module directory is that path minus its last part, with no
 * trailing slash.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "platform/process/module.h"

TEST(Module, NamesTheRunningProgram) {
    const std::string exe = platform::ModuleFileName();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.front(), '/');
    struct stat st;
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The test program's own name is in the path (argv[0] is not used).
    std::ifstream comm("/proc/self/comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_NE(exe.find(name), std::string::npos);

    const std::string dir = platform::ModuleDirectory();
    EXPECT_EQ(dir + "/" + exe.substr(exe.rfind('/') + 1), exe);
    EXPECT_NE(dir.back(), '/');
}
