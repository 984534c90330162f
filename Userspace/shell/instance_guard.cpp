#include "shell/instance_guard.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/folder_check.h"
#include "platform/fs/lock_holder.h"
#include "platform/last_error.h"
#include "shell/main_window.h"

namespace {

constexpr uint32_t kErrGenFailure = 31;  // a device or file error of no better number

// The descriptor that holds the lock until the clean-up is over.
std::atomic<int> s_claim{-1};
// What the last take found; main thread only.
struct take_outcome {
    std::string problem;                            // why it failed
    std::optional<platform::fs::LockHolder> holder;  // who held the guard when it was held already
    std::string path;                               // the lock it found held
};
take_outcome s_last_take;

uint32_t error_of(int err)
{
    switch (err) {
    case EACCES:
    case EPERM:
        return platform::kErrAccessDenied;
    case ENOENT:
    case ENOTDIR:
        return platform::kErrPathNotFound;
    default:
        return kErrGenFailure;
    }
}

void close_fd(int fd)
{
    if (fd >= 0)
        ::close(fd);  // the lock goes with the last descriptor; never retried on EINTR
}

instance_guard_result fail(int err, std::string problem)
{
    platform::set_last_error(error_of(err));
    s_last_take.problem = std::move(problem);
    return instance_guard_result::failed;
}

std::string absolute_env(const char* name)
{
    const char* v = std::getenv(name);
    return v != nullptr && v[0] == '/' ? std::string(v) : std::string();
}

// Anything under the name, a link included: a link is refused by the checks, never passed over.
bool exists(const std::string& path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

bool in_runtime_folder(std::string_view folder)
{
    return folder == runtime_folder();
}

// A user's own lock folder: made 0700 when missing; refused unless it is a folder (not a link) that
// belongs to this user and is closed to everyone else, so nobody else can take or move the lock.
bool check_user_folder(const std::string& folder, int& err, std::string& problem)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        err = errno;
        problem = "cannot make the lock folder " + folder + ": " + std::strerror(err);
        return false;
    }
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) {
        err = errno;
        problem = "cannot look at the lock folder " + folder + ": " + std::strerror(err);
        return false;
    }
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        err = EPERM;
        problem = "the lock folder " + folder + " is not this user's own (owner uid " + std::to_string(st.st_uid) +
                  ", mode " + mode + ", " + (S_ISDIR(st.st_mode) ? "a folder" : "not a folder") +
                  "); it must be a folder of uid " + std::to_string(::geteuid()) + " with mode 0700";
        return false;
    }
    return true;
}

}  // namespace

std::string runtime_folder()
{
    const std::string v = absolute_env("KALVEX_RUNTIME_DIR");
    return v.empty() ? std::string(kRuntimeFolder) : v;
}

std::string instance_guard_folder(std::string* problem)
{
    const std::string machine = runtime_folder();
    if (exists(machine))
        return machine;
    // A user's runtime folder may be another user's (after su): the next candidate is tried then.
    std::vector<std::string> candidates;
    if (const std::string runtime = absolute_env("XDG_RUNTIME_DIR"); !runtime.empty())
        candidates.push_back(runtime + "/kalvex");
    const std::string tmp = absolute_env("TMPDIR");
    candidates.push_back((tmp.empty() ? std::string("/tmp") : tmp) + "/kalvex-" + std::to_string(::geteuid()));
    std::string problems;
    for (const std::string& folder : candidates) {
        int err = 0;
        std::string why;
        if (check_user_folder(folder, err, why))
            return folder;
        problems += (problems.empty() ? "" : "; ") + why;
    }
    if (problem != nullptr)
        *problem = problems;
    return {};
}

std::string instance_guard_path(std::string_view folder, std::string_view name)
{
    if (name == KALVEX_VUSB_APP)
        return std::string(folder) + "/" + kInstanceLockName;
    for (std::string_view prefix : {std::string_view("Global\\"), std::string_view("Local\\")}) {
        if (name.starts_with(prefix)) {
            name.remove_prefix(prefix.size());
            break;
        }
    }
    std::string file(name);
    for (char& c : file)
        if (c == '\\' || c == '/')
            c = '_';
    return std::string(folder) + "/" + file + ".lock";
}

