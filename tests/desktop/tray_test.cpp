// The tray icon as a desktop panel sees it over the session bus: the registered item's icon, tip
// and status, its menu read through the menu interface, and the balloons as notifications.
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QKeyEvent>
#include <QTest>

#include <cstring>
#include <map>
#include <string>

#include "common/config_block.h"
#include "common/main_window_refs.h"
#include "common/session_state.h"
#include "desktop/desktop_support.h"
#include "link/control_link.h"
#include "platform/ui/message_queue.h"
#include "platform/ui/tray.h"
#include "resources/resource.h"
#include "shell/config.h"
#include "shell/main_window.h"
#include "support/machine_config.h"

namespace {

namespace ui = platform::ui;
using desktop_test::shown;
using desktop_test::wait_for;

const QString kItem = QStringLiteral("org.kde.StatusNotifierItem");
const QString kMenu = QStringLiteral("com.canonical.dbusmenu");

// The panel's side: its own connection, calls that keep the program's main thread serving.
QDBusConnection panel()
{
    static QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("panel"));
    return bus;
}

QDBusMessage call(const QString& service, const QString& path, const QString& iface, const QString& member,
                  const QVariantList& args = {})
{
    QDBusMessage m = QDBusMessage::createMethodCall(service, path, iface, member);
    m.setArguments(args);
    return panel().call(m, QDBus::BlockWithGui, 10000);
}

QVariant property(const QString& service, const QString& name)
{
    const QDBusMessage r = call(service, QStringLiteral("/StatusNotifierItem"),
                                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                {kItem, name});
    if (r.type() != QDBusMessage::ReplyMessage || r.arguments().isEmpty())
        return {};
    return r.arguments().front().value<QDBusVariant>().variant();
}

// An array of pixmaps (width, height, pixels) as one byte string, all sizes in their order.
QByteArray read_pixmaps(const QDBusArgument& arg)
{
    QByteArray all;
    arg.beginArray();
    while (!arg.atEnd()) {
        int w = 0, h = 0;
        QByteArray bytes;
        arg.beginStructure();
        arg >> w >> h >> bytes;
        arg.endStructure();
        all += QByteArray::number(w) + "x" + QByteArray::number(h) + ":" + bytes;
    }
    arg.endArray();
    return all;
}

// The tip's title (the tool tip is (icon name, pixmaps, title, text)).
std::string tip(const QString& service)
{
    const QDBusArgument arg = property(service, QStringLiteral("ToolTip")).value<QDBusArgument>();
    QString icon, title, text;
    arg.beginStructure();
    arg >> icon;
    read_pixmaps(arg);
    arg >> title >> text;
    arg.endStructure();
    return (title + QStringLiteral("|") + text).toStdString();
}

// The icon's pixels, all sizes the item offers.
QByteArray icon_pixels(const QString& service)
{
    return read_pixmaps(property(service, QStringLiteral("IconPixmap")).value<QDBusArgument>());
}

// A menu layout as text: "|" between items, "~" before a grayed one, "-" for a separator,
// "Name[...]" for a submenu; hidden items left out. ids maps labels to item ids.
std::string describe(const QDBusArgument& arg, std::map<std::string, int>& ids)
{
    int id = 0;
    QVariantMap props;
    arg.beginStructure();
    arg >> id >> props;
    std::string children;
    arg.beginArray();
    while (!arg.atEnd()) {
        QDBusVariant v;
        arg >> v;
        const std::string child = describe(v.variant().value<QDBusArgument>(), ids);
        if (child.empty())
            continue;
        if (!children.empty())
            children += "|";
        children += child;
    }
    arg.endArray();
    arg.endStructure();
    if (props.value(QStringLiteral("visible"), true).toBool() == false)
        return {};
    if (props.value(QStringLiteral("type")).toString() == QStringLiteral("separator"))
        return "-";
    if (id == 0)
        return children;
    std::string out;
    if (!props.value(QStringLiteral("enabled"), true).toBool())
        out += "~";
    const std::string label = props.value(QStringLiteral("label")).toString().toStdString();
    ids[label] = id;
    out += label;
    if (props.value(QStringLiteral("children-display")).toString() == QStringLiteral("submenu"))
        out += "[" + children + "]";
    return out;
}

