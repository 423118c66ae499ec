#pragma once
// Scratch space for tests and benchmarks: temporary folders and free
// loopback ports. Free of GoogleTest, so the benchmarks can use it too.
#include <filesystem>
#include <string>

namespace drisk::test {

// A fresh folder (mode 0755) under $TMPDIR (or /tmp), or under `parent`
// when given, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "drisk-test-", const std::filesystem::path& parent = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    std::filesystem::path path_;
};

// A port on which both TCP and UDP could be bound a moment ago (the server
// binds UDP on the same port for discovery).
int free_port();

}  // namespace drisk::test
