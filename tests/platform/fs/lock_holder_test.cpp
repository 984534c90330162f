#include "platform/fs/lock_holder.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

namespace fs = platform::fs;

// A process of its own (as the user uid) that holds a flock() lock on path until it is killed.
class Holder {
public:
    Holder(const std::string& path, uid_t uid)
    {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            if (uid != geteuid() && setuid(uid) != 0)
                _exit(1);
            const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || flock(fd, LOCK_EX) != 0)
                _exit(1);
            const char c = 1;
            if (write(ready[1], &c, 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        held_ = read(ready[0], &c, 1) == 1;
        close(ready[0]);
    }
    ~Holder()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool held() const { return held_; }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

TEST(LockHolder, TheKernelsTableNamesTheHoldingProcessAndItsUser)
{
    char tmpl[] = "/tmp/kx-lock-XXXXXX";
    const int made = mkstemp(tmpl);
    ASSERT_GE(made, 0);
    fchmod(made, 0644);
    close(made);
    const std::string path = tmpl;

    struct Case {
        const char* what;
        uid_t uid;
    };
    std::vector<Case> cases = {{"this user", geteuid()}};
    if (geteuid() == 0)
        cases.push_back({"another user", 65534});  // nobody
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_FALSE(fs::flock_holder(fd).has_value());  // nobody holds it yet
        {
            Holder holder(path, c.uid);
            ASSERT_TRUE(holder.held());
            const auto found = fs::flock_holder(fd);
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(found->pid, holder.pid());
            ASSERT_TRUE(found->uid.has_value());
            EXPECT_EQ(*found->uid, c.uid);
            EXPECT_EQ(found->user, fs::user_name(c.uid));
        }
        close(fd);
    }
    EXPECT_EQ(fs::user_name(0), "root");
    EXPECT_EQ(fs::user_name(4000000000u), "uid 4000000000");
    unlink(path.c_str());
}

}  // namespace
