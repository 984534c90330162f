#include "platform/ui/status_notifier_qt.h"

#include <unistd.h>

#include <QAction>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QtEndian>

#include <memory>

#include "platform/log/log.h"

// The wire types of the two interfaces.
namespace {

// An icon at one size: width, height and ARGB32 pixels in network byte order (a(iiay)).
struct SniImage {
    int width = 0;
    int height = 0;
    QByteArray pixels;
};
using SniImages = QList<SniImage>;

// The tool tip: icon name, icon pixmaps, title, text ((sa(iiay)ss)).
struct SniToolTip {
    QString icon;
    SniImages images;
    QString title;
    QString text;
};

// One menu node with its children ((ia{sv}av)).
struct MenuLayout {
    int id = 0;
    QVariantMap properties;
    QList<MenuLayout> children;
};

// Items' properties (a(ia{sv})) and the names of properties that went back to their defaults (a(ias)).
struct MenuItemProperties {
    int id = 0;
    QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;
struct MenuItemKeys {
    int id = 0;
    QStringList keys;
};
using MenuItemKeysList = QList<MenuItemKeys>;

// A batch of events (a(isvu)).
struct MenuEvent {
    int id = 0;
    QString event;
    // Never empty: the bus library works out the type's signature from a default value.
    QDBusVariant data{QVariant(0)};
    uint timestamp = 0;
};
using MenuEventList = QList<MenuEvent>;

}  // namespace

Q_DECLARE_METATYPE(SniImage)
Q_DECLARE_METATYPE(SniToolTip)
Q_DECLARE_METATYPE(MenuLayout)
Q_DECLARE_METATYPE(MenuItemProperties)
Q_DECLARE_METATYPE(MenuItemKeys)
Q_DECLARE_METATYPE(MenuEvent)

namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const SniImage& image)
{
    arg.beginStructure();
    arg << image.width << image.height << image.pixels;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniImage& image)
{
    arg.beginStructure();
    arg >> image.width >> image.height >> image.pixels;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& tip)
{
    arg.beginStructure();
    arg << tip.icon << tip.images << tip.title << tip.text;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& tip)
{
    arg.beginStructure();
    arg >> tip.icon >> tip.images >> tip.title >> tip.text;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuLayout& node)
{
    arg.beginStructure();
    arg << node.id << node.properties;
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    for (const MenuLayout& child : node.children)
        arg << QDBusVariant(QVariant::fromValue(child));
    arg.endArray();
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuLayout& node)
{
    arg.beginStructure();
    arg >> node.id >> node.properties;
    arg.beginArray();
    node.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant v;
        arg >> v;
        node.children.append(qdbus_cast<MenuLayout>(v.variant().value<QDBusArgument>()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemProperties& item)
{
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemProperties& item)
{
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuItemKeys& item)
{
    arg.beginStructure();
    arg << item.id << item.keys;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuItemKeys& item)
{
    arg.beginStructure();
    arg >> item.id >> item.keys;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const MenuEvent& ev)
{
    arg.beginStructure();
    arg << ev.id << ev.event << ev.data << ev.timestamp;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, MenuEvent& ev)
{
    arg.beginStructure();
    arg >> ev.id >> ev.event >> ev.data >> ev.timestamp;
    arg.endStructure();
    return arg;
}

}  // namespace

namespace platform::ui::desktop {

namespace {

const QString kWatcherService = QStringLiteral("org.kde.StatusNotifierWatcher");
const QString kWatcherPath = QStringLiteral("/StatusNotifierWatcher");
const QString kItemPath = QStringLiteral("/StatusNotifierItem");
const QString kMenuPath = QStringLiteral("/MenuBar");
// The item's name among the desktop's items (its desktop entry) and its title.
const QString kItemId = QStringLiteral("lumbrik");
const QString kItemTitle = QStringLiteral("Kalvex Virtual USB");
// Sizes the panels pick from (they scale the nearest one).
constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64};
// Where a menu item's number is kept on its action.
constexpr char kIdProperty[] = "kx_menu_id";

SniImages pixmaps_of(const QIcon& icon)
{
    SniImages out;
    if (icon.isNull())
        return out;
    for (int size : kIconSizes) {
        const QImage image = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        if (image.isNull())
            continue;
        SniImage one;
        one.width = image.width();
        one.height = image.height();
        one.pixels.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
        auto* to = reinterpret_cast<quint32*>(one.pixels.data());
        for (int y = 0; y < image.height(); ++y) {
            const auto* from = reinterpret_cast<const quint32*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x)
                *to++ = qToBigEndian<quint32>(from[x]);
        }
        out.append(one);
    }
    return out;
}

int id_of(QAction* action)
{
    static int next_id = 0;
    const QVariant id = action->property(kIdProperty);
    if (id.isValid())
        return id.toInt();
    action->setProperty(kIdProperty, ++next_id);
    return next_id;
}

// The label as the menu protocol writes it: an underscore marks a mnemonic, so a plain one doubles.
QString label_of(const QAction* action)
{
    QString text = action->text();
    text.replace(QLatin1Char('_'), QStringLiteral("__"));
    text.replace(QStringLiteral("&&"), QStringLiteral("\x01"));
    text.remove(QLatin1Char('&'));
    text.replace(QStringLiteral("\x01"), QStringLiteral("&"));
    return text;
}

// The properties an item sends only when they differ from their default (true). When one goes back
// to it in place, the panels are told so by name, or they would keep the value they last had (an
// item's kind, and with it its type and children-display, never changes in place).
const QStringList kLeftOutAtDefault = {QStringLiteral("enabled"), QStringLiteral("visible")};

QVariantMap properties_of(QAction* action, const QStringList& wanted)
{
    QVariantMap all;
    if (action->isSeparator()) {
        all.insert(QStringLiteral("type"), QStringLiteral("separator"));
    } else {
        all.insert(QStringLiteral("label"), label_of(action));
        if (action->menu() != nullptr)
            all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    }
    if (!action->isEnabled())
        all.insert(QStringLiteral("enabled"), false);
    if (!action->isVisible())
        all.insert(QStringLiteral("visible"), false);
    if (wanted.isEmpty())
        return all;
    QVariantMap out;
    for (const QString& name : wanted)
        if (all.contains(name))
            out.insert(name, all.value(name));
    return out;
}

QAction* find_action(QMenu& menu, int id)
{
    for (QAction* a : menu.actions()) {
        if (id_of(a) == id)
            return a;
        if (QMenu* sub = a->menu())
            if (QAction* found = find_action(*sub, id))
                return found;
    }
    return nullptr;
}

// The items of a menu, as the panel asks for them (depth < 0: all levels).
void fill_layout(MenuLayout& node, QMenu& menu, int depth, const QStringList& wanted)
{
    if (depth == 0)
        return;
    for (QAction* a : menu.actions()) {
        MenuLayout child;
        child.id = id_of(a);
        child.properties = properties_of(a, wanted);
        if (QMenu* sub = a->menu())
            fill_layout(child, *sub, depth < 0 ? depth : depth - 1, wanted);
        node.children.append(child);
    }
}

}  // namespace

