// Small file and folder operations on POSIX. Every operation that can fail returns 0 or the errno
// of the failure, which is what callers print in their log lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::fs {

// An open descriptor, closed when it goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release();
    void reset();

private:
    int fd_ = -1;
};

struct OpenResult {
    UniqueFd fd;
    int error = 0;  // errno when fd is not open
};

// Opens a file for writing, creating it (mode 0600) when missing and never truncating it.
OpenResult open_or_create_for_write(const std::string& path);

// True when the file exists and can be opened for reading.
bool can_open_for_reading(const std::string& path);

// Size of the open file in bytes; no value when it cannot be taken.
std::optional<uint64_t> file_size(const UniqueFd& fd);

// One folder (mode 0700); EEXIST when something of that name is already there.
int create_directory(const std::string& path);

// The folder and every missing folder above it (mode 0700); 0 when it already exists as a folder.
int create_directories(const std::string& path);

// Removes a file (never a folder).
int remove_file(const std::string& path);

// Moves a file, replacing the target atomically when it exists.
int rename_file(const std::string& from, const std::string& to);

}  // namespace platform::fs
