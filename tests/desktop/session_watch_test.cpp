// The power and session notices against a stand-in of the login manager on a private system bus.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QThread>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/desktop_support.h"
#include "platform/process/children.h"
#include "platform/session/session_events.h"

extern char** environ;

namespace {

namespace ps = platform::session;
using ps::SessionEvent;
using desktop_test::wait_for;

constexpr char kOwnPath[] = "/org/freedesktop/login1/session/_32";

struct Inhibitor {
    std::string what;
    std::string mode;
    int read_end = -1;  // hangs up once every copy of the lock is closed
};

std::mutex g_lock;
std::vector<Inhibitor> g_inhibitors;

bool held(size_t i)
{
    std::lock_guard guard(g_lock);
    if (i >= g_inhibitors.size())
        return false;
    pollfd p{g_inhibitors[i].read_end, POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

size_t inhibitor_count()
{
    std::lock_guard guard(g_lock);
    return g_inhibitors.size();
}

class Manager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Manager")

public slots:
    QDBusUnixFileDescriptor Inhibit(const QString& what, const QString&, const QString&, const QString& mode)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return {};
        QDBusUnixFileDescriptor lock(fds[1]);  // a copy travels to the caller
        ::close(fds[1]);
        std::lock_guard guard(g_lock);
        g_inhibitors.push_back(Inhibitor{what.toStdString(), mode.toStdString(), fds[0]});
        return lock;
    }
    QDBusObjectPath GetSessionByPID(uint) { return QDBusObjectPath(QString::fromLatin1(kOwnPath)); }
};

// A system bus of the test's own, with the login manager's stand-in on its own thread.
class SessionWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx_sysbus_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::ofstream(dir_ + "/bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>unix:dir="
            << dir_
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
               "<allow own=\"*\"/><allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n";
        int out[2];
        ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const std::string config = "--config-file=" + dir_ + "/bus.conf";
        char* argv[] = {const_cast<char*>("dbus-daemon"), const_cast<char*>(config.c_str()),
                        const_cast<char*>("--nofork"), const_cast<char*>("--print-address"), nullptr};
        ASSERT_EQ(posix_spawnp(&daemon_, "dbus-daemon", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char buf[512];
        std::string line;
        while (line.find('\n') == std::string::npos) {
            const ssize_t n = ::read(out[0], buf, sizeof buf);
            if (n <= 0)
                break;
            line.append(buf, static_cast<size_t>(n));
        }
        ::close(out[0]);
        address_ = line.substr(0, line.find('\n'));
        ASSERT_FALSE(address_.empty());

        thread_.start();
        context_.moveToThread(&thread_);
        bool ready = false;
        const QString address = QString::fromStdString(address_);
        QMetaObject::invokeMethod(
            &context_,
            [&ready, address, this] {
                QDBusConnection bus = QDBusConnection::connectToBus(address, QStringLiteral("login-manager"));
                manager_ = std::make_unique<Manager>();
                ready = bus.registerObject(QStringLiteral("/org/freedesktop/login1"), manager_.get(),
                                           QDBusConnection::ExportAllSlots) &&
                        bus.registerService(QStringLiteral("org.freedesktop.login1"));
            },
            Qt::BlockingQueuedConnection);
        ASSERT_TRUE(ready);
    }

    void TearDown() override
    {
        QMetaObject::invokeMethod(
            &context_,
            [this] {
                manager_.reset();
                QDBusConnection::disconnectFromBus(QStringLiteral("login-manager"));
            },
            Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
        if (daemon_ > 0) {  // SetUp may have stopped before the daemon started
            ::kill(daemon_, SIGTERM);  // our own child, by its id
            platform::reap_child(daemon_);
        }
        std::lock_guard guard(g_lock);
        for (const Inhibitor& i : g_inhibitors)
            ::close(i.read_end);
        g_inhibitors.clear();
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // The login manager announces something.
    void announce(const char* path, const char* iface, const char* member, const QVariantList& args = {})
    {
        QDBusMessage m = QDBusMessage::createSignal(QString::fromLatin1(path), QString::fromLatin1(iface),
                                                    QString::fromLatin1(member));
        m.setArguments(args);
        QDBusConnection::connectToBus(QString::fromStdString(address_), QStringLiteral("login-manager")).send(m);
    }

    void record(SessionEvent e)
    {
        std::lock_guard guard(events_lock_);
        events_.push_back(e);
        if (e == SessionEvent::kSuspend)
            held_at_suspend_ = held(inhibitor_count() - 1);
    }
    std::vector<SessionEvent> events()
    {
        std::lock_guard guard(events_lock_);
        return events_;
    }

    std::string dir_;
    std::string address_;
    pid_t daemon_ = -1;
    QThread thread_;
    QObject context_;
    std::unique_ptr<Manager> manager_;
    std::mutex events_lock_;
    std::vector<SessionEvent> events_;
    bool held_at_suspend_ = false;
};

TEST_F(SessionWatch, NoticesArriveAndTheSleepLockCoversThePause)
{
    const char* manager = "org.freedesktop.login1.Manager";
    const char* session = "org.freedesktop.login1.Session";
    // No session id in the environment: the login manager is asked for this process's session.
    unsetenv("XDG_SESSION_ID");
    ps::SessionWatch watch;
    ps::SessionWatchOptions options;
    options.bus_address = address_;
    options.sleep_pause_ms = 300;
    ASSERT_TRUE(watch.start([this](SessionEvent e) { record(e); }, options));
    ASSERT_TRUE(wait_for([&] { return inhibitor_count() == 1 && watch.holds_sleep_lock(); }));
    {
        std::lock_guard guard(g_lock);
        EXPECT_EQ(g_inhibitors[0].what, "sleep");
        EXPECT_EQ(g_inhibitors[0].mode, "delay");
    }

    // Another session's lock is not ours.
    announce("/org/freedesktop/login1/session/_33", session, "Lock");
    announce(kOwnPath, session, "Lock");
    announce(kOwnPath, session, "Unlock");
    ASSERT_TRUE(wait_for([&] { return events().size() == 2; }));
    EXPECT_EQ(events(), (std::vector<SessionEvent>{SessionEvent::kLock, SessionEvent::kUnlock}));

    // Before sleep the lock holds through the pause, then it is let go.
    announce("/org/freedesktop/login1", manager, "PrepareForSleep", {true});
    ASSERT_TRUE(wait_for([&] { return events().size() == 3; }));
    EXPECT_EQ(events().back(), SessionEvent::kSuspend);
    EXPECT_TRUE(held_at_suspend_);
    EXPECT_TRUE(wait_for([&] { return !held(0) && !watch.holds_sleep_lock(); }));
    EXPECT_EQ(inhibitor_count(), 1u);

    // After the wake-up a new lock is taken.
    announce("/org/freedesktop/login1", manager, "PrepareForSleep", {false});
    ASSERT_TRUE(wait_for([&] { return inhibitor_count() == 2 && held(1) && watch.holds_sleep_lock(); }));
    EXPECT_EQ(events().back(), SessionEvent::kResume);

    announce("/org/freedesktop/login1", manager, "PrepareForShutdown", {true});
    ASSERT_TRUE(wait_for([&] { return events().size() == 5; }));
    EXPECT_EQ(events().back(), SessionEvent::kShutdown);

    watch.stop();
    EXPECT_TRUE(watch.ended());
    EXPECT_TRUE(wait_for([] { return !held(1); }));
}

TEST_F(SessionWatch, NoBusIsLoggedAndTheProgramGoesOn)
{
    ps::SessionWatch watch;
    ps::SessionWatchOptions options;
    options.bus_address = "unix:path=" + dir_ + "/nobody-listens";
    ASSERT_TRUE(watch.start([this](SessionEvent e) { record(e); }, options));
    EXPECT_TRUE(wait_for([&] { return watch.ended(); }));
    EXPECT_FALSE(watch.holds_sleep_lock());
    watch.stop();
}

}  // namespace

#include "session_watch_test.moc"
