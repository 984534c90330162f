#include "platform/fs/lock_holder.h"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

namespace platform::fs {

namespace {

// The table holds a line per lock, and a line per waiter ("N: -> FLOCK ..."); a bound keeps a
// machine with very many locks from holding the caller up.
constexpr int kMaxLines = 100000;

}  // namespace

std::string user_name(uid_t uid)
{
    long room = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<size_t>(room > 0 ? room : 16384));
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr)
        return found->pw_name;
    return "uid " + std::to_string(uid);
}

std::optional<LockHolder> flock_holder(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    std::ifstream table("/proc/locks");
    std::string line;
    for (int n = 0; n < kMaxLines && std::getline(table, line); ++n) {
        // "1: FLOCK  ADVISORY  WRITE 1234 00:19:5678 0 EOF": device numbers in hexadecimal.
        std::array<char, 16> kind{};
        int pid = 0;
        unsigned major_no = 0;
        unsigned minor_no = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*d: %15s %*15s %*15s %d %x:%x:%lu", kind.data(), &pid, &major_no, &minor_no,
                        &inode) != 5)
            continue;
        if (std::strcmp(kind.data(), "FLOCK") != 0 || pid <= 0 || inode != st.st_ino ||
            major_no != ::major(st.st_dev) || minor_no != ::minor(st.st_dev))
            continue;
        LockHolder holder;
        holder.pid = pid;
        struct stat proc{};
        if (::stat(("/proc/" + std::to_string(pid)).c_str(), &proc) == 0) {
            holder.uid = proc.st_uid;
            holder.user = user_name(proc.st_uid);
        }
        return holder;
    }
    return std::nullopt;
}

}  // namespace platform::fs