// One event of a batch, as xfce4-panel sends clicks (EventGroup, a(isvu)).
struct PanelEvent {
    int id = 0;
    QString event;
    QDBusVariant data{QVariant(0)};
    uint timestamp = 0;
};

}  // namespace

Q_DECLARE_METATYPE(PanelEvent)

namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const PanelEvent& ev)
{
    arg.beginStructure();
    arg << ev.id << ev.event << ev.data << ev.timestamp;
    arg.endStructure();
    return arg;
}
const QDBusArgument& operator>>(const QDBusArgument& arg, PanelEvent& ev)
{
    arg.beginStructure();
    arg >> ev.id >> ev.event >> ev.data >> ev.timestamp;
    arg.endStructure();
    return arg;
}

class Tray : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_config_defaults();
        main_ = ui::create_window(WndProc, "LMB");
        ASSERT_TRUE(main_);
        g_main_hwnd = main_;
        const size_t items_before = desktop_test::registered_items().size();
        ASSERT_TRUE(InitNotifyIcon(main_));
        set_phone_address("10.1.2.3");
        ASSERT_TRUE(wait_for([&] { return desktop_test::registered_items().size() > items_before; }));
        item_ = QString::fromStdString(desktop_test::registered_items().back());
        ASSERT_TRUE(wait_for([this] {
            menu_path_ = property(item_, QStringLiteral("Menu")).value<QDBusObjectPath>().path();
            return !menu_path_.isEmpty();
        }));
    }
    void TearDown() override
    {
        ui::tray_apply(ui::TrayOp::remove);
        ui::destroy_window(main_);
        g_main_hwnd = ui::Window{};
        soft_device_state = NOT_INITIALIZED;
        pairing_choices().mode = PAIR_MODE_AUTO;
        g_web_ui_available = 0;
        set_phone_address("");
        set_config_defaults();
    }

    // The menu as a panel reads it: without announcing that it opens it (as xfce4-panel does), or
    // after AboutToShow (as lxqt-panel does). revision_ gets the layout's revision.
    std::string menu(bool about_to_show = false)
    {
        if (about_to_show)
            call(item_, menu_path_, kMenu, QStringLiteral("AboutToShow"), {0});
        const QDBusMessage r = call(item_, menu_path_, kMenu, QStringLiteral("GetLayout"),
                                    {0, -1, QStringList()});
        if (r.type() != QDBusMessage::ReplyMessage || r.arguments().size() < 2)
            return "(no layout: " + r.errorMessage().toStdString() + ")";
        revision_ = r.arguments().at(0).toUInt();
        ids_.clear();
        return describe(r.arguments().at(1).value<QDBusArgument>(), ids_);
    }

    // The menu once it shows text (it follows the state within a moment, without being opened).
    std::string menu_becomes(const std::string& text)
    {
        std::string now;
        wait_for([&] { return (now = menu()) == text; }, 10000);
        return now;
    }

    bool tip_is(const std::string& text)
    {
        return wait_for([&] { return tip(item_) == text; }, 10000);
    }

    ui::Window main_;
    QString item_;
    QString menu_path_;
    std::map<std::string, int> ids_;
    uint revision_ = 0;
};

TEST_F(Tray, IconTipAndStatusFollowTheSession)
{
    // Without balloons ("NOTIFY_MSG_EN" off) the item never asks for attention.
    test_support::change_config([&](machine_config& m) { m.notify_msg_en = 0; });
    const size_t notes_before = desktop_test::notes().size();
    EXPECT_TRUE(tip_is("Kalvex Virtual USB - Not Paired|")) << tip(item_);
    EXPECT_EQ(property(item_, QStringLiteral("Status")).toString().toStdString(), "Active");
    const QByteArray not_paired = icon_pixels(item_);
    ASSERT_FALSE(not_paired.isEmpty());

    set_tray_state(IDI_TRAY_PAIRED, "Pellucor - Paired", "Paired");
    EXPECT_TRUE(tip_is("Pellucor - Paired|")) << tip(item_);
    const QByteArray paired = icon_pixels(item_);
    EXPECT_NE(paired, not_paired);

    set_tray_state(IDI_TRAY_DUVO_MODE, "Kalvex Virtual USB - V_USB Mode", "Activated");
    EXPECT_TRUE(tip_is("Kalvex Virtual USB - V_USB Mode|")) << tip(item_);
    const QByteArray duvo = icon_pixels(item_);
    EXPECT_NE(duvo, paired);
    EXPECT_NE(duvo, not_paired);

    set_tray_state(IDI_TRAY_NOT_PAIRED, "Pellucor - Not Paired", "Unpaired");
    EXPECT_TRUE(tip_is("Pellucor - Not Paired|")) << tip(item_);
    EXPECT_EQ(icon_pixels(item_), not_paired);
    EXPECT_EQ(property(item_, QStringLiteral("Status")).toString().toStdString(), "Active");
    EXPECT_EQ(desktop_test::notes().size(), notes_before);
}

