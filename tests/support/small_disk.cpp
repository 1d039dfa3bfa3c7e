/*
 * Gives a test a file system small enough to fill up. The constructor mounts a tmpfs on a fresh
 * folder, and a ballast file then eats the free space until the wanted amount is left. Check
 * mounted() first: after a failed mount, path() is an ordinary folder and the ballast would go to
 * the real disk.
 */
#include "support/small_disk.hpp"

#include <sys/mount.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tovu::test {

SmallDisk::SmallDisk(std::uintmax_t bytes) {
    std::string pattern = (fs::temp_directory_path() / "tovu-disk-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern then holds the real name.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    mounted_ = ::mount("tovu-small-disk", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallDisk::~SmallDisk() {
    // Unmounting comes first, so that remove_all can delete the bare folder.
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::uintmax_t SmallDisk::free_bytes() const {
    struct statvfs info {};
    // Reporting 0 on failure also ends the loop in fill_leaving.
    if (::statvfs(path_.c_str(), &info) != 0) return 0;
    return static_cast<std::uintmax_t>(info.f_bavail) * info.f_frsize;
}

void SmallDisk::fill_leaving(std::uintmax_t leave) {
    std::ofstream ballast(path_ / "ballast", std::ios::binary | std::ios::app);
    const std::string block(4096, 'b');
    while (free_bytes() > leave && ballast) {
        const std::uintmax_t over = free_bytes() - leave;
        ballast.write(block.data(), static_cast<std::streamsize>(std::min<std::uintmax_t>(over, block.size())));
        // Without the flush, buffered bytes would not show in the next free_bytes().
        ballast.flush();
    }
}

void SmallDisk::drop_ballast() {
    std::error_code ec;
    fs::remove(path_ / "ballast", ec);
}

int scaled(int full) {
    double scale = 1.0;
    if (const char* text = std::getenv("TOVU_TEST_SCALE")) {
        try {
            scale = std::stod(text);
        } catch (const std::exception&) {
        }
    }
    // With a scale of 0.1, 20 becomes 2, and 5 becomes 0.5, cut to 0 and raised to 1. Unreadable
    // text leaves the scale at 1.
    return std::max(1, static_cast<int>(full * scale));
}

}  // namespace tovu::test
