#include "platform/fs/folder_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace platform::fs {

namespace {

std::string octal(mode_t m)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(m & 07777));
    return text;
}

std::string judge(const struct stat& st, const std::string& path, std::initializer_list<uid_t> owners,
                  mode_t forbidden)
{
    const bool owner_ok = std::find(owners.begin(), owners.end(), st.st_uid) != owners.end();
    if (S_ISDIR(st.st_mode) && owner_ok && (st.st_mode & forbidden) == 0)
        return {};
    // Root's own folder is checked with owners {0, 0}: name each owner once.
    std::string who;
    for (auto u = owners.begin(); u != owners.end(); ++u)
        if (std::find(owners.begin(), u, *u) == u)
            who += (who.empty() ? "uid " : " or uid ") + std::to_string(*u);
    const char* kind = S_ISDIR(st.st_mode) ? "a folder" : S_ISLNK(st.st_mode) ? "a link" : "not a folder";
    return "the folder " + path + " is not safe to use (" + kind + " of uid " + std::to_string(st.st_uid) +
           ", mode " + octal(st.st_mode) + "): it must be a folder, not a link, owned by " + who +
           ", without the mode bits " + octal(forbidden);
}

}  // namespace

std::string folder_problem(const std::string& path, std::initializer_list<uid_t> owners, mode_t forbidden)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0)
        return "cannot look at the folder " + path + ": " + std::strerror(errno);
    return judge(st, path, owners, forbidden);
}

std::string folder_problem_fd(int fd, const std::string& path, std::initializer_list<uid_t> owners, mode_t forbidden)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0)
        return "cannot look at the folder " + path + ": " + std::strerror(errno);
    return judge(st, path, owners, forbidden);
}

}  // namespace platform::fs