// The item (org.kde.StatusNotifierItem at /StatusNotifierItem).
class SniItem final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ window_id)
    Q_PROPERTY(QString IconThemePath READ empty_text)
    Q_PROPERTY(QString IconName READ empty_text)
    Q_PROPERTY(SniImages IconPixmap READ icon)
    Q_PROPERTY(QString OverlayIconName READ empty_text)
    Q_PROPERTY(SniImages OverlayIconPixmap READ no_images)
    // Never a picture of its own: a panel that shows the attention icon shows the state's.
    Q_PROPERTY(QString AttentionIconName READ empty_text)
    Q_PROPERTY(SniImages AttentionIconPixmap READ icon)
    Q_PROPERTY(QString AttentionMovieName READ empty_text)
    Q_PROPERTY(SniToolTip ToolTip READ tool_tip)
    Q_PROPERTY(bool ItemIsMenu READ item_is_menu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

public:
    QString category() const { return QStringLiteral("ApplicationStatus"); }
    QString id() const { return kItemId; }
    QString title() const { return kItemTitle; }
    QString status() const { return QStringLiteral("Active"); }
    int window_id() const { return 0; }
    QString empty_text() const { return {}; }
    SniImages icon() const { return images; }
    SniImages no_images() const { return {}; }
    SniToolTip tool_tip() const { return SniToolTip{QString(), {}, tip, QString()}; }
    bool item_is_menu() const { return false; }
    QDBusObjectPath menu() const { return QDBusObjectPath(kMenuPath); }

    SniImages images;
    QString tip;
    ItemHandlers* handlers = nullptr;

public slots:
    void ContextMenu(int x, int y)
    {
        if (handlers->show_menu)
            handlers->show_menu(x, y);
    }
    void Activate(int, int)
    {
        if (handlers->activated)
            handlers->activated();
    }
    void SecondaryActivate(int, int) {}
    void Scroll(int, const QString&) {}
    void ProvideXdgActivationToken(const QString&) {}

signals:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);
};

// The menu (com.canonical.dbusmenu at /MenuBar), read from the persistent menu's actions.
class SniMenu final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ text_direction)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ icon_theme_path)

