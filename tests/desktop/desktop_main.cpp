// The desktop tests' entry: the desktop backend on a real display (Xvfb) beside stand-ins of the
// notification-area watcher and the notification server on a private session bus.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDialog>
#include <QElapsedTimer>
#include <QThread>
#include <QVariantMap>

#include <cstdlib>
#include <mutex>

#include "desktop/desktop_support.h"
#include "platform/ui/desktop.h"
#include "resources/desktop_images.h"

namespace desktop_test {

namespace {

std::mutex g_lock;
std::vector<std::string> g_items;
std::vector<Note> g_notes;

// Slot and property names are the D-Bus interface as clients see it, so renaming one breaks the
// calls to it.
class Watcher final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ host_registered)
    Q_PROPERTY(int ProtocolVersion READ protocol_version)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

public:
    // Claims that a tray is present, so that an item does not conclude that nobody will show it.
    bool host_registered() const { return true; }
    int protocol_version() const { return 0; }
    QStringList items() const
    {
        std::lock_guard guard(g_lock);
        QStringList out;
        for (const std::string& s : g_items)
            out << QString::fromStdString(s);
        return out;
    }

public slots:
    // Qt fills in the trailing QDBusMessage itself; it is not part of the D-Bus signature. For
    // example, "/StatusNotifierItem" sent by ":1.7" is recorded as ":1.7".
    void RegisterStatusNotifierItem(const QString& service, const QDBusMessage& message)
    {
        // An item may give its path instead of its name; then its sender is the name.
        const QString name = service.startsWith(QLatin1Char('/')) ? message.service() : service;
        std::lock_guard guard(g_lock);
        g_items.push_back(name.toStdString());
    }
    void RegisterStatusNotifierHost(const QString&) {}
};

class Notifications final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

public slots:
    // The parameter types form the D-Bus signature, so the unused ones have to stay. The id of a
    // note to replace is among those ignored: a replacement is recorded as one more note.
    uint Notify(const QString& app, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap& hints, int)
    {
        Note note{app.toStdString(), summary.toStdString(), body.toStdString(), {}, 0, {}};
        // A missing hint gives an empty string.
        note.desktop_entry = hints.value(QStringLiteral("desktop-entry")).toString().toStdString();
        if (hints.contains(QStringLiteral("image-data"))) {
            // (iiibiiay): width, height, stride, alpha, bits, channels, bytes.
            const QDBusArgument arg = hints.value(QStringLiteral("image-data")).value<QDBusArgument>();
            int w = 0, h = 0, stride = 0, bits = 0, channels = 0;
            bool alpha = false;
            // The argument is read in sequence, so the fields must be extracted in exactly the
            // order of the signature.
            arg.beginStructure();
            arg >> w >> h >> stride >> alpha >> bits >> channels >> note.image;
            arg.endStructure();
            note.image_width = w;
        }
        std::lock_guard guard(g_lock);
        g_notes.push_back(note);
        // The count after the insertion serves as the id: 1 for the first note, 2 for the second,
        // and so never the 0 that stands for no notification.
        return static_cast<uint>(g_notes.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body"), QStringLiteral("icon-static")}; }
    // In the reply the return value comes first, followed by the reference parameters in order.
    QString GetServerInformation(QString& vendor, QString& version, QString& protocol)
    {
        vendor = QStringLiteral("test");
        version = QStringLiteral("1");
        protocol = QStringLiteral("1.2");
        return QStringLiteral("test-notifications");
    }
    void CloseNotification(uint) {}
};

QThread* g_thread = nullptr;
QObject* g_context = nullptr;  // lives on the stand-ins' thread

}  // namespace

void start_stand_ins()
{
    g_thread = new QThread;
    g_context = new QObject;
    g_context->moveToThread(g_thread);
    g_thread->start();
    bool ready = false;
    QMetaObject::invokeMethod(
        g_context,
        [&ready] {
            QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("stand-ins"));
            auto* watcher = new Watcher;
            auto* notifications = new Notifications;
            bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), watcher,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties);
            bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), notifications,
                               QDBusConnection::ExportAllSlots);
            // The names are claimed after the objects are registered, so a client that sees a name
            // finds its object in place.
            ready = bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")) &&
                    bus.registerService(QStringLiteral("org.freedesktop.Notifications"));
        },
        Qt::BlockingQueuedConnection);
    if (!ready)
        std::fprintf(stderr, "desktop tests: the stand-in services could not be registered\n");
}

