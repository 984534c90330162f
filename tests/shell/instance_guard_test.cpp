#include "shell/instance_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "shell/main_window.h"

namespace {

TEST(InstanceGuardPath, NamesBecomeFilesInTheFolder)
{
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"Global\\KALVEX_VUSB_APP", "/run/u/KALVEX_VUSB_APP.lock"},
        {"Local\\KALVEX_VUSB_APP", "/run/u/KALVEX_VUSB_APP.lock"},
        {"Other\\a/b", "/run/u/Other_a_b.lock"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(instance_guard_path("/run/u", c.name), c.path);
}

// Whether another claim on the guard's file would be refused right now.
bool held_elsewhere(const std::string& path)
{
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return busy;
}

class InstanceGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx-guard-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const char* old = getenv("XDG_RUNTIME_DIR");
        saved_ = old ? old : "";
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        path_ = instance_guard_path(dir_, KALVEX_VUSB_APP);
    }
    void TearDown() override
    {
        release_instance_guard();
        saved_.empty() ? unsetenv("XDG_RUNTIME_DIR") : setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, saved_, path_;
};

TEST_F(InstanceGuard, TheClaimOutlivesTheWindowsCloseUntilTheCleanUpIsOver)
{
    ASSERT_EQ(take_instance_guard(), instance_guard_result::acquired);
    EXPECT_GE(hMutexOneInstance.load(), 0);
    struct stat st{};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // never open to everyone
    EXPECT_TRUE(held_elsewhere(path_));
    EXPECT_EQ(take_instance_guard(), instance_guard_result::already_running);

    // The main window's exit paths close their handle; a second instance must still wait.
    EXPECT_TRUE(close_instance_guard());
    EXPECT_TRUE(held_elsewhere(path_));

    release_instance_guard();
    EXPECT_FALSE(held_elsewhere(path_));
    EXPECT_EQ(take_instance_guard(), instance_guard_result::acquired);
}

TEST_F(InstanceGuard, ALinkPlantedUnderTheNameIsNotFollowed)
{
    const std::string target = dir_ + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_EQ(take_instance_guard(), instance_guard_result::failed);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

}  // namespace
