#include "platform/ui/desktop.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QFile>
#include <QLibraryInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/log/log.h"
#include "platform/sync/wait.h"
#include "platform/ui/backend.h"
#include "platform/ui/desktop_dialog_qt.h"
#include "platform/ui/dialog.h"
#include "platform/ui/menu.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"
#include "platform/ui/window_table.h"

// The desktop's pictures are compiled into the library; they must be named once to be kept.
static void load_desktop_pictures() { Q_INIT_RESOURCE(desktop); }

namespace platform::ui {

namespace {

// While a box or a menu runs its own loop on the main thread, the window's timers are looked at
// this often (posted messages wake it at once).
constexpr int kModalTimerCheckMs = 50;
// The program's name on the desktop (notifications name their sender with it).
constexpr char kDesktopName[] = "Kalvex Virtual USB";

struct PendingBox {
    std::mutex lock;
    std::condition_variable done_cv;
    bool done = false;
    MbAnswer answer = MbAnswer::ok;
};

// Everything the desktop holds. The toolkit objects belong to the main thread; the lock guards
// the start and end of g_running, the pending boxes and the hand-over of work to the main thread.
struct DesktopState {
    std::mutex lock;
    std::set<std::shared_ptr<PendingBox>> boxes;

    std::unique_ptr<QApplication> app;
    std::optional<BackendInstaller> installed;
    std::span<const DesktopImage> images;
    int queue_fd = -1;
    std::unique_ptr<QSocketNotifier> queue_notifier;
    std::unique_ptr<QTimer> modal_timer;
    // The main thread's own loops, innermost last: a wait for its queue, or null for a box or menu.
    std::vector<QEventLoop*> loops;
    int modal_depth = 0;

    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QMenu> tray_menu;
    TrayRecord tray_record;  // as the shell last got it
    bool filling_menu = false;
    Menu menu_model;
    Window menu_owner;
    Rect desktop_rect{0, 0, 1920, 1080};  // under the lock
};

DesktopState g;
std::atomic<bool> g_running{false};
std::atomic<std::thread::id> g_main_thread{};  // the thread that started the desktop

bool on_main_thread() { return g_running.load() && std::this_thread::get_id() == g_main_thread.load(); }

QIcon picture(uint32_t resource)
{
    for (const DesktopImage& image : g.images)
        if (image.resource == resource)
            return QIcon(QStringLiteral(":/kalvex/") + QString::fromUtf8(image.file));
    return QIcon();
}

// Runs fn on the main thread, after what was handed over before. False once the desktop stopped.
template <class Fn>
bool on_main(Fn&& fn)
{
    std::lock_guard guard(g.lock);
    if (!g_running.load())
        return false;
    QMetaObject::invokeMethod(g.app.get(), std::forward<Fn>(fn), Qt::QueuedConnection);
    return true;
}

// A box or menu runs its own loop: the window's messages keep being served meanwhile.
class ModalScope {
public:
    ModalScope()
    {
        g.loops.push_back(nullptr);
        if (g.modal_depth++ == 0 && g.modal_timer)
            g.modal_timer->start(kModalTimerCheckMs);
    }
    ~ModalScope()
    {
        g.loops.pop_back();
        if (--g.modal_depth == 0 && g.modal_timer)
            g.modal_timer->stop();
    }
    ModalScope(const ModalScope&) = delete;
    ModalScope& operator=(const ModalScope&) = delete;
};

// The main queue changed: a waiting get_message() takes it; anywhere else (a box or a menu, also
// one opened while get_message() waits further down) the messages are served here, as a modal loop
// serves them.
void queue_changed()
{
    if (!g.loops.empty() && g.loops.back() != nullptr) {
        g.loops.back()->quit();
        return;
    }
    detail::this_thread_queue()->wake.drain();  // the main thread's queue
    pump_messages();
}

QMessageBox::Icon box_icon(MbIcon icon)
{
    switch (icon) {
    case MbIcon::none:
        return QMessageBox::NoIcon;
    case MbIcon::information:
        return QMessageBox::Information;
    case MbIcon::warning:
        return QMessageBox::Warning;
    case MbIcon::error:
        return QMessageBox::Critical;
    case MbIcon::question:
        return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

// The buttons a box can have, in the order they are added; the first a box has is its default.
struct Choice {
    MbAnswer answer;
    QMessageBox::StandardButton button;
};
constexpr Choice kChoices[] = {
    {MbAnswer::ok, QMessageBox::Ok},         {MbAnswer::yes, QMessageBox::Yes},
    {MbAnswer::retry, QMessageBox::Retry},   {MbAnswer::no, QMessageBox::No},
    {MbAnswer::cancel, QMessageBox::Cancel},
};

MbAnswer show_box(const MessageBoxSpec& wanted)
{
    QMessageBox box(box_icon(wanted.icon), QString::fromStdString(wanted.caption), QString::fromStdString(wanted.text));
    box.setObjectName(QStringLiteral("message_box"));
    const MbAnswer dismissed = dismiss_answer(wanted.buttons);
    QPushButton* first = nullptr;
    for (const Choice& c : kChoices) {
        if (!answer_fits(wanted.buttons, c.answer))
            continue;
        QPushButton* b = box.addButton(c.button);
        if (first == nullptr)
            first = b;
        if (c.answer == dismissed)
            box.setEscapeButton(b);
    }
    box.setDefaultButton(first);
    box.setWindowFlag(Qt::WindowStaysOnTopHint, wanted.topmost);
    {
        ModalScope modal;
        box.exec();
    }
    const QAbstractButton* clicked = box.clickedButton();
    for (const Choice& c : kChoices)
        if (clicked != nullptr && answer_fits(wanted.buttons, c.answer) && clicked == box.button(c.button))
            return c.answer;
    return dismissed;
}

void fill_menu(QMenu& out, const std::vector<MenuItem>& items)
{
    for (const MenuItem& item : items) {
        switch (item.kind) {
        case MenuItem::Kind::separator:
            out.addSeparator();
            break;
        case MenuItem::Kind::label: {
            QAction* a = out.addAction(QString::fromStdString(item.text));
            a->setEnabled(!item.grayed);
            break;
        }
        case MenuItem::Kind::command: {
            QAction* a = out.addAction(QString::fromStdString(item.text));
            a->setEnabled(!item.grayed);
            a->setData(static_cast<uint>(item.command));
            break;
        }
        case MenuItem::Kind::submenu: {
            QMenu* sub = out.addMenu(QString::fromStdString(item.text));
            sub->setEnabled(!item.grayed);
            fill_menu(*sub, item.items);
            break;
        }
        }
    }
}

void clear_menu(QMenu& menu)
{
    for (QAction* a : menu.actions())
        if (QMenu* sub = a->menu())
            sub->deleteLater();
    menu.clear();
}

// The tray's menu is about to open: the shell builds it now, as for a right click.
void tray_menu_opening()
{
    const TrayRecord& r = g.tray_record;
    if (!r.window)
        return;
    g.filling_menu = true;
    clear_menu(*g.tray_menu);
    send_message(r.window, r.callback_message, r.id, kMsgContextMenu);
    g.filling_menu = false;
}

void menu_chosen(QAction* action)
{
    bool ok = false;
    const uint command = action->data().toUInt(&ok);
    if (!ok || command == 0 || command > 0xFFFF || !g.menu_model.can_choose(command))
        return;
    post_message(g.menu_owner, kMsgCommand, command_wparam(static_cast<uint16_t>(command), kNotifyClicked), 0);
}

// The other clicks on the icon reach the window as its callback's mouse messages.
void tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    uint32_t mouse = 0;
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        mouse = kMsgLeftButtonDown;
        break;
    case QSystemTrayIcon::DoubleClick:
        mouse = kMsgLeftButtonDoubleClick;
        break;
    case QSystemTrayIcon::MiddleClick:
        mouse = kMsgMiddleButtonDown;
        break;
    case QSystemTrayIcon::Context:
    case QSystemTrayIcon::Unknown:
        return;  // the menu's opening tells the window
    }
    const TrayRecord& r = g.tray_record;
    if (r.window)
        post_message(r.window, r.callback_message, r.id, mouse);
}

void apply_tray(TrayOp op, const TrayRecord& r)
{
    if (op == TrayOp::remove) {
        // Gone for good: an icon added later is a new one, with its menu published again.
        if (g.tray)
            g.tray->hide();
        g.tray.reset();
        if (g.tray_menu)
            g.tray_menu.release()->deleteLater();
        return;
    }
    if (!g.tray) {
        g.tray = std::make_unique<QSystemTrayIcon>();
        g.tray->setObjectName(QStringLiteral("tray"));
        g.tray_menu = std::make_unique<QMenu>();
        g.tray_menu->setObjectName(QStringLiteral("tray_menu"));
        QObject::connect(g.tray_menu.get(), &QMenu::aboutToShow, g.tray_menu.get(), tray_menu_opening);
        QObject::connect(g.tray_menu.get(), &QMenu::triggered, g.tray_menu.get(), menu_chosen);
        QObject::connect(g.tray.get(), &QSystemTrayIcon::activated, g.tray.get(), tray_activated);
        g.tray->setContextMenu(g.tray_menu.get());
    }
    g.tray_record = r;
    g.tray->setIcon(picture(r.icon));
    g.tray->setToolTip(QString::fromStdString(r.tip));
    if (op == TrayOp::add || !g.tray->isVisible())
        g.tray->show();
    if (!r.balloon_text.empty())
        g.tray->showMessage(QString::fromStdString(r.balloon_title), QString::fromStdString(r.balloon_text),
                            picture(r.balloon_icon), static_cast<int>(std::min<uint32_t>(r.balloon_timeout_ms, 60000)));
}

class Desktop final : public Backend {
public:
    MbAnswer message_box(const MessageBoxSpec& box) override
    {
        if (on_main_thread())
            return show_box(box);
        // Shown by the main thread; this thread waits for the answer, as a box of its own would.
        auto pending = std::make_shared<PendingBox>();
        pending->answer = dismiss_answer(box.buttons);
        {
            std::lock_guard guard(g.lock);
            if (!g_running.load())
                return pending->answer;
            g.boxes.insert(pending);
            QMetaObject::invokeMethod(
                g.app.get(),
                [pending, box] {
                    const MbAnswer answer = show_box(box);
                    std::lock_guard guard(pending->lock);
                    pending->answer = answer;
                    pending->done = true;
                    pending->done_cv.notify_all();
                },
                Qt::QueuedConnection);
        }
        MbAnswer answer;
        {
            std::unique_lock wait(pending->lock);
            pending->done_cv.wait(wait, [&] { return pending->done; });
            answer = pending->answer;
        }
        std::lock_guard guard(g.lock);
        g.boxes.erase(pending);
        return answer;
    }