void stop_stand_ins()
{
    // The context belongs to the other thread, so its deletion is left to that thread. The QThread
    // itself may be deleted only once wait() has seen it finish.
    g_context->deleteLater();
    g_thread->quit();
    g_thread->wait();
    delete g_thread;
}

// Returns a copy, so the caller can go through it while further items register.
std::vector<std::string> registered_items()
{
    std::lock_guard guard(g_lock);
    return g_items;
}

std::vector<Note> notes()
{
    std::lock_guard guard(g_lock);
    return g_notes;
}

QWidget* shown(const char* object_name)
{
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == QLatin1String(object_name))
            return w;
    return nullptr;
}

// Polls the current step every 20 ms and moves on when it returns true. Because a timer drives it,
// the steps also run while a modal dialog's event loop holds up the test.
Driver::Driver(std::vector<std::function<bool()>> steps) : steps_(std::move(steps))
{
    step_started_.start();
    QObject::connect(&timer_, &QTimer::timeout, [this] {
        if (next_ >= steps_.size())
            return;
        // Leaves a pause after a completed step; the first step has none before it.
        if (next_ > 0 && step_started_.elapsed() < kPauseMs)
            return;
        if (steps_[next_]()) {
            ++next_;
            step_started_.restart();
            return;
        }
        // The clock restarts when a step succeeds, so this bound includes the pause before the
        // current step.
        if (step_started_.elapsed() < kStepBoundMs)
            return;
        // The step never came: the user gives up and closes what is open, so the test ends.
        ADD_FAILURE() << "step " << next_ << " did not come about";
        // Marks all steps as done, so later ticks return at once and the failure is reported a
        // single time.
        next_ = steps_.size();
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* d = qobject_cast<QDialog*>(w); d != nullptr && d->isVisible())
                d->reject();
    });
    timer_.start(20);
}

Driver::~Driver() { timer_.stop(); }

bool wait_for(const std::function<bool()>& done, int bound_ms)
{
    QElapsedTimer t;
    t.start();
    // The condition is tested before the time, so one that already holds succeeds even with a
    // bound of 0.
    while (!done()) {
        if (t.elapsed() > bound_ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // processEvents returns early when nothing is pending, and without the sleep the loop
        // would spin.
        QThread::msleep(5);
    }
    return true;
}

}  // namespace desktop_test

int main(int argc, char** argv)
{
    // Takes the test framework's own options out of argv before the desktop is given the rest.
    testing::InitGoogleTest(&argc, argv);
    const bool x11 = std::getenv("DISPLAY") != nullptr;
    if ((!x11 && std::getenv("WAYLAND_DISPLAY") == nullptr) || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::fprintf(stderr, "desktop tests: run under xvfb-run (or scripts/with-weston) and dbus-run-session\n");
        return 1;
    }
    setenv("KALVEX_UI", "desktop", 1);
    if (!platform::ui::desktop_wanted()) {
        std::fprintf(stderr, "desktop tests: the desktop is not wanted here\n");
        return 1;
    }
    platform::ui::start_desktop(argc, argv, resources::kDesktopImages);
    // A Wayland-only session runs on the toolkit's Wayland platform, any other on X11.
    const QString platform = QGuiApplication::platformName();
    // DISPLAY takes precedence: with both variables set, xcb is expected. Any other platform ends
    // the run, so the tests cannot pass on a backend they were not meant for.
    if (platform != (x11 ? QStringLiteral("xcb") : QStringLiteral("wayland"))) {
        std::fprintf(stderr, "desktop tests: the desktop runs on %s\n", platform.toUtf8().constData());
        return 1;
    }
    desktop_test::start_stand_ins();
    const int rc = RUN_ALL_TESTS();
    desktop_test::stop_stand_ins();
    platform::ui::stop_desktop();
    return rc;
}

#include "desktop_main.moc"
