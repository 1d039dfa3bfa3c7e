#pragma once
// Real faults of the file system for tests: a small tmpfs that a test can fill up, and the scale
// of the tests that repeat a fault many times.
#include <cstdint>
#include <filesystem>

namespace tovu::test {

namespace fs = std::filesystem;

// A tmpfs of `bytes` mounted on a new temporary folder and unmounted when the object goes, also
// when the test failed half-way (lazily, so that a file left open cannot keep it mounted).
// mounted() is false where mounting needs rights the test does not have; such a test skips.
class SmallDisk {
public:
    explicit SmallDisk(std::uintmax_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool mounted() const { return mounted_; }
    const fs::path& path() const { return path_; }
    std::uintmax_t free_bytes() const;
    // Writes a ballast file until no more than `leave` bytes are free.
    void fill_leaving(std::uintmax_t leave);
    void drop_ballast();

private:
    fs::path path_;
    bool mounted_ = false;
};

// How many times a repeated fault runs: `full` times TOVU_TEST_SCALE (1 when unset, about 0.1
// under sanitizers), at least once.
int scaled(int full);

}  // namespace tovu::test
