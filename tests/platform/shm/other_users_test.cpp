// Another user cannot stand in a user's way: a name another user makes first in /dev/shm, where
// every user may make names, is no longer where the user's objects live.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/shm/instance_lock.h"
#include "platform/shm/names.h"
#include "platform/shm/shared_event.h"
#include "platform/shm/shared_memory.h"

namespace {

// The exit status of fn run in a child as uid (and gid) id.
int as_user(uid_t id, const std::function<int()>& fn)
{
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(id) != 0 || ::setuid(id) != 0)
            ::_exit(100);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ShmOtherUsers, AnotherUsersNamesInDevShmStopNothing)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as two users";
    const uid_t user = 65534;
    const uid_t other = 65533;
    const std::string prefix = "kxo" + std::to_string(::getpid()) + "_";
    const char* names[] = {"KALVEX_VUSB_WRITE_EVENT", "KALVEX_VUSB_READ_EVENT", "VUSBSharedMemory",
                           "KALVEX_VUSB_FORMAT_SERVICE"};
    char tmpl[] = "/tmp/kx_other_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string runtime = tmpl;
    ASSERT_EQ(::chown(runtime.c_str(), user, user), 0);
    ASSERT_EQ(::chmod(runtime.c_str(), 0700), 0);

    // The other user makes the user's names first, where they used to be.
    ASSERT_EQ(as_user(other, [&] {
                  for (const char* n : names) {
                      const std::string path = "/dev/shm/" + prefix + n + "." + std::to_string(user);
                      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
                      if (fd < 0)
                          return 1;
                      ::close(fd);
                  }
                  return 0;
              }),
              0);
    // ... and cannot make any in the user's runtime folder.
    EXPECT_EQ(as_user(other, [&] {
                  const std::string path = runtime + "/" + prefix + names[0] + "." + std::to_string(user);
                  return ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600) < 0 ? 0 : 1;
              }),
              0);

    // The user's format service still makes every object it needs.
    EXPECT_EQ(as_user(user, [&] {
                  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
                  platform::shm::set_name_prefix(prefix);
                  platform::shm::InstanceLock lock;
                  if (!platform::shm::take_instance_lock("Global\\KALVEX_VUSB_FORMAT_SERVICE", lock))
                      return 2;
                  const platform::shm::ObjectAccess mine{0600, {}};
                  if (!platform::shm::create_shared_event("Global\\KALVEX_VUSB_WRITE_EVENT", mine).valid())
                      return 3;
                  if (!platform::shm::create_shared_event("Global\\KALVEX_VUSB_READ_EVENT", mine).valid())
                      return 4;
                  if (!platform::shm::create_shared_memory("Global\\VUSBSharedMemory", 4096, mine).valid())
                      return 5;
                  return 0;
              }),
              0);

    for (const char* n : names)
        ::unlink(("/dev/shm/" + prefix + n + "." + std::to_string(user)).c_str());
    std::filesystem::remove_all(runtime);
}

}  // namespace
