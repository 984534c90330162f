#include "platform/ui/desktop_dialog_qt.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTimer>

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "platform/ui/dialog_input.h"
#include "platform/ui/message_queue.h"

namespace platform::ui::desktop {

namespace {

// What the user did, kept until the dialog's loop is free to deliver it.
struct Action {
    enum class Kind { text, ip, click, close };
    Kind kind = Kind::click;
    int id = 0;
    std::string text;
};

class DialogWidget;

struct OpenDialog {
    Window window;
    DialogWidget* widget = nullptr;  // owned by the toolkit's object tree once shown
    std::map<int, QWidget*> controls;
    std::map<int, std::array<QLineEdit*, 4>> ip_fields;
    std::map<int, uint32_t> selections;  // edit: the procedure's selections the widget has shown
    std::deque<Action> pending;
};

std::map<uint32_t, std::unique_ptr<OpenDialog>> g_dialogs;  // main thread only

OpenDialog* find_open(Window window)
{
    const auto it = g_dialogs.find(window.value);
    return it == g_dialogs.end() ? nullptr : it->second.get();
}

// Queues the action and wakes the dialog's loop.
void queue(Window window, Action action)
{
    OpenDialog* d = find_open(window);
    if (d == nullptr)
        return;
    d->pending.push_back(std::move(action));
    post_message(window, kMsgNull, 0, 0);
}

// Pixels of dialog units, as the ui layer measures dialogs.
QRect pixels(const ControlTemplate& c)
{
    return QRect(c.x * kDialogBaseUnitX / 4, c.y * kDialogBaseUnitY / 8, c.width * kDialogBaseUnitX / 4,
                 c.height * kDialogBaseUnitY / 8);
}

// A template's font height is the character cell; the toolkit's pixel size is the em, about three
// quarters of it.
void apply_font(QWidget* w, const ControlTemplate& c)
{
    if (c.font_height == 0 && !c.bold)
        return;
    QFont font = w->font();
    if (c.font_height > 0)
        font.setPixelSize(std::max(8, c.font_height * 3 / 4));
    font.setBold(c.bold);
    w->setFont(font);
}

class DialogWidget final : public QDialog {
public:
    explicit DialogWidget(Window window) : window_(window) {}

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A button with the keyboard takes Enter itself; elsewhere Enter is the OK button, when
            // it can be pressed.
            if (OpenDialog* d = find_open(window_)) {
                const auto it = d->controls.find(kIdOk);
                if (it != d->controls.end() && it->second->isEnabled())
                    queue(window_, Action{Action::Kind::click, kIdOk, {}});
            }
            event->accept();
            return;
        case Qt::Key_Escape:
            queue(window_, Action{Action::Kind::close, 0, {}});
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
        }
    }

    void closeEvent(QCloseEvent* event) override
    {
        // The dialog's procedure decides; the widget goes when the dialog ends.
        queue(window_, Action{Action::Kind::close, 0, {}});
        event->ignore();
    }

    void reject() override { queue(window_, Action{Action::Kind::close, 0, {}}); }

private:
    Window window_;
};

// Moves the keyboard on to the next field of an address: after a dot, or after three digits (a dot
// typed right after that moves nothing, so "127.0.0.2" typed in one go lands in the four fields).
class IpFieldKeys final : public QObject {
public:
    IpFieldKeys(std::array<QLineEdit*, 4> fields, QObject* parent) : QObject(parent), fields_(fields) {}

    void advance_from(size_t i)
    {
        if (i + 1 >= fields_.size())
            return;
        fields_[i + 1]->setFocus();
        fields_[i + 1]->selectAll();
        advanced_to_ = static_cast<int>(i + 1);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn) {
            // Typing replaces a field's number, as in any address field.
            if (auto* field = qobject_cast<QLineEdit*>(watched))
                QTimer::singleShot(0, field, [field] { field->selectAll(); });
            return false;
        }
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<QKeyEvent*>(event);
        const int advanced_to = std::exchange(advanced_to_, -1);
        for (size_t i = 0; i < fields_.size(); ++i) {
            if (watched != fields_[i])
                continue;
            if (key->key() == Qt::Key_Period || key->key() == Qt::Key_Space) {
                if (advanced_to != static_cast<int>(i))
                    advance_from(i);
                return true;
            }
            if (key->key() == Qt::Key_Backspace && fields_[i]->text().isEmpty() && i > 0) {
                fields_[i - 1]->setFocus();
                return true;
            }
        }
        return false;
    }

private:
    std::array<QLineEdit*, 4> fields_;
    int advanced_to_ = -1;  // the field the last three digits moved to, until the next key
};

std::string ip_text(const std::array<QLineEdit*, 4>& fields)
{
    std::string out;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            out += '.';
        out += fields[i]->text().toStdString();
    }
    return out;
}