public:
    uint version() const { return 3; }
    QString text_direction() const { return QStringLiteral("ltr"); }
    QString status() const { return QStringLiteral("normal"); }
    QStringList icon_theme_path() const { return {}; }

    QPointer<QMenu> menu;
    ItemHandlers* handlers = nullptr;
    uint revision = 1;

    void changed(bool layout)
    {
        if (menu.isNull())
            return;
        if (layout) {
            ++revision;
            emit LayoutUpdated(revision, 0);
            return;
        }
        MenuItemPropertiesList updated;
        MenuItemKeysList removed;
        collect(*menu, updated, removed);
        emit ItemsPropertiesUpdated(updated, removed);
    }

public slots:
    uint GetLayout(int parent, int depth, const QStringList& names, MenuLayout& layout)
    {
        layout = MenuLayout{};
        layout.id = parent;
        if (menu.isNull())
            return revision;
        QMenu* from = menu.data();
        if (parent != 0) {
            QAction* a = find_action(*menu, parent);
            if (a == nullptr)
                return revision;
            layout.properties = properties_of(a, names);
            from = a->menu();
        } else {
            layout.properties.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
        }
        if (from != nullptr)
            fill_layout(layout, *from, depth, names);
        return revision;
    }

    MenuItemPropertiesList GetGroupProperties(const QList<int>& ids, const QStringList& names)
    {
        MenuItemPropertiesList out;
        if (menu.isNull())
            return out;
        for (int id : ids) {
            if (id == 0) {
                out.append(MenuItemProperties{0, {{QStringLiteral("children-display"), QStringLiteral("submenu")}}});
                continue;
            }
            if (QAction* a = find_action(*menu, id))
                out.append(MenuItemProperties{id, properties_of(a, names)});
        }
        return out;
    }

    QDBusVariant GetProperty(int id, const QString& name)
    {
        QAction* a = menu.isNull() ? nullptr : find_action(*menu, id);
        if (a == nullptr)
            return QDBusVariant(QVariant(QString()));
        return QDBusVariant(properties_of(a, {name}).value(name, QVariant(QString())));
    }

    void Event(int id, const QString& event, const QDBusVariant&, uint)
    {
        if (event != QStringLiteral("clicked") || menu.isNull())
            return;
        QAction* a = find_action(*menu, id);
        if (a != nullptr && a->isEnabled() && a->menu() == nullptr && !a->isSeparator() && handlers->chosen)
            handlers->chosen(a);
    }

    QList<int> EventGroup(const MenuEventList& events)
    {
        QList<int> unknown;
        for (const MenuEvent& ev : events) {
            if (menu.isNull() || (ev.id != 0 && find_action(*menu, ev.id) == nullptr))
                unknown.append(ev.id);
            else
                Event(ev.id, ev.event, ev.data, ev.timestamp);
        }
        return unknown;
    }

    bool AboutToShow(int id)
    {
        const uint before = revision;
        if (id == 0 && handlers->menu_opening)
            handlers->menu_opening();
        return revision != before;
    }

    QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& errors)
    {
        errors.clear();
        QList<int> update;
        for (int id : ids)
            if (AboutToShow(id))
                update.append(id);
        return update;
    }

signals:
    void ItemsPropertiesUpdated(const MenuItemPropertiesList& updated, const MenuItemKeysList& removed);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

private:
    // Each item with all its properties, and the names of those left out at their defaults.
    void collect(QMenu& from, MenuItemPropertiesList& out, MenuItemKeysList& defaults)
    {
        for (QAction* a : from.actions()) {
            MenuItemProperties item{id_of(a), properties_of(a, {})};
            MenuItemKeys absent{item.id, {}};
            for (const QString& name : kLeftOutAtDefault)
                if (!item.properties.contains(name))
                    absent.keys.append(name);
            out.append(item);
            if (!absent.keys.isEmpty())
                defaults.append(absent);
            if (QMenu* sub = a->menu())
                collect(*sub, out, defaults);
        }
    }
};

namespace {

struct SniState {
    ItemHandlers handlers;
    std::unique_ptr<SniItem> item;
    std::unique_ptr<SniMenu> menu;
    std::unique_ptr<QDBusServiceWatcher> watch;
    bool watcher = false;
    bool shown = false;
    QString name;  // the item's bus name while shown
    int instance = 0;
};

SniState s;

QDBusConnection bus() { return QDBusConnection::sessionBus(); }

void register_with_watcher()
{
    if (!s.shown || !s.watcher)
        return;
    QDBusMessage m = QDBusMessage::createMethodCall(kWatcherService, kWatcherPath, kWatcherService,
                                                    QStringLiteral("RegisterStatusNotifierItem"));
    m << s.name;
    // Not waited for: the watcher may be a panel that is busy starting.
    bus().asyncCall(m);
    DUVO_LOG(DUVO_DBG_INFO, "Tray: the icon is registered with the panel's StatusNotifierWatcher as %s",
             s.name.toUtf8().constData());
}

void watcher_seen(bool present)
{
    if (s.watcher == present)
        return;
    s.watcher = present;
    if (present)
        register_with_watcher();
    if (s.handlers.watcher_changed)
        s.handlers.watcher_changed();
}

}  // namespace

