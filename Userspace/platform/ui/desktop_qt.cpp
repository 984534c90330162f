#include "platform/ui/desktop.h"

#include <algorithm>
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
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSessionManager>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <xcb/xcb.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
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
#include "platform/ui/notifications_qt.h"
#include "platform/ui/status_notifier_qt.h"
#include "platform/ui/tray.h"
#include "platform/ui/window_table.h"

// The desktop's pictures are compiled into the library; they must be named once to be kept.
static void load_desktop_pictures() { Q_INIT_RESOURCE(desktop); }

namespace platform::ui {

namespace {

// While a box or a menu runs its own loop on the main thread, the window's timers are looked at
// this often (posted messages wake it at once).
constexpr int kModalTimerCheckMs = 50;
// How often the tray's menu is brought in line with the state, and an XEmbed tray that started
// since is looked for.
constexpr int kTrayCheckMs = 500;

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

    // The icon on an XEmbed tray (made only where no StatusNotifierItem host is, so the toolkit
    // never picks its own bus item for it), and the one menu both kinds of icon show.
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QMenu> tray_menu;
    std::unique_ptr<QTimer> tray_timer;
    std::unique_ptr<QObject> tray_press_filter;
    bool status_notifier = false;  // the bus item is exported
    bool icon_wanted = false;      // added and not removed
    bool told_no_tray = false;
    xcb_window_t xembed_owner = 0;
    TrayRecord tray_record;  // as the shell last got it
    bool filling_menu = false;
    Menu menu_model;
    Window menu_owner;
    Rect desktop_rect{0, 0, 1920, 1080};  // under the lock
    std::atomic<void (*)()> display_lost{nullptr};
};

DesktopState g;
std::atomic<bool> g_running{false};
std::atomic<bool> g_toolkit_up{false};  // from the start of the desktop to the end of its stop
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

// Whether an action shows this item (the same item in a new state: its text or grey may differ).
bool same_item(const QAction* a, const MenuItem& item)
{
    switch (item.kind) {
    case MenuItem::Kind::separator:
        return a->isSeparator();
    case MenuItem::Kind::submenu:
        return a->menu() != nullptr && a->text() == QString::fromStdString(item.text);
    case MenuItem::Kind::command:
        return !a->isSeparator() && a->menu() == nullptr && a->data().isValid() && a->data().toUInt() == item.command;
    case MenuItem::Kind::label:
        return !a->isSeparator() && a->menu() == nullptr && !a->data().isValid();
    }
    return false;
}

QAction* make_item(QMenu& out, QAction* before, const MenuItem& item)
{
    if (item.kind == MenuItem::Kind::submenu) {
        auto* sub = new QMenu(QString::fromStdString(item.text), &out);
        out.insertMenu(before, sub);
        return sub->menuAction();
    }
    auto* a = new QAction(&out);
    if (item.kind == MenuItem::Kind::separator)
        a->setSeparator(true);
    if (item.kind == MenuItem::Kind::command)
        a->setData(static_cast<uint>(item.command));
    out.insertAction(before, a);
    return a;
}

void drop_item(QMenu& out, QAction* a)
{
    out.removeAction(a);
    if (QMenu* sub = a->menu())
        sub->deleteLater();
    else if (a->parent() == &out)
        a->deleteLater();
}

// Brings the menu in line with items, changing only what differs: items that stay keep their
// actions (and so the ids a panel knows them by). True when anything changed; layout tells
// whether items came or went.
bool sync_menu(QMenu& out, const std::vector<MenuItem>& items, bool& layout)
{
    bool changed = false;
    const QList<QAction*> had = out.actions();
    qsizetype next = 0;
    for (const MenuItem& item : items) {
        qsizetype found = next;
        while (found < had.size() && !same_item(had[found], item))
            ++found;
        QAction* a = nullptr;
        if (found < had.size()) {
            for (qsizetype i = next; i < found; ++i)
                drop_item(out, had[i]);
            if (found != next)
                changed = layout = true;
            a = had[found];
            next = found + 1;
        } else {
            a = make_item(out, next < had.size() ? had[next] : nullptr, item);
            changed = layout = true;
        }
        if (item.kind == MenuItem::Kind::separator)
            continue;
        const QString text = QString::fromStdString(item.text);
        if (a->text() != text) {
            a->setText(text);
            changed = true;
        }
        if (a->isEnabled() == item.grayed) {
            a->setEnabled(!item.grayed);
            changed = true;
        }
        if (QMenu* sub = a->menu()) {
            if (sub->title() != text)
                sub->setTitle(text);
            changed = sync_menu(*sub, item.items, layout) || changed;
        }
    }
    for (qsizetype i = next; i < had.size(); ++i) {
        drop_item(out, had[i]);
        changed = layout = true;
    }
    return changed;
}

// The tray's menu now shows model; panels that read it are told what changed.
void publish_menu(const Menu& model, Window owner)
{
    g.menu_model = model;
    g.menu_owner = owner;
    if (!g.tray_menu)
        return;
    bool layout = false;
    if (sync_menu(*g.tray_menu, model.items, layout))
        desktop::sni_menu_changed(layout);
}

void refresh_tray_menu()
{
    Window owner;
    Menu model;
    if (g.icon_wanted && tray_menu_now(owner, model))
        publish_menu(model, owner);
}

// The tray's menu is about to open: the window hears of it as of a right click, and the menu it
// builds is brought in line (unchanged items stay as they are, so an open menu is not disturbed).
void tray_menu_opening()
{
    const TrayRecord& r = g.tray_record;
    if (!r.window || g.filling_menu)
        return;
    g.filling_menu = true;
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

void post_mouse(uint32_t mouse)
{
    const TrayRecord& r = g.tray_record;
    if (r.window)
        post_message(r.window, r.callback_message, r.id, mouse);
}

// The other clicks on the icon reach the window as its callback's mouse messages.
void tray_activated(QSystemTrayIcon::ActivationReason reason)
{
    switch (reason) {
    case QSystemTrayIcon::Trigger:
        post_mouse(kMsgLeftButtonDown);
        break;
    case QSystemTrayIcon::DoubleClick:
        post_mouse(kMsgLeftButtonDoubleClick);
        break;
    case QSystemTrayIcon::MiddleClick:
        post_mouse(kMsgMiddleButtonDown);
        break;
    case QSystemTrayIcon::Context:
    case QSystemTrayIcon::Unknown:
        break;  // the menu's opening tells the window
    }
}

// The owner of the display's XEmbed tray selection; 0 when no XEmbed tray runs (or no X11).
xcb_window_t xembed_tray_owner()
{
    if (QGuiApplication::platformName() != QStringLiteral("xcb"))
        return 0;
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* c = x11 != nullptr ? x11->connection() : nullptr;
    if (c == nullptr)
        return 0;
    static xcb_atom_t selection = XCB_ATOM_NONE;
    if (selection == XCB_ATOM_NONE) {
        // The selection of the default screen (":0.1" names screen 1).
        int screen = 0;
        if (const char* d = std::getenv("DISPLAY"))
            if (const char* dot = std::strrchr(d, '.'); dot != nullptr && std::strchr(dot, ':') == nullptr)
                screen = std::atoi(dot + 1);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
        xcb_intern_atom_reply_t* atom =
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
        if (atom == nullptr)
            return 0;
        selection = atom->atom;
        std::free(atom);
    }
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const xcb_window_t window = owner != nullptr ? owner->owner : 0;
    std::free(owner);
    return window;
}

// Whether the session is GNOME Shell's (XDG_CURRENT_DESKTOP names the desktops, colon-separated).
bool gnome_shell()
{
    const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
    if (desktops == nullptr)
        return false;
    for (const QString& name : QString::fromUtf8(desktops).split(QLatin1Char(':')))
        if (name.compare(QLatin1String("GNOME"), Qt::CaseInsensitive) == 0)
            return true;
    return false;
}

// Puts the icon where the desktop shows icons: the panel's StatusNotifierItem host when there is
// one, else the XEmbed tray; with neither, says so once and waits for one.
void place_icon()
{
    if (!g.icon_wanted)
        return;
    const TrayRecord& r = g.tray_record;
    const QIcon icon = picture(r.icon);
    const QString tip = QString::fromStdString(r.tip);
    if (g.status_notifier)
        desktop::sni_show(icon, tip);
    if (g.status_notifier && desktop::sni_watcher_present()) {
        if (g.tray && g.tray->isVisible())
            g.tray->hide();
        return;
    }
    g.xembed_owner = xembed_tray_owner();
    if (g.xembed_owner == 0 && !g.told_no_tray) {
        g.told_no_tray = true;
        DUVO_TELL("no notification area on this desktop: no panel hosts StatusNotifierItems (no "
                  "org.kde.StatusNotifierWatcher on the session bus) and no XEmbed tray runs on the display; "
                  "balloons go to the notification daemon, and the icon appears when a panel starts%s",
                  gnome_shell() ? "; GNOME Shell shows tray icons only with its AppIndicator extension: install "
                                  "the package gnome-shell-extension-appindicator, enable it (gnome-extensions "
                                  "enable ubuntu-appindicators@ubuntu.com) and log in again"
                                : "");
    }
    if (!g.tray) {
        g.tray = std::make_unique<QSystemTrayIcon>();
        g.tray->setObjectName(QStringLiteral("tray"));
        QObject::connect(g.tray.get(), &QSystemTrayIcon::activated, g.tray.get(), tray_activated);
        g.tray->setContextMenu(g.tray_menu.get());
    }
    g.tray->setIcon(icon);
    g.tray->setToolTip(tip);
    if (!g.tray->isVisible())
        g.tray->show();
}

// An XEmbed tray that starts after the icon was shown gets the icon then.
void check_xembed_tray()
{
    if (!g.icon_wanted || (g.status_notifier && desktop::sni_watcher_present()))
        return;
    const xcb_window_t owner = xembed_tray_owner();
    if (owner == g.xembed_owner)
        return;
    const bool appeared = g.xembed_owner == 0 && owner != 0;
    g.xembed_owner = owner;
    if (appeared && g.tray) {
        DUVO_LOG(DUVO_DBG_WRN, "Tray: an XEmbed tray started, the icon goes there");
        g.tray->hide();
        g.tray->show();
    }
}

void show_balloon(const TrayRecord& r)
{
    // The state's picture: the balloon says what the icon says.
    const QIcon icon = picture(r.icon);
    const QString title = QString::fromStdString(r.balloon_title);
    const QString text = QString::fromStdString(r.balloon_text);
    const int timeout = static_cast<int>(std::min<uint32_t>(r.balloon_timeout_ms, 60000));
    if (desktop::notification_daemon_present()) {
        desktop::notify(title, text, icon, timeout);
        return;
    }
    // No daemon: the toolkit's own bubble beside an XEmbed icon, else standard error.
    if (g.tray && g.tray->isVisible() && g.xembed_owner != 0 &&
        !(g.status_notifier && desktop::sni_watcher_present())) {
        g.tray->showMessage(title, text, icon, timeout);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", r.balloon_title.c_str(), r.balloon_text.c_str());
}

void apply_tray(TrayOp op, const TrayRecord& r)
{
    if (op == TrayOp::remove) {
        g.icon_wanted = false;
        desktop::sni_hide();
        if (g.tray)
            g.tray->hide();
        return;
    }
    g.tray_record = r;
    g.icon_wanted = true;
    refresh_tray_menu();
    place_icon();
    if (!r.balloon_text.empty())
        show_balloon(r);
}

// The toolkit's XEmbed icon takes a right press that comes within the double-click time of the
// last one (a person who closed the menu with a key and right-clicks again) for the second half of
// a double click, and opens no menu; here that press opens the menu as every right press does. The
// toolkit gives that icon's widget the object name looked for.
class RightPressAgain final : public QObject {
protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() != QEvent::MouseButtonDblClick || !g.tray_menu ||
            watched->objectName() != QLatin1String("QSystemTrayIconSys"))
            return false;
        const auto* mouse = static_cast<const QMouseEvent*>(event);
        if (mouse->button() != Qt::RightButton)
            return false;
        g.tray_menu->popup(mouse->globalPosition().toPoint());
        return true;
    }
};

void start_tray()
{
    g.tray_menu = std::make_unique<QMenu>();
    g.tray_menu->setObjectName(QStringLiteral("tray_menu"));
    QObject::connect(g.tray_menu.get(), &QMenu::aboutToShow, g.tray_menu.get(), tray_menu_opening);
    QObject::connect(g.tray_menu.get(), &QMenu::triggered, g.tray_menu.get(), menu_chosen);
    desktop::ItemHandlers handlers;
    handlers.chosen = menu_chosen;
    handlers.menu_opening = tray_menu_opening;
    handlers.show_menu = [](int x, int y) { g.tray_menu->popup(QPoint(x, y)); };
    handlers.activated = [] { post_mouse(kMsgLeftButtonDown); };
    handlers.watcher_changed = [] {
        DUVO_LOG(DUVO_DBG_WRN, "Tray: a panel's StatusNotifierWatcher %s",
                 desktop::sni_watcher_present() ? "is on the session bus" : "left the session bus");
        place_icon();
    };
    g.status_notifier = desktop::sni_start(*g.tray_menu, std::move(handlers));
    desktop::notifications_start();
    g.tray_timer = std::make_unique<QTimer>();
    QObject::connect(g.tray_timer.get(), &QTimer::timeout, g.app.get(), [] {
        refresh_tray_menu();
        check_xembed_tray();
    });
    g.tray_timer->start(kTrayCheckMs);
    g.tray_press_filter = std::make_unique<RightPressAgain>();
    g.app->installEventFilter(g.tray_press_filter.get());
}

void stop_tray()
{
    g.tray_timer.reset();
    g.app->removeEventFilter(g.tray_press_filter.get());
    g.tray_press_filter.reset();
    g.icon_wanted = false;
    desktop::notifications_stop();
    desktop::sni_stop();
    g.tray.reset();
    g.tray_menu.reset();
}

// The end of the desktop backend: the headless one is in force again and boxes still waiting get
// their dismissal. The toolkit is left alone.
void stop_serving()
{
    std::lock_guard guard(g.lock);
    g_running = false;
    for (const auto& box : g.boxes) {
        std::lock_guard done(box->lock);
        box->done = true;
        box->done_cv.notify_all();
    }
}

// Made on the main thread when the desktop starts. exit() on that thread destroys it before any
// static object (objects of the exiting thread go first), so a toolkit that gives up on a broken
// display connection (also while the desktop stops) leaves the program's threads running over
// intact state, and the program ends in order. exit() must not be entered again, so nothing of the
// toolkit is touched from here on.
struct ExitWatch {
    ExitWatch() = default;
    ExitWatch(const ExitWatch&) = delete;
    ExitWatch& operator=(const ExitWatch&) = delete;
    ~ExitWatch()
    {
        if (!g_toolkit_up.load())
            return;
        stop_serving();
        g.installed.reset();
        if (const auto end_program = g.display_lost.load())
            end_program();
        std::fflush(nullptr);
        _exit(1);
    }
};

void watch_exit()
{
    thread_local ExitWatch watch;
    (void)watch;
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
        if (op != TrayOp::remove && !record.balloon_text.empty())
            DUVO_LOG(DUVO_DBG_INFO, "Balloon: %s", record.balloon_text.c_str());
        on_main([op, record] { apply_tray(op, record); });
        return true;
    }