// A balloon is a notification with the program's title, the state's text and picture and the
// program's desktop entry; the item never asks for attention, so the panel keeps showing the state's
// icon (not the balloon's) while the balloon is up.
TEST_F(Tray, BalloonIsANotificationAndTheIconStaysTheStates)
{
    const size_t before = desktop_test::notes().size();
    const QByteArray start_icon = icon_pixels(item_);
    set_tray_state(IDI_TRAY_NOT_PAIRED, "Pellucor - Not Paired", "Unpaired");
    ASSERT_TRUE(wait_for([&] { return desktop_test::notes().size() > before; }));
    const desktop_test::Note unpaired = desktop_test::notes().back();
    EXPECT_EQ(unpaired.app, "Kalvex Virtual USB");
    EXPECT_EQ(unpaired.summary, "Kalvex Virtual USB");
    EXPECT_EQ(unpaired.body, "Unpaired");
    EXPECT_EQ(unpaired.desktop_entry, "lumbrik");
    EXPECT_GT(unpaired.image_width, 0);
    EXPECT_TRUE(tip_is("Pellucor - Not Paired|")) << tip(item_);
    EXPECT_EQ(property(item_, QStringLiteral("Status")).toString().toStdString(), "Active");
    EXPECT_EQ(icon_pixels(item_), start_icon);
    EXPECT_EQ(read_pixmaps(property(item_, QStringLiteral("AttentionIconPixmap")).value<QDBusArgument>()), start_icon);

    set_tray_state(IDI_TRAY_PAIRED, "Pellucor - Paired", "Paired");
    ASSERT_TRUE(wait_for([&] { return desktop_test::notes().size() > before + 1; }));
    const desktop_test::Note paired = desktop_test::notes().back();
    EXPECT_EQ(paired.body, "Paired");
    EXPECT_NE(paired.image, unpaired.image) << "the balloon carries the state's picture";
    EXPECT_TRUE(tip_is("Pellucor - Paired|")) << tip(item_);
    EXPECT_EQ(property(item_, QStringLiteral("Status")).toString().toStdString(), "Active");
    EXPECT_NE(icon_pixels(item_), start_icon);
}

TEST_F(Tray, MenuHoldsThePartsItemsInEachModeAndState)
{
    struct Case {
        uint32_t mode;
        uint32_t state;
        uint32_t web;
        const char* menu;
    };
    const Case cases[] = {
        {PAIR_MODE_AUTO, UNPAIRED, 0, "About Pellucor|-|Exit"},
        {PAIR_MODE_MANUAL, UNPAIRED, 0, "About Pellucor|Pair with Phone|-|Exit"},
        {PAIR_MODE_MANUAL, ENUMERATING, 0, "About Pellucor|Pairing...|-|Exit"},
        {PAIR_MODE_AUTO, ENUMERATING_COMPLETED, 0,
         "About Pellucor|~Launch Corra Web UI|Connection Status[Paired|-|~10.1.2.3]|-|Exit"},
        {PAIR_MODE_MANUAL, ENUMERATING_COMPLETED, 1,
         "About Pellucor|Unpair with Phone|Launch Corra Web UI|Connection Status[Paired|-|~10.1.2.3]|-|Exit"},
        {PAIR_MODE_MANUAL, DUVO_MODE, 1,
         "About Pellucor|Unpair with Phone|Launch Corra Web UI|Connection Status[Duvo Mode|-|~10.1.2.3]|-|Exit"},
    };
    // Never opened: the exported menu follows the state by itself.
    for (const Case& c : cases) {
        pairing_choices().mode = c.mode;
        soft_device_state = c.state;
        g_web_ui_available = c.web;
        EXPECT_EQ(menu_becomes(c.menu), c.menu) << "mode " << c.mode << " state " << c.state;
    }
    test_support::change_config([&](machine_config& m) { m.show_exit = 0; });
    pairing_choices().mode = PAIR_MODE_AUTO;
    soft_device_state = UNPAIRED;
    EXPECT_EQ(menu_becomes("About Pellucor"), "About Pellucor");
}

