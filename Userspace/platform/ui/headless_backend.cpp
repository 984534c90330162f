#include "platform/ui/headless_backend.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/log/log.h"
#include "platform/ui/dialog.h"
#include "platform/ui/dialog_input.h"
#include "platform/ui/menu.h"
#include "platform/ui/tray.h"

namespace platform::ui {

namespace {

const char* buttons_text(MbButtons buttons)
{
    switch (buttons) {
    case MbButtons::ok:
        return "OK";
    case MbButtons::ok_cancel:
        return "OK/Cancel";
    case MbButtons::yes_no:
        return "Yes/No";
    case MbButtons::retry_cancel:
        return "Retry/Cancel";
    }
    return "";
}

// One line per event in the log: line ends and tabs become blanks.
std::string one_line(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t')
            c = ' ';
    return out;
}

void to_stderr(const std::string& text)
{
    // One write per event, so that lines of different threads stay whole.
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

class Headless final : public Backend {
public:
    MbAnswer message_box(const MessageBoxSpec& box) override
    {
        const MbAnswer answer = headless_answer(box.buttons);
        std::string line = box.caption;
        if (box.icon != MbIcon::none)
            line.append(" [").append(icon_name(box.icon)).append("]");
        line.append(": ").append(box.text).append(" (").append(buttons_text(box.buttons));
        line.append(") -> ").append(answer_name(answer)).append("\n");
        to_stderr(line);
        DUVO_LOG(DUVO_DBG_ERR, "Message box \"%s\": %s (%s) -> %s", one_line(box.caption).c_str(),
                 one_line(box.text).c_str(), buttons_text(box.buttons), answer_name(answer));
        return answer;
    }

    bool tray(TrayOp op, const TrayRecord& record) override
    {
        // Called under the tray lock: shown needs no lock of its own.
        if (!tray_op_accepted(op, shown_))
            return false;
        if (op == TrayOp::remove) {
            DUVO_LOG(DUVO_DBG_DBG, "Tray icon removed");
            return true;
        }
        DUVO_LOG(DUVO_DBG_DBG, "Tray icon %u: \"%s\"", record.icon, one_line(record.tip).c_str());
        if (!record.balloon_text.empty()) {
            to_stderr(record.balloon_title + ": " + record.balloon_text + "\n");
            DUVO_LOG(DUVO_DBG_INFO, "Balloon \"%s\": %s", one_line(record.balloon_title).c_str(),
                     one_line(record.balloon_text).c_str());
        }
        return true;
    }

    std::optional<uint32_t> track_menu(const Menu&, Window owner) override
    {
        DUVO_LOG(DUVO_DBG_DBG, "Menu of window %u: no pointer here, nothing chosen", owner.value);
        return std::nullopt;
    }

    void dialog_opened(Window, const DialogTemplate& tmpl) override
    {
        DUVO_LOG(DUVO_DBG_WRN, "Dialog \"%s\" (%u): no user here to fill it in, cancelled",
                 one_line(tmpl.caption).c_str(), tmpl.resource);
    }

    bool dialog_idle(Window dialog) override
    {
        dismiss_dialog(dialog);
        return true;
    }

    void dialog_closed(Window, intptr_t) override {}

    Rect desktop() override { return Rect{0, 0, 1920, 1080}; }

    void focus(Window) override {}

private:
    bool shown_ = false;
};

}  // namespace

Backend& headless_backend()
{
    static Headless instance;
    return instance;
}

std::optional<MbAnswer> parse_answer(std::string_view text)
{
    struct Name {
        const char* text;
        MbAnswer answer;
    };
    static constexpr Name kNames[] = {
        {"ok", MbAnswer::ok}, {"cancel", MbAnswer::cancel}, {"yes", MbAnswer::yes},
        {"no", MbAnswer::no}, {"retry", MbAnswer::retry},
    };
    for (const Name& n : kNames) {
        const std::string_view name(n.text);
        if (name.size() != text.size())
            continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i)
            same = name[i] == static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        if (same)
            return n.answer;
    }
    return std::nullopt;
}

MbAnswer headless_answer(MbButtons buttons)
{
    const char* configured = std::getenv(kDefaultAnswerVariable);
    if (configured == nullptr)
        return dismiss_answer(buttons);
    const auto answer = parse_answer(configured);
    if (!answer) {
        DUVO_LOG(DUVO_DBG_WRN, "%s=\"%.16s\" is not ok, cancel, yes, no or retry: box dismissed",
                 kDefaultAnswerVariable, configured);
        return dismiss_answer(buttons);
    }
    return fitting_answer(buttons, *answer);
}

}  // namespace platform::ui