    bool tray(TrayOp op, const TrayRecord& record) override
    {
        // Called under the tray lock, which the main thread may be waiting for: hand over, never wait.
        if (!tray_op_accepted(op, shown_))
            return false;
        if (!record.balloon_text.empty())
            DUVO_LOG(DUVO_DBG_INFO, "Balloon: %s", record.balloon_text.c_str());
        on_main([op, record] { apply_tray(op, record); });
        return true;
    }

    std::optional<uint32_t> track_menu(const Menu& menu, Window owner) override
    {
        g.menu_model = menu;
        g.menu_owner = owner;
        if (g.filling_menu) {
            // The tray's own menu is opening: it shows this model, and a choice arrives later.
            fill_menu(*g.tray_menu, menu.items);
            return std::nullopt;
        }
        QMenu popup;
        popup.setObjectName(QStringLiteral("popup_menu"));
        fill_menu(popup, menu.items);
        QAction* chosen = nullptr;
        {
            ModalScope modal;
            chosen = popup.exec(QCursor::pos());
        }
        if (chosen == nullptr || !chosen->data().isValid())
            return std::nullopt;
        return chosen->data().toUInt();
    }

    void dialog_opened(Window dialog, const DialogTemplate& tmpl) override
    {
        desktop::open_dialog(dialog, tmpl, picture);
    }