// Opening the menu again and again changes nothing a panel holds: the same ids, the same revision
// (no LayoutUpdated). A change of state changes only the items it concerns: the items that stay
// keep their ids.
TEST_F(Tray, OpeningKeepsTheMenuAndAChangeKeepsTheItemsThatStay)
{
    pairing_choices().mode = PAIR_MODE_MANUAL;
    soft_device_state = UNPAIRED;
    ASSERT_EQ(menu_becomes("About Pellucor|Pair with Phone|-|Exit"), "About Pellucor|Pair with Phone|-|Exit");
    const auto ids = ids_;
    const uint revision = revision_;
    for (int open = 0; open < 5; ++open) {
        EXPECT_EQ(menu(true), "About Pellucor|Pair with Phone|-|Exit");
        EXPECT_EQ(ids_, ids) << "open " << open;
        EXPECT_EQ(revision_, revision) << "open " << open;
    }
    soft_device_state = ENUMERATING;
    ASSERT_EQ(menu_becomes("About Pellucor|Pairing...|-|Exit"), "About Pellucor|Pairing...|-|Exit");
    EXPECT_EQ(ids_["About Pellucor"], ids.at("About Pellucor"));
    EXPECT_EQ(ids_["Exit"], ids.at("Exit"));
    EXPECT_GT(revision_, revision);
}

// Choosing an item reaches the window as its command, sent one by one (Event, as lxqt-panel does)
// or in a batch (EventGroup, as xfce4-panel does); About opens on top of the tray and Escape closes
// it while the window's other messages are still served.
TEST_F(Tray, ChosenItemOpensAboutAndEscapeClosesIt)
{
    qDBusRegisterMetaType<PanelEvent>();
    qDBusRegisterMetaType<QList<PanelEvent>>();
    pairing_choices().mode = PAIR_MODE_AUTO;
    soft_device_state = UNPAIRED;
    ASSERT_EQ(menu_becomes("About Pellucor|-|Exit"), "About Pellucor|-|Exit");
    for (const bool batch : {false, true}) {
        bool served_meanwhile = false;
        desktop_test::Driver user({
            [] { return shown("dialog_103") != nullptr; },
            [&] {
                // A message posted while the dialog runs is still dispatched.
                ui::post_message(main_, ui::kMsgSettingChange, 0, 0);
                return true;
            },
            [&] {
                served_meanwhile = true;
                QTest::keyClick(shown("dialog_103"), Qt::Key_Escape);
                return true;
            },
            [] { return shown("dialog_103") == nullptr; },
        });
        const int about = ids_["About Pellucor"];
        QDBusMessage click;
        if (batch) {
            click = QDBusMessage::createMethodCall(item_, menu_path_, kMenu, QStringLiteral("EventGroup"));
            click << QVariant::fromValue(QList<PanelEvent>{PanelEvent{about, QStringLiteral("clicked"), QDBusVariant(0), 0}});
        } else {
            click = QDBusMessage::createMethodCall(item_, menu_path_, kMenu, QStringLiteral("Event"))
                    << about << QStringLiteral("clicked") << QVariant::fromValue(QDBusVariant(QVariant(0))) << 0u;
        }
        panel().call(click, QDBus::NoBlock);
        ASSERT_TRUE(wait_for([&] { return user.finished(); })) << (batch ? "EventGroup" : "Event") << ": reached step "
                                                                << user.reached();
        EXPECT_TRUE(served_meanwhile);
    }
}

}  // namespace
