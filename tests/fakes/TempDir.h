#pragma once
// Temporary folders of a test's own, under the system's temporary folder ($TMPDIR when it is
// set, else /tmp), so that a run with a TMPDIR of its own leaves nothing elsewhere.
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace zavo_test {

// A new, empty folder whose name starts with `prefix`; empty when none could be made. The caller
// removes it.
inline std::string MakeTempDir(const std::string& prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return {};
    std::string pattern = (base / (prefix + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A fresh folder removed with its content when the object goes.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "zavo-test") : path_(MakeTempDir(prefix)) {}
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace zavo_test