    bool dialog_idle(Window dialog) override { return desktop::serve_dialog(dialog); }

    void dialog_closed(Window dialog, intptr_t) override { desktop::close_dialog(dialog); }

    Rect desktop() override
    {
        std::optional<Rect> now;
        if (on_main_thread())
            if (const QScreen* screen = QGuiApplication::primaryScreen()) {
                const QRect r = screen->geometry();
                now = Rect{r.left(), r.top(), r.left() + r.width(), r.top() + r.height()};
            }
        // Other threads get the screen as the main thread last saw it.
        std::lock_guard guard(g.lock);
        if (now)
            g.desktop_rect = *now;
        return g.desktop_rect;
    }

    void focus(Window window) override { desktop::raise_dialog(window); }

    bool wait_queue(int fd, uint32_t timeout_ms) override
    {
        if (!on_main_thread() || fd != g.queue_fd)
            return false;
        QEventLoop loop;
        QTimer due;
        due.setSingleShot(true);
        due.setTimerType(Qt::PreciseTimer);
        if (timeout_ms != kInfinite) {
            QObject::connect(&due, &QTimer::timeout, &loop, &QEventLoop::quit);
            due.start(static_cast<int>(std::min<uint32_t>(timeout_ms, INT32_MAX)));
        }
        g.loops.push_back(&loop);
        loop.exec();
        g.loops.pop_back();
        return true;
    }

private:
    bool shown_ = false;
};

Desktop g_desktop;

// "host:N" is a display somewhere else: the toolkit finds out. A local ":N" must have its socket.
bool x_display_reachable(const char* display)
{
    if (display[0] != ':')
        return true;
    const int number = std::atoi(display + 1);
    const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
    for (bool abstract : {true, false}) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return true;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const size_t offset = abstract ? 1 : 0;
        std::memcpy(addr.sun_path + offset, path.c_str(), path.size());
        const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
        const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) == 0;
        ::close(fd);
        if (ok)
            return true;
    }
    return false;
}

