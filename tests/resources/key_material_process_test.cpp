// A build folder of the sources, made with CMake by the test: without a build type it is
// optimised; its key material is generated once, kept when the generator is built again (a
// rebuild must not replace an authority the user has trusted), and made anew only when one of
// its files is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../app/ProgramFixture.h"

namespace {

namespace fs = std::filesystem;

class BuildFolder : public ::testing::Test {
protected:
    // Runs CMake with `args` to its end (at most four minutes); true when it succeeded.
    bool CMake(const std::vector<std::string>& args) {
        testenv::Child c;
        const std::string out = (session.Root() / "cmake.txt").string();
        if (!c.Start(ZAVO_CMAKE, args, session.Environment(), "", out)) return false;
        const bool ended = c.Wait(240000);
        output = testenv::ReadFile(out);
        return ended && c.Exited() && c.ExitCode() == 0;
    }
    bool Build() { return CMake({"--build", dir.string(), "--target", "zavo_key_material"}); }
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        for (const char* f : {"ca.crt", "server.crt", "server.key"})
            out.push_back(testenv::ReadFile(dir / "resources/generated" / f));
        return out;
    }

    testenv::Session session;
    fs::path dir = session.Root() / "build";
    std::string output;
};

TEST_F(BuildFolder, IsOptimisedAndKeepsItsKeyMaterialWhenTheGeneratorIsRebuilt) {
    ASSERT_TRUE(
        CMake({"-S", ZAVO_SOURCE_DIR, "-B", dir.string(), "-G", ZAVO_CMAKE_GENERATOR,
               "-DCMAKE_MAKE_PROGRAM=" ZAVO_MAKE_PROGRAM, "-DCMAKE_CXX_COMPILER=" ZAVO_CXX_COMPILER,
               "-DCMAKE_C_COMPILER=" ZAVO_C_COMPILER, "-DZAVO_TESTS=OFF"}))
        << output;
    EXPECT_NE(
        testenv::ReadFile(dir / "CMakeCache.txt").find("CMAKE_BUILD_TYPE:STRING=RelWithDebInfo\n"),
        std::string::npos);
    ASSERT_TRUE(Build()) << output;
    const std::vector<std::string> first = Files();
    for (const std::string& f : first) ASSERT_FALSE(f.empty());

    // The generator built again, as after a change to its source: the files stay.
    const fs::path generator = dir / "resources/zavo_gen_certs";
    ASSERT_TRUE(fs::exists(generator));
    fs::remove(generator);
    ASSERT_TRUE(Build()) << output;
    ASSERT_TRUE(fs::exists(generator)) << output;
    // Compared whole, never printed: the server key is among them.
    EXPECT_TRUE(Files() == first) << "the key material was made again";

    // One file gone: the three are made again, with a new authority.
    fs::remove(dir / "resources/generated/server.key");
    ASSERT_TRUE(Build()) << output;
    const std::vector<std::string> again = Files();
    for (const std::string& f : again) ASSERT_FALSE(f.empty());
    EXPECT_TRUE(again[0] != first[0]) << "the same authority";
    EXPECT_TRUE(again[2] != first[2]) << "the same server key";
}

}  // namespace
