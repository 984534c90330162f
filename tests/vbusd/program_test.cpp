// kalvex-vbusd as the service manager runs it: a process with options, a notify socket and SIGTERM,
// over a folder that stands where sysfs is.
#include <chrono>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/bus/bus.h"
#include "platform/bus/packet_socket.h"
#include "platform/bus/unix_bus.h"
#include "service/service_process.h"
#include "support/program_path.h"
#include "usbdev/bus_client.h"

namespace {

// The program with its arguments and environment (or, with command, a whole command that runs it);
// standard error kept in a file.
class Program {
public:
    Program(std::vector<std::string> args, std::vector<std::string> env, bool command = false)
    {
        err_path_ = "/tmp/kxt-vbusd-" + std::to_string(::getpid()) + "-" + std::to_string(serial_++) + ".err";
        if (!command)
            args.insert(args.begin(), test_support::program_path("kalvex-vbusd"));
        const std::string prog = args.front();
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        env.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        for (std::string& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        started_ = ::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Program()
    {
        if (started_ && !reaped_) {
            ::kill(pid_, SIGKILL);  // our own child, by its id
            wait_exit();
        }
        ::unlink(err_path_.c_str());
    }
    bool started() const { return started_; }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The exit code, or -1 when it did not exit normally.
    int wait_exit()
    {
        if (!reaped_) {
            while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
            }
            reaped_ = true;
        }
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string errors() const
    {
        std::ifstream in(err_path_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    static inline int serial_ = 0;
    std::string err_path_;
    pid_t pid_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    int status_ = 0;
};

class BusServiceProgram : public testing::Test {
protected:
    void SetUp() override
    {
        root = "/tmp/kxt-vbusd-" + std::to_string(::getpid());
        const std::string controller = root + "/sys/devices/platform/vhci_hcd.0";
        std::filesystem::create_directories(controller);
        for (const char* f : {"/attach", "/detach"})
            std::ofstream(controller + f).flush();
        std::ofstream(controller + "/status") << "hub port sta spd dev      sockfd local_busid\n"
                                                 "hs  0000 004 000 00000000 000000 0-0\n";
        if (const group* g = ::getgrgid(::getgid()))
            group_name = g->gr_name;
        ASSERT_FALSE(group_name.empty());
    }
    void TearDown() override
    {
        platform::bus::set_bus_backend(nullptr);
        std::filesystem::remove_all(root);
    }

    std::string root;
    std::string group_name;
};

TEST_F(BusServiceProgram, ServesUntilSigtermAndTellsTheServiceManager)
{
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    const std::string socket = root + "/run/vbus.sock";  // its folder is made by the service
    Program p({"--socket", socket, "--group", group_name, "--sysfs-root", root + "/sys"},
              {"NOTIFY_SOCKET=" + manager.path()});
    ASSERT_TRUE(p.started());
    ASSERT_EQ(manager.next(), "READY=1") << p.errors();

    // Members reach the socket, and may neither add nor replace anything beside it.
    struct stat st{};
    ASSERT_EQ(::lstat((root + "/run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(st.st_gid, ::getgid());
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);

    // The tray program's client finds the bus device it looks for.
    platform::bus::set_bus_backend(platform::bus::make_unix_bus_backend({socket}));
    std::array<char, VBUS_NODE_NAME_SIZE> node{};
    EXPECT_NE(duvo_get_device_node_name(node), nullptr);

    p.signal(SIGTERM);
    EXPECT_EQ(manager.next(), "STOPPING=1");
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_NE(::stat(socket.c_str(), &st), 0) << "the socket goes with the service";
}

TEST_F(BusServiceProgram, AMistakeNamesItsCauseAndPlace)
{
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {{"--group", "kx-no-such-group"}, 1, "the group \"kx-no-such-group\" does not exist (--group)"},
        {{"--verbose", "--bogus"}, 2, "unknown option: --bogus"},
        {{"--socket"}, 2, "option needs a value: --socket"},
        {{"--socket", root + "/missing/run/vbus.sock", "--group", group_name, "--sysfs-root", root + "/sys"}, 1,
         "cannot make the folder " + root + "/missing/run"},
        // Folders others could write to or swap: refused, the folder named.
        {{"--socket", root + "/shared/vbus.sock", "--group", group_name, "--sysfs-root", root + "/sys"}, 1,
         "the folder " + root + "/shared is not safe to use (a folder of uid " + std::to_string(::geteuid()) +
             ", mode 2770)"},
        {{"--socket", root + "/link/vbus.sock", "--group", group_name, "--sysfs-root", root + "/sys"}, 1,
         "the folder " + root + "/link is not safe to use (a link"},
        // No controller is not a passing fault: the unit does not restart on EX_UNAVAILABLE.
        {{"--socket", root + "/run/vbus.sock", "--group", group_name, "--sysfs-root", root + "/no-sys"}, 69,
         "the kernel's vhci-hcd is not loaded (no " + root + "/no-sys/devices/platform/vhci_hcd.0; modprobe vhci-hcd"},
    };
    // The runtime folder as an older package made it: members could replace the socket.
    ASSERT_EQ(::mkdir((root + "/shared").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((root + "/shared").c_str(), 02770), 0);
    ASSERT_EQ(::symlink((root + "/sys").c_str(), (root + "/link").c_str()), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Program p(c.args, {});
        ASSERT_TRUE(p.started());
        EXPECT_EQ(p.wait_exit(), c.code);
        EXPECT_NE(p.errors().find(c.message), std::string::npos) << p.errors();
    }
    Program help({"--help"}, {});
    EXPECT_EQ(help.wait_exit(), 0);
}

// A link planted at the socket's name is replaced, never followed: what it points at keeps its
// owner and mode.
TEST_F(BusServiceProgram, ALinkAtTheSocketsNameIsNeverFollowed)
{
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    const std::string folder = root + "/run";
    const std::string secret = root + "/secret";
    ASSERT_EQ(::mkdir(folder.c_str(), 0750), 0);
    std::ofstream(secret) << "root's own";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    struct stat before{};
    ASSERT_EQ(::stat(secret.c_str(), &before), 0);
    ASSERT_EQ(::symlink(secret.c_str(), (folder + "/vbus.sock").c_str()), 0);

    Program p({"--socket", folder + "/vbus.sock", "--group", group_name, "--sysfs-root", root + "/sys"},
              {"NOTIFY_SOCKET=" + manager.path()});
    ASSERT_EQ(manager.next(), "READY=1") << p.errors();
    struct stat st{};
    ASSERT_EQ(::lstat((folder + "/vbus.sock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_gid, before.st_gid);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
}

// Installed, the service manager owns the socket (systemd-socket-activate stands in for the socket
// unit): the service serves on the socket it is handed and leaves it in place when it ends.
TEST_F(BusServiceProgram, TakesItsSocketFromTheServiceManager)
{
    if (::access("/usr/bin/systemd-socket-activate", X_OK) != 0)
        GTEST_SKIP() << "no systemd-socket-activate";
    NotifySocket manager;
    ASSERT_TRUE(manager.ok());
    const std::string socket = root + "/vbus.sock";
    // --socket names a folder the service could not use: only the handed socket can work.
    Program p({"/usr/bin/systemd-socket-activate", "--seqpacket", "-l", socket, "-E", "NOTIFY_SOCKET=" + manager.path(),
               test_support::program_path("kalvex-vbusd"), "--socket", root + "/missing/run/vbus.sock", "--group",
               group_name, "--sysfs-root", root + "/sys"},
              {}, true);
    ASSERT_TRUE(p.started());
    struct stat st{};
    for (int i = 0; i < 500 && ::lstat(socket.c_str(), &st) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The first connection starts the service.
    platform::bus::set_bus_backend(platform::bus::make_unix_bus_backend({socket}));
    std::array<char, VBUS_NODE_NAME_SIZE> node{};
    EXPECT_NE(duvo_get_device_node_name(node), nullptr) << p.errors();
    ASSERT_EQ(manager.next(), "READY=1") << p.errors();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), 0);
    EXPECT_EQ(::lstat(socket.c_str(), &st), 0) << "the service manager's socket stays";
    EXPECT_NE(::lstat((root + "/missing").c_str(), &st), 0) << "nothing made at --socket";
}

// Started by the service manager for a connection while the kernel has no controller: every
// connection waiting at the socket is refused (closed) before the service ends with 69, so that none
// is left to start it again at once, and the socket, which the service manager keeps, is clean.
TEST_F(BusServiceProgram, WithoutTheControllerTheWaitingConnectionsAreRefused)
{
    namespace bus = platform::bus;
    const bus::UniqueFd listener = bus::packet_listen(root + "/vbus.sock");
    ASSERT_TRUE(listener.valid());
    const bus::UniqueFd first = bus::packet_connect(root + "/vbus.sock");
    const bus::UniqueFd second = bus::packet_connect(root + "/vbus.sock");
    ASSERT_TRUE(first.valid() && second.valid());

    // The service manager's way: the socket as descriptor 3, named by LISTEN_FDS and LISTEN_PID.
    const std::string err_path = root + "/activated.err";
    std::vector<std::string> args = {test_support::program_path("kalvex-vbusd"), "--group", group_name,
                                     "--sysfs-root", root + "/no-sys"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    char listen_pid[32] = "LISTEN_PID=";
    char listen_fds[] = "LISTEN_FDS=1";
    char path[] = "PATH=/usr/bin:/bin";
    char* envp[] = {listen_pid, listen_fds, path, nullptr};
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(err, 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        char digits[16];
        int n = 0;
        for (pid_t v = ::getpid(); v > 0; v /= 10)
            digits[n++] = static_cast<char>('0' + v % 10);
        for (int i = 0; i < n; ++i)
            listen_pid[11 + i] = digits[n - 1 - i];
        if (::dup2(listener.get(), 3) < 0 || ::dup2(err, 1) < 0 || ::dup2(err, 2) < 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp);
        ::_exit(127);
    }
    ::close(err);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 69) << status;
    std::ifstream in(err_path);
    std::stringstream said;
    said << in.rdbuf();
    EXPECT_NE(said.str().find("the kernel's vhci-hcd is not loaded"), std::string::npos) << said.str();

    // Both were taken off the socket and closed: each reads the end, and none waits any more.
    for (const bus::UniqueFd* c : {&first, &second}) {
        char b = 0;
        EXPECT_EQ(::recv(c->get(), &b, 1, MSG_DONTWAIT), 0);
    }
    EXPECT_FALSE(bus::packet_accept(listener.get()).valid());
}

}  // namespace