    std::optional<uint32_t> track_menu(const Menu& menu, Window owner) override
    {
        if (g.filling_menu) {
            // The tray's own menu is opening: it shows this model, and a choice arrives later.
            publish_menu(menu, owner);
            return std::nullopt;
        }
        g.menu_model = menu;
        g.menu_owner = owner;
        QMenu popup;
        popup.setObjectName(QStringLiteral("popup_menu"));
        bool layout = false;
        sync_menu(popup, menu.items, layout);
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

// The toolkit's Wayland support (qt6-wayland) is installed.
bool wayland_plugin_installed()
{
    const QString dir = QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms/");
    return QFile::exists(dir + QStringLiteral("libqwayland-generic.so"));
}

// Lines about the desktop's choice: made before the log is opened, so kept until it is.
std::mutex g_choice_lock;
std::vector<std::string> g_choice_lines;
bool g_choice_logged = false;

void choice_line(bool tell, const std::string& text)
{
    if (tell)
        std::fprintf(stderr, "lumbrik: %s\n", text.c_str());
    std::lock_guard guard(g_choice_lock);
    if (!g_choice_logged) {
        g_choice_lines.push_back(text);
        return;
    }
    DUVO_LOG(DUVO_DBG_WRN, "%s", text.c_str());
}

}  // namespace

bool desktop_wanted()
{
    const char* ui = std::getenv(kUiVariable);
    if (ui != nullptr && std::strcmp(ui, "headless") == 0) {
        choice_line(false, "Desktop: none (KALVEX_UI is \"headless\")");
        return false;
    }
    const bool wayland = variable_set("WAYLAND_DISPLAY");
    const char* x = std::getenv("DISPLAY");
    if (!variable_set("DISPLAY")) {
        // A Wayland-only session: the toolkit's Wayland platform, when it is installed.
        if (!wayland) {
            choice_line(false, "Desktop: none (neither DISPLAY nor WAYLAND_DISPLAY is set)");
            return false;
        }
        if (!wayland_plugin_installed()) {
            choice_line(true, "WAYLAND_DISPLAY is set but the toolkit's Wayland support (package qt6-wayland) is "
                              "not installed and DISPLAY is not set: running without the desktop");
            return false;
        }
        return true;
    }
    if (!x_display_reachable(x)) {
        choice_line(true, "DISPLAY=" + std::string(x).substr(0, 32) + " cannot be reached: running without the desktop");
        return false;
    }
    return true;
}

void start_desktop(int& argc, char** argv, std::span<const DesktopImage> images)
{
    if (g.app)
        return;
    // X11 wherever it is (XWayland included): the XEmbed tray and the window placement need it;
    // the Wayland platform only where the session has nothing else.
    if (std::getenv("QT_QPA_PLATFORM") == nullptr)
        setenv("QT_QPA_PLATFORM", variable_set("DISPLAY") ? "xcb" : "wayland", 1);
    load_desktop_pictures();
    g.app = std::make_unique<QApplication>(argc, argv);
    g.app->setQuitOnLastWindowClosed(false);
    // No application display name: the toolkit would append it to every window title, and the
    // dialogs and boxes carry their captions exactly.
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
    start_tray();
    g_main_thread = std::this_thread::get_id();
    g_toolkit_up = true;
    watch_exit();
    g.installed.emplace(g_desktop);
    {
        std::lock_guard guard(g.lock);
        g_running = true;
    }
    desktop_rect();  // other threads see the screen from now on
    choice_line(false, "Desktop: " + QGuiApplication::platformName().toStdString());
}

void log_desktop_choice()
{
    std::vector<std::string> lines;
    {
        std::lock_guard guard(g_choice_lock);
        g_choice_logged = true;
        lines.swap(g_choice_lines);
    }
    for (const std::string& line : lines)
        DUVO_LOG(DUVO_DBG_WRN, "%s", line.c_str());
}

void stop_desktop()
{
    if (!g.app)
        return;
    stop_serving();
    g.installed.reset();
    desktop::close_all_dialogs();
    stop_tray();
    g.modal_timer.reset();
    g.queue_notifier.reset();
    QCoreApplication::processEvents();
    g.app.reset();
    g_toolkit_up = false;
}

bool desktop_running() { return g_running.load(); }

void on_display_lost(void (*end_program)()) { g.display_lost = end_program; }

}  // namespace platform::ui
