#include "shell/instance_guard.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shell/main_window.h"

namespace {

TEST(InstanceGuardPath, NamesBecomeFilesInTheFolder)
{
    struct Case {
        const char* name;
        const char* path;
    };
    const Case cases[] = {
        {"Global\\KALVEX_VUSB_APP", "/run/u/lumbrik.lock"},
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

// A folder of the test's own; the machine's runtime folder is one below it that does not exist unless
// a test makes it, and the user's runtime folder is the test's folder itself.
class InstanceGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx-guard-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        save("XDG_RUNTIME_DIR", dir_);
        save("KALVEX_RUNTIME_DIR", dir_ + "/machine");
        save("TMPDIR", dir_);
        path_ = instance_guard_path(dir_ + "/kalvex", KALVEX_VUSB_APP);
    }
    void TearDown() override
    {
        release_instance_guard();
        for (const auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        ASSERT_EQ(std::system(("rm -rf " + dir_).c_str()), 0);
    }
    void save(const std::string& name, const std::optional<std::string>& value)
    {
        const char* old = getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }
    std::string dir_, path_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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
    ASSERT_EQ(mkdir((dir_ + "/kalvex").c_str(), 0700), 0);
    const std::string target = dir_ + "/elsewhere";
    ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
    EXPECT_EQ(take_instance_guard(), instance_guard_result::failed);
    EXPECT_NE(access(target.c_str(), F_OK), 0);
}

// Machine-wide in the runtime folder when there is one; else in the user's runtime folder; else, for a
// user without one (cron, su, ssh), in a folder of the user's own under the temporary folder.
TEST_F(InstanceGuard, TheLockGoesToTheMachineFolderElseToAFolderOfTheUsersOwn)
{
    struct Case {
        const char* name;
        bool machine_folder;
        bool user_runtime;
        bool runtime_open_to_others;  // as another user's would be, after su
        std::string lock;
        mode_t mode;
    };
    const std::string user_tmp = dir_ + "/kalvex-" + std::to_string(geteuid());
    const Case cases[] = {
        {"machine folder", true, true, false, dir_ + "/machine/lumbrik.lock", 0640},
        {"user runtime folder", false, true, false, dir_ + "/kalvex/lumbrik.lock", 0600},
        {"a runtime folder that is not the user's own", false, true, true, user_tmp + "/lumbrik.lock", 0600},
        {"no runtime folder at all", false, false, false, user_tmp + "/lumbrik.lock", 0600},
    };
    const mode_t old_mask = umask(022);  // the group's bits are set all the same
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(("rm -rf " + dir_ + "/machine " + dir_ + "/kalvex " + user_tmp).c_str()), 0);
        if (c.machine_folder) {
            ASSERT_EQ(mkdir((dir_ + "/machine").c_str(), 0750), 0);
        }
        if (c.runtime_open_to_others) {
            ASSERT_EQ(mkdir((dir_ + "/kalvex").c_str(), 0700), 0);
            ASSERT_EQ(chmod((dir_ + "/kalvex").c_str(), 0777), 0);
        }
        c.user_runtime ? setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1) : unsetenv("XDG_RUNTIME_DIR");
        ASSERT_EQ(take_instance_guard(), instance_guard_result::acquired) << instance_guard_problem();
        struct stat st{};
        ASSERT_EQ(stat(c.lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
        EXPECT_TRUE(held_elsewhere(c.lock));
        if (!c.machine_folder) {
            ASSERT_EQ(stat(c.lock.substr(0, c.lock.rfind('/')).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0700u);
        }
        release_instance_guard();
    }
    umask(old_mask);
}

// A user's lock folder that someone else could reach, or that is not a folder of this user, is not
// used: the take fails and says which folder and what is wrong with it.
TEST_F(InstanceGuard, AUserFolderThatIsNotTheUsersOwnIsRefusedWithItsPathAndWhy)
{
    unsetenv("XDG_RUNTIME_DIR");
    const std::string folder = dir_ + "/kalvex-" + std::to_string(geteuid());
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string problem;
    };
    const std::string uid = std::to_string(geteuid());
    std::vector<Case> cases = {
        {"open to others", [&] { mkdir(folder.c_str(), 0700); chmod(folder.c_str(), 0755); },
         "the lock folder " + folder + " is not this user's own (owner uid " + uid + ", mode 0755, a folder)"},
        {"a link to a folder", [&] { mkdir((dir_ + "/real").c_str(), 0700); symlink((dir_ + "/real").c_str(), folder.c_str()); },
         "the lock folder " + folder + " is not this user's own (owner uid " + uid + ", mode 0777, not a folder)"},
    };
    if (geteuid() == 0)
        cases.push_back({"another user's", [&] { mkdir(folder.c_str(), 0700); chown(folder.c_str(), 65534, 65534); },
                         "the lock folder " + folder + " is not this user's own (owner uid 65534, mode 0700, a folder)"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(("rm -rf " + folder + " " + dir_ + "/real").c_str()), 0);
        c.make();
        EXPECT_EQ(take_instance_guard(), instance_guard_result::failed);
        EXPECT_EQ(instance_guard_problem().substr(0, c.problem.size()), c.problem) << instance_guard_problem();
        EXPECT_NE(access((folder + "/lumbrik.lock").c_str(), F_OK), 0);
    }
}

// The machine's folder holds every member's lock: members may open the lock the package made and
// hold it, but may neither make, replace nor delete anything there, and a folder that would let
// them is refused with its path.
TEST_F(InstanceGuard, MembersOnlyOpenTheMachinesLock)
{
    const std::string machine = dir_ + "/machine";
    const std::string lock = machine + "/lumbrik.lock";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string problem;
    };
    const std::string uid = std::to_string(geteuid());
    const Case cases[] = {
        {"writable by the group, as an older package made it", [&] { mkdir(machine.c_str(), 0700); chmod(machine.c_str(), 02770); },
         "the folder " + machine + " is not safe to use (a folder of uid " + uid + ", mode 2770)"},
        {"a link", [&] { mkdir((dir_ + "/real").c_str(), 0750); symlink((dir_ + "/real").c_str(), machine.c_str()); },
         "the folder " + machine + " is not safe to use (a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::system(("rm -rf " + machine + " " + dir_ + "/real").c_str()), 0);
        c.make();
        EXPECT_EQ(take_instance_guard(), instance_guard_result::failed);
        EXPECT_EQ(instance_guard_problem().substr(0, c.problem.size()), c.problem) << instance_guard_problem();
        EXPECT_NE(access((dir_ + "/real/lumbrik.lock").c_str(), F_OK), 0);
    }

    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to be a member beside the folder's owner";
    ASSERT_EQ(std::system(("rm -rf " + machine + " " + dir_ + "/real").c_str()), 0);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const gid_t members = 65534;
    ASSERT_EQ(mkdir(machine.c_str(), 0750), 0);
    ASSERT_EQ(chown(machine.c_str(), 0, members), 0);
    // A member, before and after the package made the lock: a clear line, then the lock.
    auto as_member = [&](bool delete_it) {
        const pid_t child = fork();
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(members) != 0 || setuid(65534) != 0)
                _exit(2);
            const instance_guard_result r = take_instance_guard();
            if (r == instance_guard_result::failed)
                _exit(instance_guard_problem().find("cannot open the lock file " + lock + ": No such file") == 0 ? 10 : 3);
            if (r != instance_guard_result::acquired)
                _exit(4);
            if (delete_it && (unlink(lock.c_str()) == 0 || rename(lock.c_str(), (machine + "/x").c_str()) == 0))
                _exit(5);
            _exit(0);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    EXPECT_EQ(as_member(false), 10) << "no lock made yet";
    const int fd = open(lock.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0640);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchown(fd, 0, members), 0);
    close(fd);
    EXPECT_EQ(as_member(true), 0) << "the member takes the lock and can neither delete nor move it";
    ASSERT_EQ(take_instance_guard(), instance_guard_result::acquired) << instance_guard_problem();
    EXPECT_EQ(as_member(false), 4) << "one tray program per machine";
}

}  // namespace