QWidget* make_ip_control(OpenDialog& d, const ControlTemplate& c, QWidget* parent)
{
    auto* box = new QWidget(parent);
    box->setObjectName(QStringLiteral("ip_%1").arg(c.id));
    box->setAutoFillBackground(true);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);
    std::array<QLineEdit*, 4> fields{};
    // Each field takes a number from 0 to 255; a value above that cannot be typed.
    const QRegularExpression octet(QStringLiteral("^(25[0-5]|2[0-4][0-9]|1[0-9]{2}|[1-9]?[0-9])?$"));
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0)
            row->addWidget(new QLabel(QStringLiteral("."), box));
        auto* field = new QLineEdit(box);
        field->setObjectName(QStringLiteral("octet%1").arg(i));
        field->setValidator(new QRegularExpressionValidator(octet, field));
        field->setAlignment(Qt::AlignCenter);
        field->setFrame(false);
        field->setMaxLength(3);
        // The address is one stop of Tab: the keys above move between its fields.
        if (i > 0)
            field->setFocusPolicy(Qt::ClickFocus);
        apply_font(field, c);
        row->addWidget(field);
        fields[i] = field;
    }
    auto* keys = new IpFieldKeys(fields, box);
    const Window window = d.window;
    const int id = c.id;
    for (size_t i = 0; i < fields.size(); ++i) {
        fields[i]->installEventFilter(keys);
        QObject::connect(fields[i], &QLineEdit::textEdited, box, [fields, i, window, id, keys](const QString& text) {
            queue(window, Action{Action::Kind::ip, id, ip_text(fields)});
            if (text.size() == 3)
                keys->advance_from(i);
        });
    }
    d.ip_fields[c.id] = fields;
    return box;
}

QWidget* make_control(OpenDialog& d, const ControlTemplate& c, QWidget* parent, const PictureLookup& pictures)
{
    const Window window = d.window;
    const int id = c.id;
    const QString text = QString::fromStdString(c.text);
    switch (c.kind) {
    case ControlKind::text: {
        auto* label = new QLabel(text, parent);
        label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        label->setTextFormat(Qt::PlainText);
        return label;
    }
    case ControlKind::picture: {
        auto* label = new QLabel(parent);
        const QIcon icon = pictures(c.image);
        if (!icon.isNull())
            label->setPixmap(icon.pixmap(pixels(c).size()));
        return label;
    }
    case ControlKind::button:
    case ControlKind::default_button: {
        auto* button = new QPushButton(text, parent);
        // Enter presses the button the focus is on, as the focus ring shows.
        button->setAutoDefault(true);
        button->setDefault(c.kind == ControlKind::default_button || id == kIdOk);
        QObject::connect(button, &QPushButton::clicked, button,
                         [window, id] { queue(window, Action{Action::Kind::click, id, {}}); });
        return button;
    }
    case ControlKind::check_box: {
        auto* box = new QCheckBox(text, parent);
        // The control toggles when the click is delivered; the widget follows it then.
        QObject::connect(box, &QCheckBox::clicked, box,
                         [window, id] { queue(window, Action{Action::Kind::click, id, {}}); });
        return box;
    }
    case ControlKind::edit: {
        auto* edit = new QLineEdit(text, parent);
        edit->setAlignment(Qt::AlignCenter);
        QObject::connect(edit, &QLineEdit::textEdited, edit, [window, id](const QString& now) {
            queue(window, Action{Action::Kind::text, id, now.toStdString()});
        });
        return edit;
    }
    case ControlKind::ip_address:
        return make_ip_control(d, c, parent);
    }
    return nullptr;
}

// The edit control's text becomes `wanted` the way typing would make it.
void deliver_text(Window window, int id, const std::string& wanted)
{
    const std::string now = get_item_text(window, id, kEditDefaultLimit);
    if (wanted.starts_with(now)) {
        input_type(window, id, std::string_view(wanted).substr(now.size()));
        return;
    }
    input_clear(window, id);
    input_type(window, id, wanted);
}

void deliver(Window window, const Action& a)
{
    switch (a.kind) {
    case Action::Kind::text:
        deliver_text(window, a.id, a.text);
        break;
    case Action::Kind::ip:
        input_ip(window, a.id, a.text);
        break;
    case Action::Kind::click:
        input_click(window, a.id);
        break;
    case Action::Kind::close:
        input_close(window);
        break;
    }
}