bool variable_set(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && value[0] != '\0';
}

// The session has Wayland and the toolkit's Wayland support is installed.
bool wayland_usable()
{
    if (!variable_set("WAYLAND_DISPLAY"))
        return false;
    const QString dir = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/");
    return QFile::exists(dir + QStringLiteral("libqwayland-generic.so"));
}

}  // namespace

bool desktop_wanted()
{
    const char* ui = std::getenv(kUiVariable);
    if (ui != nullptr && std::strcmp(ui, "headless") == 0)
        return false;
    if (wayland_usable())
        return true;
    const char* x = std::getenv("DISPLAY");
    if (!variable_set("DISPLAY")) {
        if (variable_set("WAYLAND_DISPLAY"))
            DUVO_LOG(DUVO_DBG_WRN, "WAYLAND_DISPLAY is set but the toolkit's Wayland support is not installed "
                                   "and DISPLAY is not set: running without the desktop");
        return false;
    }
    if (!x_display_reachable(x)) {
        DUVO_LOG(DUVO_DBG_WRN, "DISPLAY=%.32s cannot be reached: running without the desktop", x);
        std::fprintf(stderr, "lumbrik: DISPLAY=%.32s cannot be reached: running without the desktop\n", x);
        return false;
    }
    return true;
}

void start_desktop(int& argc, char** argv, std::span<const DesktopImage> images)
{
    if (g.app)
        return;
    // Wayland when the session and the toolkit have it, X11 otherwise (XWayland included).
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        const bool use_wayland = wayland_usable();
        const bool use_x = variable_set("DISPLAY");
        setenv("QT_QPA_PLATFORM", use_wayland ? (use_x ? "wayland;xcb" : "wayland") : "xcb", 1);
    }
    load_desktop_pictures();
    g.app = std::make_unique<QApplication>(argc, argv);
    g.app->setQuitOnLastWindowClosed(false);
    QGuiApplication::setApplicationDisplayName(QString::fromUtf8(kDesktopName));
    g.images = images;
    g.queue_fd = detail::this_thread_queue()->wake.fd();
    if (g.queue_fd >= 0) {
        g.queue_notifier = std::make_unique<QSocketNotifier>(g.queue_fd, QSocketNotifier::Read);
        QObject::connect(g.queue_notifier.get(), &QSocketNotifier::activated, g.app.get(), queue_changed);
    }
    g.modal_timer = std::make_unique<QTimer>();
    QObject::connect(g.modal_timer.get(), &QTimer::timeout, g.app.get(), [] { pump_messages(); });
    // The end of the desktop session reaches the window that owns the icon.
    QObject::connect(g.app.get(), &QGuiApplication::commitDataRequest, g.app.get(), [](QSessionManager&) {
        const Window w = tray_record().window;
        if (w && post_end_of_session(w))
            DUVO_LOG(DUVO_DBG_WRN, "The desktop session ends");
    });
    g_main_thread = std::this_thread::get_id();
    g.installed.emplace(g_desktop);
    {
        std::lock_guard guard(g.lock);
        g_running = true;
    }
    desktop_rect();  // other threads see the screen from now on
    DUVO_LOG(DUVO_DBG_WRN, "Desktop: %s", QGuiApplication::platformName().toUtf8().constData());
}

void stop_desktop()
{
    if (!g.app)
        return;
    {
        std::lock_guard guard(g.lock);
        g_running = false;
        // Workers still waiting for a box get the box's dismissal.
        for (const auto& box : g.boxes) {
            std::lock_guard done(box->lock);
            box->done = true;
            box->done_cv.notify_all();
        }
    }
    g.installed.reset();
    desktop::close_all_dialogs();
    g.tray.reset();
    g.tray_menu.reset();
    g.modal_timer.reset();
    g.queue_notifier.reset();
    QCoreApplication::processEvents();
    g.app.reset();
}

bool desktop_running() { return g_running.load(); }

}  // namespace platform::ui