std::string instance_guard_problem()
{
    return s_last_take.problem;
}

std::string instance_guard_holder()
{
    const auto& holder = s_last_take.holder;
    if (!holder)
        return "another tray program (it holds " + s_last_take.path + ")";
    const std::string process = "process " + std::to_string(holder->pid);
    if (!holder->uid)
        return "the tray program of " + process + " (it holds " + s_last_take.path + ")";
    if (*holder->uid == ::geteuid())
        return "this user's own tray program (" + process + ")";
    return "the user " + holder->user + " (" + process + ")";
}

instance_guard_result take_instance_guard(std::string_view name)
{
    s_last_take = take_outcome{};
    std::string problem;
    const std::string folder = instance_guard_folder(&problem);
    if (folder.empty())
        return fail(EACCES, problem);
    const bool shared = in_runtime_folder(folder);
    const std::string path = instance_guard_path(folder, name);
    // The machine's folder is root's (or, for a test's or a second installation's, this user's), and
    // nobody else may write to it: no member can replace or delete another's lock. Its owner makes the
    // lock file (the package does, at boot); members only open it, which is all a lock needs.
    struct stat folder_st{};
    if (shared) {
        if (const std::string problem = platform::fs::folder_problem(folder, {0, ::geteuid()}, 0022); !problem.empty())
            return fail(EPERM, problem);
        if (::lstat(folder.c_str(), &folder_st) != 0)
            return fail(errno, "cannot look at the folder " + folder + ": " + std::strerror(errno));
    }
    const bool makes = !shared || folder_st.st_uid == ::geteuid();
    // A link planted under the name is not followed.
    const int flags = makes ? O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW : O_RDONLY | O_CLOEXEC | O_NOFOLLOW;
    const mode_t mode = shared ? 0640 : 0600;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        std::string problem = "cannot open the lock file " + path + ": " + std::strerror(err);
        if (shared && (err == EACCES || err == EPERM))
            problem += " (the user must be in the group that owns " + folder + ", normally kalvex)";
        else if (shared && err == ENOENT)
            problem += " (the package makes it at boot: systemd-tmpfiles --create kalvex.conf)";
        return fail(err, problem);
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close_fd(fd);
        return fail(EPERM, "the lock file " + path + " is not a plain file");
    }
    // Made here in the shared folder: the folder's group opens it; the umask must not cut that.
    if (shared && makes && st.st_uid == ::geteuid() &&
        (st.st_gid != folder_st.st_gid || (st.st_mode & 0777) != mode)) {
        if (::fchown(fd, static_cast<uid_t>(-1), folder_st.st_gid) != 0 || ::fchmod(fd, mode) != 0) {
            const int err = errno;
            close_fd(fd);
            return fail(err, "cannot give the group its access to " + path + ": " + std::strerror(err));
        }
    }
    int r;
    do {
        r = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            s_last_take.holder = platform::fs::flock_holder(fd);
            s_last_take.path = path;
        }
        close_fd(fd);
        if (err == EWOULDBLOCK) {
            platform::set_last_error(platform::kErrAlreadyExists);
            return instance_guard_result::already_running;
        }
        return fail(err, "cannot lock " + path + ": " + std::strerror(err));
    }
    // A second descriptor of the same open file: closing it leaves the lock with the claim.
    const int handle = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (handle < 0) {
        const int err = errno;
        close_fd(fd);
        return fail(err, "cannot keep the lock on " + path + ": " + std::strerror(err));
    }
    close_fd(s_claim.exchange(fd));
    close_instance_guard();
    hMutexOneInstance = handle;
    platform::set_last_error(platform::kErrSuccess);
    return instance_guard_result::acquired;
}

void release_instance_guard()
{
    close_instance_guard();
    close_fd(s_claim.exchange(-1));
}