// The widgets show the controls as they stand (what the procedure changed included).
void sync(OpenDialog& d)
{
    for (const ControlState& c : dialog_controls(d.window)) {
        const auto it = d.controls.find(c.id);
        if (it == d.controls.end())
            continue;
        QWidget* w = it->second;
        if (w->isEnabled() != c.enabled)
            w->setEnabled(c.enabled);
        switch (c.kind) {
        case ControlKind::edit: {
            auto* edit = static_cast<QLineEdit*>(w);
            const QString text = QString::fromStdString(c.text);
            if (edit->text() != text)
                edit->setText(text);
            const int limit = static_cast<int>(std::min<uint32_t>(c.limit, 32767));
            if (edit->maxLength() != limit)
                edit->setMaxLength(limit);
            if (uint32_t& shown = d.selections[c.id]; shown != c.selections) {
                shown = c.selections;
                edit->selectAll();
            }
            break;
        }
        case ControlKind::check_box: {
            auto* box = static_cast<QCheckBox*>(w);
            if (box->isChecked() != c.checked)
                box->setChecked(c.checked);
            break;
        }
        case ControlKind::ip_address: {
            const auto& fields = d.ip_fields[c.id];
            for (size_t i = 0; i < fields.size(); ++i) {
                const QString text = c.ip.blank[i] ? QString() : QString::number(c.ip.octets[i]);
                if (fields[i]->text() != text)
                    fields[i]->setText(text);
            }
            break;
        }
        case ControlKind::text:
        case ControlKind::button:
        case ControlKind::default_button: {
            const QString text = QString::fromStdString(c.text);
            if (auto* label = qobject_cast<QLabel*>(w); label != nullptr && label->text() != text)
                label->setText(text);
            if (auto* button = qobject_cast<QPushButton*>(w); button != nullptr && button->text() != text)
                button->setText(text);
            break;
        }
        case ControlKind::picture:
            break;
        }
    }
    Rect r;
    if (window_rect(d.window, r) && d.widget->pos() != QPoint(r.left, r.top))
        d.widget->move(r.left, r.top);
}

}  // namespace

void open_dialog(Window dialog, const DialogTemplate& tmpl, const PictureLookup& pictures)
{
    auto d = std::make_unique<OpenDialog>();
    d->window = dialog;
    auto* widget = new DialogWidget(dialog);
    d->widget = widget;
    widget->setObjectName(QStringLiteral("dialog_%1").arg(tmpl.resource));
    widget->setWindowTitle(QString::fromStdString(tmpl.caption));
    widget->setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint);
    // Modal through its own loop only: the tray and the other windows stay usable, as the owner's
    // messages keep being served.
    Rect r;
    window_rect(dialog, r);
    widget->setFixedSize(r.width(), r.height());
    widget->move(r.left, r.top);
    // Pictures first, so that the other controls are drawn over them.
    for (bool pictures_pass : {true, false}) {
        for (const ControlTemplate& c : tmpl.controls) {
            if ((c.kind == ControlKind::picture) != pictures_pass)
                continue;
            QWidget* w = make_control(*d, c, widget, pictures);
            if (w == nullptr)
                continue;
            w->setGeometry(pixels(c));
            if (c.kind != ControlKind::ip_address)
                apply_font(w, c);
            if (w->objectName().isEmpty())
                w->setObjectName(QStringLiteral("control_%1").arg(c.id));
            if (c.id != -1)
                d->controls[c.id] = w;
        }
    }
    g_dialogs[dialog.value] = std::move(d);
    OpenDialog& opened = *g_dialogs[dialog.value];
    sync(opened);
    widget->show();
    widget->raise();
    widget->activateWindow();
    // The first control that takes typing gets the keyboard.
    for (const ControlTemplate& c : tmpl.controls) {
        const auto it = opened.controls.find(c.id);
        if (it == opened.controls.end() || !it->second->isEnabled())
            continue;
        if (c.kind == ControlKind::edit) {
            it->second->setFocus();
            break;
        }
        if (c.kind == ControlKind::ip_address) {
            opened.ip_fields[c.id][0]->setFocus();
            break;
        }
    }
}

bool serve_dialog(Window dialog)
{
    OpenDialog* d = find_open(dialog);
    if (d == nullptr)
        return false;
    if (!d->pending.empty()) {
        const Action a = d->pending.front();
        d->pending.pop_front();
        deliver(dialog, a);
        return true;
    }
    sync(*d);
    return false;
}

void close_dialog(Window dialog)
{
    const auto it = g_dialogs.find(dialog.value);
    if (it == g_dialogs.end())
        return;
    it->second->widget->hide();
    it->second->widget->deleteLater();
    g_dialogs.erase(it);
}

bool raise_dialog(Window dialog)
{
    OpenDialog* d = find_open(dialog);
    if (d == nullptr)
        return false;
    d->widget->raise();
    d->widget->activateWindow();
    return true;
}

void close_all_dialogs()
{
    for (auto& [id, d] : g_dialogs)
        delete d->widget;
    g_dialogs.clear();
}

}  // namespace platform::ui::desktop
