/*
 * Sends balloons to the session bus's notification service without waiting for the reply.
 * notifications_start() has to succeed first: it registers the picture type, creates the object
 * that owns pending replies and begins to follow the service. Each notify() passes the id from the
 * last successful reply, so the new notification replaces the old one. All of this shares the
 * state in n, which notifications_stop() clears.
 */
#include "platform/ui/notifications_qt.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QImage>

#include <memory>

#include "platform/log/log.h"

namespace {

// A picture inside a notification: width, height, row stride, alpha, bits per sample, channels
// and the RGBA bytes ((iiibiiay)).
struct NotifyImage {
    int width = 0;
    int height = 0;
    int stride = 0;
    bool alpha = true;
    int bits = 8;
    int channels = 4;
    // Empty when the icon gave no picture; notify() then leaves the image hint out.
    QByteArray bytes;
};

}  // namespace

// The macro has to stand outside any namespace and ahead of QVariant::fromValue(), which needs the
// type declared.
Q_DECLARE_METATYPE(NotifyImage)

namespace {

// The order and types written here form the D-Bus signature, so a change must be matched in
// operator>> and still agree with what daemons expect.
QDBusArgument& operator<<(QDBusArgument& arg, const NotifyImage& image)
{
    arg.beginStructure();
    arg << image.width << image.height << image.stride << image.alpha << image.bits << image.channels << image.bytes;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, NotifyImage& image)
{
    arg.beginStructure();
    arg >> image.width >> image.height >> image.stride >> image.alpha >> image.bits >> image.channels >> image.bytes;
    arg.endStructure();
    return arg;
}

}  // namespace

namespace platform::ui::desktop {

namespace {

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
// The program's desktop entry (lumbrik.desktop), by which daemons know the sender.
const QString kDesktopEntry = QStringLiteral("lumbrik");
const QString kAppName = QStringLiteral("Kalvex Virtual USB");
constexpr int kImageSize = 48;

struct NotifyState {
    std::unique_ptr<QDBusServiceWatcher> watch;
    std::unique_ptr<QObject> context;  // owns the reply watchers
    bool running = false;
    bool activatable = false;
    uint last_id = 0;
};

NotifyState n;

QDBusConnection bus() { return QDBusConnection::sessionBus(); }

NotifyImage image_of(const QIcon& icon)
{
    NotifyImage out;
    const QImage image =
        icon.pixmap(QSize(kImageSize, kImageSize)).toImage().convertToFormat(QImage::Format_RGBA8888);
    if (image.isNull())
        return out;
    // The size is read back from the image because an icon may yield a pixmap of another size than
    // requested. At 48 by 48 the stride is 192 bytes and the data 9216.
    out.width = image.width();
    out.height = image.height();
    out.stride = static_cast<int>(image.bytesPerLine());
    // This constructor copies the pixels, which is needed because image is gone when the function
    // returns.
    out.bytes = QByteArray(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes());
    return out;
}

}  // namespace

bool notifications_start()
{
    if (n.watch)
        return true;
    QDBusConnection b = bus();
    if (!b.isConnected() || b.interface() == nullptr)
        return false;
    // Without this registration QtDBus cannot marshal the picture inside the hints.
    qDBusRegisterMetaType<NotifyImage>();
    n.context = std::make_unique<QObject>();
    n.watch = std::make_unique<QDBusServiceWatcher>(
        kService, b, QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(n.watch.get(), &QDBusServiceWatcher::serviceRegistered, n.context.get(),
                     [](const QString&) { n.running = true; });
    QObject::connect(n.watch.get(), &QDBusServiceWatcher::serviceUnregistered, n.context.get(), [](const QString&) {
        n.running = false;
        // An id means something only to the daemon that issued it, so the next notification starts
        // afresh with 0.
        n.last_id = 0;
    });
    // The watcher reports changes only, so a daemon that is already running has to be asked for
    // here.
    n.running = b.interface()->isServiceRegistered(kService).value();
    n.activatable = b.interface()->activatableServiceNames().value().contains(kService);
    return true;
}

void notifications_stop()
{
    n.watch.reset();
    // Deletes the watchers of unanswered calls too, so a late reply cannot set last_id after the
    // reset below.
    n.context.reset();
    n.running = false;
    n.activatable = false;
    n.last_id = 0;
}

bool notification_daemon_present() { return n.watch && (n.running || n.activatable); }

void notify(const QString& title, const QString& text, const QIcon& icon, int timeout_ms)
{
    if (!n.watch)
        return;
    QVariantMap hints;
    hints.insert(QStringLiteral("desktop-entry"), kDesktopEntry);
    const NotifyImage image = image_of(icon);
    if (!image.bytes.isEmpty())
        hints.insert(QStringLiteral("image-data"), QVariant::fromValue(image));
    QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kService, QStringLiteral("Notify"));
    // An id of 0 opens a new notification. The empty string stands for the icon name and the empty
    // list for the actions.
    m << kAppName << n.last_id << QString() << title << text << QStringList() << hints << timeout_ms;
    auto* watcher = new QDBusPendingCallWatcher(bus().asyncCall(m), n.context.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, n.context.get(), [](QDBusPendingCallWatcher* w) {
        const QDBusPendingReply<uint> reply = *w;
        if (reply.isError())
            DUVO_ERR("Notification: the daemon refused it: %s", reply.error().message().toUtf8().constData());
        else
            n.last_id = reply.value();
        // The watcher is still emitting its signal here, so it is deleted later from the event
        // loop and not at once.
        w->deleteLater();
    });
}

}  // namespace platform::ui::desktop
