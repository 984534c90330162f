// The program as a process: signals, the single instance and the log, end to end.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_path.h"

extern char** environ;

namespace {

std::string lumbrik_path()
{
    return test_support::program_path("lumbrik");
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One run of the program with its own folders: no bus driver, no configuration, headless.
class Program {
public:
    explicit Program(const std::string& dir)
        : dir_(dir),
          env_{"LOCALAPPDATA=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_, "HOME=" + dir_,
               "KALVEX_MACHINE_REGISTRY=" + dir_ + "/machine.reg", "KALVEX_RUNTIME_DIR=" + dir_ + "/no-runtime",
               "PATH=/usr/bin:/bin"}
    {
        // The sanitizers' settings (suppressions of uninstrumented libraries) reach the program too.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"})
            if (const char* value = std::getenv(name))
                env_.push_back(std::string(name) + "=" + value);
    }
    ~Program()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Sets (or, with no value, removes) one variable of the program's environment.
    void env(const std::string& name, const std::optional<std::string>& value)
    {
        std::erase_if(env_, [&name](const std::string& e) { return e.starts_with(name + "="); });
        if (value)
            env_.push_back(name + "=" + *value);
    }

    bool start(const std::string& stderr_name, std::vector<std::string> args = {})
    {
        std::vector<char*> envp;
        for (std::string& e : env_)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string path = lumbrik_path();
        std::vector<char*> argv{path.data()};
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, (dir_ + "/" + stderr_name).c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Standard output beside it, until the program re-opens it on the log.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (dir_ + "/" + stderr_name + ".out").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        return err == 0;
    }
    // Real-time wait (the program runs on its own clock) for the process's end; its status or -1.
    int wait_exit(int timeout_ms)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            int status = 0;
            const pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            usleep(10000);
        }
        return -1;
    }
    void signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

private:
    std::string dir_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
};

class LumbrikProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx-prog-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(access(lumbrik_path().c_str(), X_OK), 0) << "build the program first";
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf " + dir_).c_str()), 0); }

    std::string log() { return read_file(dir_ + "/kalvex/Pellucor/kalvex_VUSB_log.txt"); }
    // Real-time wait until the log holds text.
    bool wait_log(const std::string& text, int timeout_ms = 10000, size_t from = 0)
    {
        for (int waited = 0; waited <= timeout_ms; waited += 10) {
            if (log().find(text, from) != std::string::npos)
                return true;
            usleep(10000);
        }
        return false;
    }

    std::string dir_;
};

TEST_F(LumbrikProgram, SigtermEndsTheProgramInOrderAndASecondInstanceIsTurnedAway)
{
    Program first(dir_);
    ASSERT_TRUE(first.start("first.err"));
    ASSERT_TRUE(wait_log("(try 1)")) << log();

    // The second is told who has the speakerphone, says so in the log too, and ends with a failure.
    Program second(dir_);
    ASSERT_TRUE(second.start("second.err"));
    const int second_status = second.wait_exit(10000);
    ASSERT_TRUE(WIFEXITED(second_status));
    EXPECT_EQ(WEXITSTATUS(second_status), 1);
    const std::string held = "The speakerphone is in use by this user's own tray program (process " +
                             std::to_string(first.pid()) + ")";
    const std::string second_err = read_file(dir_ + "/second.err");
    EXPECT_NE(second_err.find("Application is already runnning..."), std::string::npos) << second_err;
    EXPECT_NE(second_err.find(held), std::string::npos) << second_err;
    EXPECT_NE(log().find(held), std::string::npos) << log();
    EXPECT_TRUE(first.running());

    first.signal(SIGTERM);
    const int status = first.wait_exit(15000);
    ASSERT_TRUE(WIFEXITED(status)) << log();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const std::string text = log();
    const size_t received = text.find("Received signal 15");
    const size_t waiting = text.find("Waiting for duvo_shutdown_event");
    const size_t exited = text.find("************ LMB Exited *************");
    ASSERT_NE(received, std::string::npos) << text;
    EXPECT_LT(received, waiting);
    EXPECT_LT(waiting, exited);
    EXPECT_EQ(text.find("No virtual USB bus after"), std::string::npos);
    EXPECT_EQ(text.find("The worker did not finish"), std::string::npos);

    // The guard went with the process: the next start is the one instance again.
    Program third(dir_);
    ASSERT_TRUE(third.start("third.err"));
    ASSERT_TRUE(wait_log("(try 1)", 10000, exited));
    third.signal(SIGINT);
    const int third_status = third.wait_exit(15000);
    ASSERT_TRUE(WIFEXITED(third_status));
    EXPECT_NE(log().find("Received signal 2"), std::string::npos);
}

