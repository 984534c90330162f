// What the layers below the shell tell the user interface: a tray state, a message box, the pair
// dialog's end, the re-route's and the session's requests to the main window, the connection
// timer. None of them reaches a window or the tray itself: the shell installs the sink when its
// main window exists, and reads the tray back for the one caller that restores it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

enum class ui_notice : uint8_t {
    tray_state,                 // icon, text: the tip, balloon
    error_box,                  // text, caption; an OK box with the error icon
    information_box,            // text, caption; an OK box with the information icon
    warning_box,                // text, caption; an OK box with the warning icon
    close_pair_dialog,          // the device is paired: the pair dialog closes if one is open
    end_pair_dialog,            // the phone closes every open dialog; reason: the destroy's reason
    pair_dialog,                // the session needs a pair code: the pair dialog opens
    pair_error,                 // the session's pairing failed: the tray shows why
    speaker_not_available,      // re-route render: the configured speaker is gone
    mic_not_available,          // re-route capture: the configured microphone is gone
    speaker_config_failed,      // re-route render: the speaker's format could not be set
    no_speaker,                 // re-route render: no speaker at all
    mic_config_failed,          // re-route capture: the microphone's format could not be set
    no_mic,                     // re-route capture: no microphone at all
    connection_timer,           // arm the control link's connection timer
};

struct ui_notice_arg {
    uint32_t icon = 0;
    std::string_view text{};
    std::string_view caption{};
    std::string_view balloon{};
    uintptr_t reason = 0;
};

// Whether the notice reached a window; false while no sink is installed.
using ui_notice_sink = bool (*)(ui_notice notice, const ui_notice_arg& arg);

// The tray's icon and tip as shown now.
struct tray_shown {
    uint32_t icon = 0;
    std::string tip;
};
using ui_tray_reader = tray_shown (*)();

// The installed sink and reader; none until the shell installs them.
extern std::atomic<ui_notice_sink> g_ui_notice_sink;
extern std::atomic<ui_tray_reader> g_ui_tray_reader;

// Hands the notice to the installed sink; false (and nothing happens) while none is installed.
bool tell_ui(ui_notice notice, const ui_notice_arg& arg = {});
// The tray as shown; an empty state while no reader is installed.
tray_shown shown_tray();
