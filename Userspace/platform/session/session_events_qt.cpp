// The login manager's notices through the toolkit's D-Bus library and its seat records through sd-login, on the
// watch's own thread.
#include <systemd/sd-login.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QEventLoop>
#include <QSocketNotifier>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/log/log.h"
#include "platform/session/session_events.h"

namespace platform::session {

namespace {

const QString kService = QStringLiteral("org.freedesktop.login1");
const QString kManagerPath = QStringLiteral("/org/freedesktop/login1");
const QString kManager = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSession = QStringLiteral("org.freedesktop.login1.Session");
constexpr char kDefaultSystemBus[] = "unix:path=/run/dbus/system_bus_socket";
constexpr int kCallTimeoutMs = 5000;
// The watch thread may be inside a bus call when asked to stop: the stop bound outlasts the
// longest call, so a stalled login manager never leaves the thread using the bus after stop()
// returns. The calls keep their time-out: a busy login manager may take seconds to answer.
constexpr uint32_t kStopBoundMs = static_cast<uint32_t>(kCallTimeoutMs) + 1000;

// The bus library delivers signals through the toolkit's event machinery, which wants its
// application object; a program without a desktop gets a bare one.
void ensure_application()
{
    static int argc = 1;
    static char name[] = "lumbrik";
    static char* argv[] = {name, nullptr};
    static std::unique_ptr<QCoreApplication> app;
    if (QCoreApplication::instance() == nullptr)
        app = std::make_unique<QCoreApplication>(argc, argv);
}

std::atomic<int> g_connection_number{0};

}  // namespace

struct SessionWatchCore {
    std::mutex lock;
    QEventLoop* loop = nullptr;  // while the thread runs it
    bool stopping = false;
    std::atomic<bool> holds_lock{false};

    void quit()
    {
        std::lock_guard guard(lock);
        stopping = true;
        if (loop != nullptr)
            QMetaObject::invokeMethod(loop, "quit", Qt::QueuedConnection);
    }
};

namespace {

class Watcher final : public QObject {
    Q_OBJECT
public:
    Watcher(QDBusConnection bus, SessionEventSink sink, SessionWatchCore& core, uint32_t pause_ms)
        : bus_(std::move(bus)), sink_(std::move(sink)), core_(core)
    {
        pause_.setSingleShot(true);
        pause_.setInterval(static_cast<int>(pause_ms));
        connect(&pause_, &QTimer::timeout, this, [this] {
            DUVO_LOG(DUVO_DBG_WRN, "Pause before sleep over: the system may sleep");
            release_lock();
        });
    }

    void watch(const QString& session_path)
    {
        bus_.connect(kService, kManagerPath, kManager, QStringLiteral("PrepareForSleep"), this,
                     SLOT(prepare_for_sleep(bool)));
        bus_.connect(kService, kManagerPath, kManager, QStringLiteral("PrepareForShutdown"), this,
                     SLOT(prepare_for_shutdown(bool)));
        QString path = session_path;
        if (path.isEmpty())
            path = ask_session_path();
        if (!path.isEmpty()) {
            bus_.connect(kService, path, kSession, QStringLiteral("Lock"), this, SLOT(locked()));
            bus_.connect(kService, path, kSession, QStringLiteral("Unlock"), this, SLOT(unlocked()));
        } else {
            DUVO_LOG(DUVO_DBG_WRN, "This login session is not known to the login manager: no lock notices");
        }
        // A login manager that starts (again) after us gets our lock again.
        auto* again = new QDBusServiceWatcher(kService, bus_, QDBusServiceWatcher::WatchForRegistration, this);
        connect(again, &QDBusServiceWatcher::serviceRegistered, this, [this] {
            if (!pause_.isActive())
                take_lock();
        });
        take_lock();
        watch_seats();
    }

    void release_lock()
    {
        lock_.reset();
        core_.holds_lock = false;
    }

private slots:
    void prepare_for_sleep(bool start)
    {
        if (start) {
            sink_(SessionEvent::kSuspend);
            pause_.start();
            return;
        }
        pause_.stop();
        release_lock();
        sink_(SessionEvent::kResume);
        take_lock();
    }

    void prepare_for_shutdown(bool start)
    {
        if (start)
            sink_(SessionEvent::kShutdown);
    }