// Without a runtime folder of its own the program takes its lock in a per-user folder; where that
// folder is not the user's own, it says so on standard error and in the log and ends with an error.
TEST_F(LumbrikProgram, WithoutARuntimeFolderTheLockIsTakenInTheUsersOwnFolderOrTheProgramSaysWhyNot)
{
    const std::string folder = dir_ + "/kalvex-" + std::to_string(geteuid());
    {
        Program p(dir_);
        p.env("XDG_RUNTIME_DIR", std::nullopt);
        p.env("TMPDIR", dir_);
        ASSERT_TRUE(p.start("user.err"));
        ASSERT_TRUE(wait_log("(try 1)")) << read_file(dir_ + "/user.err");
        struct stat st{};
        ASSERT_EQ(stat((folder + "/lumbrik.lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        p.signal(SIGTERM);
        ASSERT_TRUE(WIFEXITED(p.wait_exit(15000)));
    }

    ASSERT_EQ(chmod(folder.c_str(), 0755), 0);
    Program p(dir_);
    p.env("XDG_RUNTIME_DIR", std::nullopt);
    p.env("TMPDIR", dir_);
    ASSERT_TRUE(p.start("refused.err"));
    const int status = p.wait_exit(10000);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string told = "Not started: the lock folder " + folder + " is not this user's own (owner uid " +
                             std::to_string(geteuid()) + ", mode 0755, a folder)";
    EXPECT_NE(read_file(dir_ + "/refused.err").find("lumbrik: " + told), std::string::npos)
        << read_file(dir_ + "/refused.err");
    EXPECT_NE(log().find(told), std::string::npos) << log();
}

TEST_F(LumbrikProgram, HelpPrintsTheUsageAndStartsNothing)
{
    for (const char* option : {"--help", "-h"}) {
        SCOPED_TRACE(option);
        Program p(dir_);
        ASSERT_TRUE(p.start("help.err", {option}));
        const int status = p.wait_exit(10000);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string out = read_file(dir_ + "/help.err.out");
        for (const char* part : {"Usage: lumbrik [enable-console]", "enable-console", "KALVEX_BUS", "KALVEX_MACHINE_REGISTRY",
                                 "/etc/kalvex/machine.reg", "caCerts/LumbrikCaCerts.pem", "kalvex_VUSB_log.txt",
                                 "/run/kalvex/lumbrik.lock"})
            EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
        EXPECT_EQ(read_file(dir_ + "/help.err"), "");
        // Neither the log nor the lock was made.
        EXPECT_NE(access((dir_ + "/kalvex").c_str(), F_OK), 0);
    }
}

TEST_F(LumbrikProgram, AnUnknownArgumentIsRefusedWithTheUsage)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus-option"}, {"enable-consoles"}, {"enable-console", "--verbose"}, {"-x"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        Program p(dir_);
        ASSERT_TRUE(p.start("unknown.err", args));
        const int status = p.wait_exit(10000);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 2);
        const std::string err = read_file(dir_ + "/unknown.err");
        EXPECT_EQ(err.rfind("lumbrik: unknown argument \"" + args.back() + "\"\n\nUsage: lumbrik [enable-console]", 0),
                  0u)
            << err;
        EXPECT_EQ(read_file(dir_ + "/unknown.err.out"), "");
        EXPECT_NE(access((dir_ + "/kalvex").c_str(), F_OK), 0);
    }
}

}  // namespace