bool sni_start(QMenu& menu, ItemHandlers handlers)
{
    if (s.item)
        return true;
    QDBusConnection b = bus();
    if (!b.isConnected())
        return false;
    qDBusRegisterMetaType<SniImage>();
    qDBusRegisterMetaType<SniImages>();
    qDBusRegisterMetaType<SniToolTip>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<MenuItemPropertiesList>();
    qDBusRegisterMetaType<MenuItemKeys>();
    qDBusRegisterMetaType<MenuItemKeysList>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEventList>();
    // The bus library finds a slot's parameter types by their names as written.
    qRegisterMetaType<MenuEventList>("MenuEventList");
    qRegisterMetaType<MenuItemPropertiesList>("MenuItemPropertiesList");
    qRegisterMetaType<MenuItemKeysList>("MenuItemKeysList");
    qRegisterMetaType<SniImages>("SniImages");
    s.handlers = std::move(handlers);
    s.item = std::make_unique<SniItem>();
    s.item->handlers = &s.handlers;
    s.menu = std::make_unique<SniMenu>();
    s.menu->menu = &menu;
    s.menu->handlers = &s.handlers;
    const auto what = QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                      QDBusConnection::ExportAllProperties;
    if (!b.registerObject(kItemPath, s.item.get(), what) || !b.registerObject(kMenuPath, s.menu.get(), what)) {
        DUVO_ERR("Tray: the StatusNotifierItem cannot be put on the session bus: %s",
                 b.lastError().message().toUtf8().constData());
        sni_stop();
        return false;
    }
    s.watch = std::make_unique<QDBusServiceWatcher>(kWatcherService, b,
                                                    QDBusServiceWatcher::WatchForRegistration |
                                                        QDBusServiceWatcher::WatchForUnregistration);
    QObject::connect(s.watch.get(), &QDBusServiceWatcher::serviceRegistered, s.item.get(), [](const QString&) {
        // A new watcher (or the same one restarted) knows nothing of the item yet.
        if (s.watcher)
            register_with_watcher();
        watcher_seen(true);
    });
    QObject::connect(s.watch.get(), &QDBusServiceWatcher::serviceUnregistered, s.item.get(),
                     [](const QString&) { watcher_seen(false); });
    s.watcher = b.interface() != nullptr && b.interface()->isServiceRegistered(kWatcherService).value();
    return true;
}

void sni_stop()
{
    sni_hide();
    QDBusConnection b = bus();
    b.unregisterObject(kItemPath);
    b.unregisterObject(kMenuPath);
    s.watch.reset();
    s.item.reset();
    s.menu.reset();
    s.watcher = false;
}

bool sni_watcher_present() { return s.watcher; }

void sni_show(const QIcon& icon, const QString& tip)
{
    if (!s.item)
        return;
    const SniImages images = pixmaps_of(icon);
    bool icon_changed = false;
    if (images.size() != s.item->images.size()) {
        icon_changed = true;
    } else {
        for (qsizetype i = 0; i < images.size(); ++i)
            icon_changed = icon_changed || images[i].pixels != s.item->images[i].pixels;
    }
    const bool tip_changed = tip != s.item->tip;
    s.item->images = images;
    s.item->tip = tip;
    if (!s.shown) {
        // A name of its own each time it is shown: the panels drop the item when the name goes.
        s.name = QStringLiteral("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++s.instance);
        if (!bus().registerService(s.name)) {
            DUVO_ERR("Tray: the bus name %s cannot be had: %s", s.name.toUtf8().constData(),
                     bus().lastError().message().toUtf8().constData());
            return;
        }
        s.shown = true;
        register_with_watcher();
        return;
    }
    if (icon_changed) {
        emit s.item->NewIcon();
        emit s.item->NewAttentionIcon();
    }
    if (tip_changed)
        emit s.item->NewToolTip();
}

void sni_hide()
{
    if (!s.shown)
        return;
    bus().unregisterService(s.name);
    s.shown = false;
}

bool sni_shown() { return s.shown; }

void sni_menu_changed(bool layout_changed)
{
    if (s.menu)
        s.menu->changed(layout_changed);
}

}  // namespace platform::ui::desktop

#include "status_notifier_qt.moc"
