#include "platform/shm/instance_lock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/last_error.h"
#include "platform/shm/names.h"
#include "shm_test_prefix.h"

namespace {

using platform::shm::instance_lock_state;
using platform::shm::InstanceLock;
using platform::shm::LockState;
using platform::shm::take_instance_lock;

class ShmInstanceLock : public ::testing::Test {
protected:
    void SetUp() override { use_test_shm_prefix(); }
    void TearDown() override { ::unlink(platform::shm::object_path(kName).c_str()); }
    static constexpr const char* kName = "Global\\LOCK_ONE";
    static bool object_exists()
    {
        struct stat st {};
        return ::stat(platform::shm::object_path(kName).c_str(), &st) == 0;
    }
};

TEST_F(ShmInstanceLock, OneHolderAtATimeAndOthersSeeItWithoutTakingIt) {
    EXPECT_EQ(instance_lock_state(kName), LockState::kMissing);
    InstanceLock first;
    ASSERT_TRUE(take_instance_lock(kName, first));
    EXPECT_EQ(instance_lock_state(kName), LockState::kHeld);

    // A second taker is refused and told who holds it; looking did not drop the holder's lock.
    InstanceLock second;
    pid_t holder = 0;
    EXPECT_FALSE(take_instance_lock(kName, second, &holder));
    EXPECT_EQ(platform::last_error(), platform::kErrAlreadyExists);
    EXPECT_EQ(holder, ::getpid());
    EXPECT_EQ(instance_lock_state(kName), LockState::kHeld);

    // A holder that lets go takes the object's name with it: nothing stays behind.
    first.release();
    EXPECT_EQ(instance_lock_state(kName), LockState::kMissing);
    EXPECT_FALSE(object_exists());
    EXPECT_TRUE(take_instance_lock(kName, second));
    {
        InstanceLock moved(std::move(second));
        EXPECT_TRUE(object_exists());
    }
    EXPECT_FALSE(object_exists());
}

TEST_F(ShmInstanceLock, AHolderThatDiesFreesIt) {
    const pid_t child = ::fork();
    if (child == 0) {
        InstanceLock lock;
        ::_exit(take_instance_lock(kName, lock) ? (::pause(), 0) : 1);
    }
    ASSERT_GT(child, 0);
    for (int i = 0; i < 5000 && instance_lock_state(kName) != LockState::kHeld; ++i) ::usleep(1000);
    EXPECT_EQ(instance_lock_state(kName), LockState::kHeld);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The object stays behind, free: the next holder takes it.
    EXPECT_EQ(instance_lock_state(kName), LockState::kFree);
    InstanceLock next;
    EXPECT_TRUE(take_instance_lock(kName, next));
}

TEST_F(ShmInstanceLock, ALockOpenToOthersIsRefused) {
    const std::string pname = platform::shm::object_path(kName);
    const int fd = ::open(pname.c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0);
    ::fchmod(fd, 0644);
    InstanceLock lock;
    EXPECT_FALSE(take_instance_lock(kName, lock));
    EXPECT_EQ(platform::last_error(), platform::kErrAccessDenied);
    EXPECT_EQ(instance_lock_state(kName), LockState::kMissing);
    ::close(fd);
}

}  // namespace