    void locked() { sink_(SessionEvent::kLock); }
    void unlocked() { sink_(SessionEvent::kUnlock); }

private:
    // The login manager announces a new active session on the bus before it writes the seat's record,
    // which is what the library reads: the records are watched instead, so that a change is told once
    // the record says it. Any write of a record is told; the receiver looks whether anything changed.
    void watch_seats()
    {
        sd_login_monitor* monitor = nullptr;
        if (const int r = ::sd_login_monitor_new("seat", &monitor); r < 0) {
            DUVO_LOG(DUVO_DBG_WRN, "The seats' records cannot be watched (error %d): no notice of another active "
                                   "session",
                     -r);
            return;
        }
        seat_monitor_.reset(monitor);
        seat_notifier_ = std::make_unique<QSocketNotifier>(::sd_login_monitor_get_fd(monitor), QSocketNotifier::Read);
        connect(seat_notifier_.get(), &QSocketNotifier::activated, this, [this] {
            ::sd_login_monitor_flush(seat_monitor_.get());
            sink_(SessionEvent::kSeatChange);
        });
    }

    struct MonitorUnref {
        void operator()(sd_login_monitor* m) const { ::sd_login_monitor_unref(m); }
    };

    QString ask_session_path()
    {
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager,
                                                           QStringLiteral("GetSessionByPID"));
        call << static_cast<uint>(::getpid());
        const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return {};
        return reply.arguments().front().value<QDBusObjectPath>().path();
    }

    void take_lock()
    {
        if (lock_)
            return;
        QDBusMessage call = QDBusMessage::createMethodCall(kService, kManagerPath, kManager, QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep") << QStringLiteral("Kalvex Virtual USB")
             << QStringLiteral("Ends the phone session before the system sleeps") << QStringLiteral("delay");
        const QDBusMessage reply = bus_.call(call, QDBus::Block, kCallTimeoutMs);
        const QDBusUnixFileDescriptor fd = reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
                                               ? reply.arguments().front().value<QDBusUnixFileDescriptor>()
                                               : QDBusUnixFileDescriptor();
        if (!fd.isValid()) {
            if (!lock_refused_logged_)
                DUVO_LOG(DUVO_DBG_WRN, "The login manager gave no sleep lock (%s): the system may sleep before the "
                                       "session ends",
                         reply.errorName().toUtf8().constData());
            lock_refused_logged_ = true;
            return;
        }
        lock_ = fd;
        core_.holds_lock = true;
    }

    QDBusConnection bus_;
    SessionEventSink sink_;
    SessionWatchCore& core_;
    QTimer pause_;
    std::optional<QDBusUnixFileDescriptor> lock_;
    bool lock_refused_logged_ = false;
    // The notifier goes before the monitor whose descriptor it watches.
    std::unique_ptr<sd_login_monitor, MonitorUnref> seat_monitor_;
    std::unique_ptr<QSocketNotifier> seat_notifier_;
};

void run_watch(const std::shared_ptr<SessionWatchCore>& core, const SessionEventSink& sink,
               const SessionWatchOptions& options)
{
    QString address = QString::fromStdString(options.bus_address);
    if (address.isEmpty()) {
        const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        address = QString::fromUtf8(env != nullptr && env[0] != '\0' ? env : kDefaultSystemBus);
    }
    const QString name = QStringLiteral("kalvex-session-watch-%1").arg(++g_connection_number);
    {
        QDBusConnection bus = QDBusConnection::connectToBus(address, name);
        if (!bus.isConnected()) {
            DUVO_LOG(DUVO_DBG_WRN, "Power and session notifications are not available (no system bus: %s): going on "
                                   "without them",
                     bus.lastError().message().toUtf8().constData());
        } else {
            QEventLoop loop;
            Watcher watcher(bus, sink, *core, options.sleep_pause_ms);
            watcher.watch(QString::fromStdString(options.own_session_path));
            bool run = false;
            {
                std::lock_guard guard(core->lock);
                run = !core->stopping;
                if (run)
                    core->loop = &loop;
            }
            if (run)
                loop.exec();
            {
                std::lock_guard guard(core->lock);
                core->loop = nullptr;
            }
            watcher.release_lock();
        }
    }
    QDBusConnection::disconnectFromBus(name);
}

}  // namespace

SessionWatch::SessionWatch() = default;

SessionWatch::~SessionWatch() { stop(); }

bool SessionWatch::start(SessionEventSink sink, SessionWatchOptions options)
{
    stop();
    ensure_application();
    if (options.own_session_path.empty())
        options.own_session_path = session_object_path(own_session_id());
    auto core = std::make_shared<SessionWatchCore>();
    core_ = core;
    thread_ = start_thread(
        [core, sink = std::move(sink), options = std::move(options)] { run_watch(core, sink, options); },
        "session-events");
    return static_cast<bool>(thread_);
}

void SessionWatch::stop()
{
    if (core_)
        core_->quit();
    if (thread_)
        stop_and_reap(thread_, kStopBoundMs);
    core_.reset();
}

bool SessionWatch::ended() const { return !thread_ || thread_.ended(); }

bool SessionWatch::holds_sleep_lock() const { return core_ && core_->holds_lock.load(); }

}  // namespace platform::session

#include "session_events_qt.moc"
