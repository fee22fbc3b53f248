// Faults of the machine for the end-to-end fault tests: files that cannot be read or written,
// and a file system that is full. Each is undone when its object goes. Where a fault cannot be
// made here (no right to mount), `active()` is false and the test skips itself, saying why.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace lumivane::test {

// Root reads and writes past file modes, so for root a mode alone makes no fault.
inline bool modesBindUs() { return ::geteuid() != 0; }

// A file that no read gets through until the object goes: its modes taken away where they bind,
// otherwise the file moved aside and a folder put in its place.
class Unreadable {
public:
    // The file is put aside one folder up, where no listing of its own folder finds it.
    explicit Unreadable(std::string path)
        : path_(std::move(path)),
          aside_((std::filesystem::path(path_).parent_path().parent_path() /
                  ("aside-" + std::filesystem::path(path_).filename().string()))
                     .string()) {
        if (modesBindUs()) {
            ::stat(path_.c_str(), &mode_);
            active_ = ::chmod(path_.c_str(), 0) == 0;
        } else {
            active_ = ::rename(path_.c_str(), aside_.c_str()) == 0 && ::mkdir(path_.c_str(), 0700) == 0;
        }
    }
    ~Unreadable() {
        if (modesBindUs()) {
            ::chmod(path_.c_str(), mode_.st_mode & 07777);
        } else {
            ::rmdir(path_.c_str());
            ::rename(aside_.c_str(), path_.c_str());
        }
    }
    Unreadable(const Unreadable&) = delete;
    Unreadable& operator=(const Unreadable&) = delete;
    bool active() const { return active_; }

private:
    std::string path_, aside_;
    struct stat mode_{};
    bool active_ = false;
};

// A file or folder that cannot be written until the object goes: a read-only bind mount of
// itself (which binds root too), or, without the right to mount, its write modes taken away
// where they bind.
class ReadOnly {
public:
    explicit ReadOnly(std::string path) : path_(std::move(path)) {
        if (::mount(path_.c_str(), path_.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            mounted_ = true;
            active_ = ::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
        } else if (modesBindUs()) {
            ::stat(path_.c_str(), &mode_);
            active_ = ::chmod(path_.c_str(), mode_.st_mode & 0555) == 0;
        }
        why_ = active_ ? "" : std::string("cannot make ") + path_ + " read-only: " + std::strerror(errno);
    }
    ~ReadOnly() {
        if (mounted_) {
            ::umount2(path_.c_str(), MNT_DETACH);
        } else if (active_) {
            ::chmod(path_.c_str(), mode_.st_mode & 07777);
        }
    }
    ReadOnly(const ReadOnly&) = delete;
    ReadOnly& operator=(const ReadOnly&) = delete;
    bool active() const { return active_; }
    const std::string& why() const { return why_; }

private:
    std::string path_;
    struct stat mode_{};
    bool mounted_ = false;
    bool active_ = false;
    std::string why_;
};

// A memory file system of `bytes` on `folder` (a private folder: mode 0700), gone with the object.
class SmallFileSystem {
public:
    SmallFileSystem(std::string folder, size_t bytes) : folder_(std::move(folder)) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
        active_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        why_ = active_ ? "" : std::string("cannot mount a file system on ") + folder_ + ": " + std::strerror(errno);
    }
    ~SmallFileSystem() {
        if (active_) ::umount2(folder_.c_str(), MNT_DETACH);
    }
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;
    bool active() const { return active_; }
    const std::string& why() const { return why_; }

private:
    std::string folder_;
    bool active_ = false;
    std::string why_;
};

}  // namespace lumivane::test
