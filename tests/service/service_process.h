// The service program as a separate process: spawned with its own object-name prefix and a
// notify socket of the test's, its standard output and standard error kept in files.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_path.h"

extern char** environ;

// The program next to the tests: <build>/bin/vorndel.
inline std::string vorndel_path()
{
    return test_support::program_path("vorndel");
}

// A datagram socket standing for the service manager.
class NotifySocket {
public:
    NotifySocket()
    {
        path_ = "/tmp/kxt-notify-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++);
        ::unlink(path_.c_str());
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    }
    ~NotifySocket()
    {
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const { return bound_; }
    const std::string& path() const { return path_; }
    // The next datagram, or "" after timeout_ms.
    std::string next(int timeout_ms = 10000) const
    {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return {};
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    static int& counter()
    {
        static int c = 0;
        return c;
    }
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

class ServiceProcess {
public:
    // env: extra "NAME=value" entries (they replace inherited ones of the same name).
    explicit ServiceProcess(const std::vector<std::string>& env, std::vector<std::string> args = {})
    {
        out_path_ = "/tmp/kxt-vorndel-" + std::to_string(::getpid()) + "-" + std::to_string(serial()++) + ".log";
        err_path_ = out_path_ + ".err";
        std::vector<std::string> entries = env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const std::string name = entry.substr(0, entry.find('='));
            bool replaced = name == "NOTIFY_SOCKET" || name == "KALVEX_SHM_PREFIX";
            for (const std::string& own : env) replaced = replaced || own.substr(0, own.find('=') + 1) == name + "=";
            if (!replaced) entries.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& e : entries) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string prog = vorndel_path();
        std::vector<char*> argv = {prog.data()};
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        started_ = ::posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) == 0;
        posix_spawn_file_actions_destroy(&fa);
    }
    ~ServiceProcess()
    {
        if (started_ && !reaped_) {
            ::kill(pid_, SIGKILL);
            wait_exit();
        }
        ::unlink(out_path_.c_str());
        ::unlink(err_path_.c_str());
    }
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    bool started() const { return started_; }
    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(pid_, sig); }
    // The wait status.
    int wait_exit()
    {
        if (reaped_) return status_;
        while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
        return status_;
    }
    std::string output() const { return read(out_path_); }
    std::string errors() const { return read(err_path_); }

private:
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static int& serial()
    {
        static int s = 0;
        return s;
    }
    std::string out_path_;
    std::string err_path_;
    pid_t pid_ = -1;
    bool started_ = false;
    bool reaped_ = false;
    int status_ = 0;
};
