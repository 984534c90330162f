#include "app/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "app/phone_notice_sender.h"
#include "app/vdi_watch.h"
#include "common/app_running.h"
#include "common/config_block.h"
#include "common/event_names.h"
#include "common/link_state.h"
#include "common/main_window_refs.h"
#include "common/media_flags.h"
#include "common/pairing.h"
#include "common/session_state.h"
#include "common/thread_table.h"
#include "common/web_page_flags.h"
#include "link/association.h"
#include "link/control_link.h"
#include "link/discovery.h"
#include "link/incoming_messages.h"
#include "link/keepalive.h"
#include "link/network_watch.h"
#include "link/pair_code.h"
#include "link/tls_connect.h"
#include "media/capture_pacing.h"
#include "media/media_link.h"
#include "media/rtp_receive.h"
#include "media/rtp_send.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "platform/ui/window.h"
#include "resources/resource.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/bus_client.h"
#include "usbdev/device_identity.h"
#include "usbdev/device_loop.h"
#include "usbdev/interrupt_endpoint.h"
#include "usbdev/routing.h"
#include "usbdev/ui_notices.h"

namespace {

namespace ui = platform::ui;
using platform::Event;
using platform::EventReset;
using platform::Thread;

constexpr char kRefusedText[] =
    "The virtual USB bus refused the speakerphone: the bus service's log says why (journalctl -u kalvex-vbusd); "
    "start lumbrik again once that is mended.";
constexpr char kRefusedCaption[] = "Kalvex Virtual USB";

std::atomic<uint32_t> s_failures_in_a_row{0};

// The session events, in the order they are made. The last three exist in device mode only.
struct session_events {
    Event softdev_shutdown;
    Event keepalive_shutdown;
    Event intr_shutdown;
    Event pb_start_stop;
    Event cp_start_stop;
    Event pb_shutdown;
    Event cp_shutdown;
    Event pb_done;  // may stay invalid: the start then does not wait for the render thread

    void close_all() { *this = session_events{}; }
};

struct session_threads {
    Thread soft_device;
    Thread intr;
    Thread render;
    Thread capture;
    Thread receive;
    Thread keepalive;
};

struct session {
    Event manual_pair;
    phone_target target;
    session_events ev;
    bus_device_handle dev;
    int port = -1;
    session_threads th;
    bool waited = false;  // the session waited (user, 20 s retry, announcement) or the user ended it
};

// --- Small helpers.

void dotted(uint32_t addr, char (&out)[INET_ADDRSTRLEN])
{
    if (inet_ntop(AF_INET, &addr, out, sizeof out) == nullptr)
        out[0] = '\0';
}

// msg: the main window's message the notice becomes, for the log line.
void post_to_main_window(ui_notice notice, uint32_t msg)
{
    if (!tell_ui(notice))
        DUVO_ERR("PostMessage 0x%x failed: %d", static_cast<unsigned>(msg), static_cast<int>(platform::last_error()));
}

// Waits for the manual-pair event, for at most timeout_ms; also ends for the session thread's own
// stop request. kWaitObject0 when the event came.
uint32_t wait_manual_pair(const session& s, uint32_t timeout_ms)
{
    const uint32_t r = platform::wait_any({s.manual_pair, platform::stop_request_item()}, timeout_ms);
    if (r == platform::kWaitFailed) {
        DUVO_ERR("manual pair wait failed: %d", static_cast<int>(platform::last_error()));
        // A wait that cannot be made is paced as a time-out would be, never spun.
        platform::sleep_ms(std::min(timeout_ms, MANUAL_PAIR_RETRY_MS));
    }
    return r;
}

Thread start_session_thread(size_t slot, std::function<void()> body, std::string_view name)
{
    Thread t = platform::start_thread(std::move(body), name);
    if (t)
        thread_table_put(slot, t);
    return t;
}

// Asks a session thread to stop (its own stop event was set before) and reaps it within the bound.
// False when it did not end; it is then left running detached.
bool reap_session_thread(Thread& t, size_t slot)
{
    const bool ended = platform::stop_and_reap(t, SESSION_THREAD_STOP_BOUND_MS);
    thread_table_take(slot).close();
    return ended;
}

void reset_session_state(session& s)
{
    soft_device_state = WAITING_FOR_CONNECTION;
    g_unpair_requested = 0;
    g_citrix.vdi_disconnected = 0;
    g_web_ui_available = 0;
    g_phone_web_server = 0;
    g_phone_web_config_mode = 0;
    g_phone_web_secured = 0;
    s.target = phone_target{};
    // What the last phone accepted or asked for (playback, SRTP, its key) is not this phone's: no
    // audio leaves before this phone's own answers, and its key counts as new.
    reset_media_flags();
    g_link_state.gruu_valid = 0;
    std::memset(g_link_state.gruu, 0, sizeof g_link_state.gruu);
}

// --- Choosing the phone.

enum class choice {
    chosen,        // the target is filled, CONNECTING
    manual_failed, // an undecodable code: the manual waits follow
    ended,         // the session ends (waited for the pair dialog, or discovery gave up)
};

void choose_manual_target(session& s, uint32_t addr)
{
    s.target.addr = addr;
    s.target.port = htons(MANUAL_CONTROL_PORT);
    s.target.proto = PHONE_PROTO_TLS;
    soft_device_state = CONNECTING;
}

choice choose_phone(session& s)
{
    const uint32_t mode = pairing_choices().mode.load();
    if (mode == PAIR_MODE_MANUAL) {
        // The pair dialog writes the code on the main thread; take one copy of it.
        char code[sizeof pairing_choices().code + 1] = {};
        std::memcpy(code, pairing_choices().code, sizeof pairing_choices().code);
        const std::string_view code_text(code, strnlen(code, sizeof pairing_choices().code));
        if (!code_text.empty()) {
            uint32_t addr = 0;
            if (PasscodeToIPDecoder(code_text, &addr) == -1) {
                DUVO_ERR("Failed to decode the passcode");
                soft_device_state = UNPAIRED;
                return choice::manual_failed;
            }
            choose_manual_target(s, addr);
            return choice::chosen;
        }
        const uint32_t typed = g_manual_ip.load();
        if (config().ip_pairing_en != 0 && typed != 0) {
            choose_manual_target(s, typed);
            return choice::chosen;
        }
        post_to_main_window(ui_notice::pair_dialog, ui::kMsgCommand);
        DUVO_LOG(DUVO_DBG_WRN, "Waiting for the passcode..");
        wait_manual_pair(s, platform::kInfinite);
        s.waited = true;
        return choice::ended;
    }

    discovered_phone phone;
    if (discover_phone(phone) != discovery_outcome::phone_chosen)
        return choice::ended;
    // The next session waits for the phone's next announcement: a failure from here on cannot
    // repeat at once.
    s.waited = true;
    s.target = phone.target;
    close_discovery_socket();
    return choice::chosen;
}

// --- Connecting.

// Steps from the TLS set-up or TCP connect to a finished initial exchange; false (UNPAIRED) on failure.
bool connect_phone(session& s)
{
    char addr_text[INET_ADDRSTRLEN] = {};
    dotted(s.target.addr, addr_text);
    if (s.target.proto == PHONE_PROTO_TLS) {
        g_conn_mode = CONN_MODE_TLS;
        const uint16_t port = ntohs(s.target.port);
        const int r = initiateTLSConn(addr_text, port);
        if (r != 0) {
            DUVO_ERR("TLS: Error(%d)(%d) creating connection with MRQ(%s:%d)", r, -1, addr_text, static_cast<int>(port));
            cleanupTLS();
            soft_device_state = UNPAIRED;
            return false;
        }
    } else {
        g_conn_mode = CONN_MODE_PLAIN_TCP;
        set_phone_address(addr_text);
    }
    if (start_assoc_client(s.target.addr, s.target.port, g_server_socket.load()) <= 0) {
        soft_device_state = UNPAIRED;
        DUVO_ERR("start_assoc_client failed, moving to unpaired mode ");
        return false;
    }
    return true;
}

// --- The session events.

Event make_event(EventReset reset, const char* name)
{
    return platform::create_event(reset, false, name);
}

// False (the events made so far closed) when one could not be made.
bool make_session_events(session& s)
{
    session_events& ev = s.ev;
    ev.softdev_shutdown = make_event(EventReset::kAuto, SOFTDEV_SHUTDOWN_EVENT_NAME);
    if (!ev.softdev_shutdown) {
        DUVO_ERR("Cannot create softdevice shutdown events");
        ev.close_all();
        return false;
    }
    ev.keepalive_shutdown = make_event(EventReset::kAuto, KEEP_ALIVE_SHUTDOWN_EVENT_NAME);
    if (!ev.keepalive_shutdown) {
        DUVO_ERR("Unable to create kp alive shutdown event: %lu.", static_cast<unsigned long>(platform::last_error()));
        ev.close_all();
        return false;
    }
    auto fail = [&](const char* what) {
        if (what != nullptr)
            DUVO_ERR("%s", what);
        else
            DUVO_ERR("Unable to create shutdown event: %lu.", static_cast<unsigned long>(platform::last_error()));
        soft_device_state = UNPAIRED;
        ev.close_all();
        return false;
    };
    ev.intr_shutdown = make_event(EventReset::kAuto, EP_INTR_SHUTDOWN_EVENT_NAME);
    if (!ev.intr_shutdown)
        return fail(nullptr);
    ev.pb_start_stop = make_event(EventReset::kManual, PB_START_STOP_EVENT_NAME);
    if (!ev.pb_start_stop)
        return fail("Failed to create pb start stop event");
    ev.cp_start_stop = make_event(EventReset::kManual, CP_START_STOP_EVENT_NAME);
    if (!ev.cp_start_stop)
        return fail("Failed to create cp start stop event");
    if (device_mode()) {
        ev.pb_shutdown = make_event(EventReset::kManual, PB_SHUTDOWN_EVENT_NAME);
        if (!ev.pb_shutdown)
            return fail(nullptr);
        ev.cp_shutdown = make_event(EventReset::kManual, CP_SHUTDOWN_EVENT_NAME);
        if (!ev.cp_shutdown)
            return fail(nullptr);
        // Without it the session only does not wait for the render thread's start-up.
        ev.pb_done = make_event(EventReset::kAuto, AUD_PB_DONE_EVENT_NAME);
    }
    return true;
}

// --- Plugging the device in.

bool plug_in(session& s)
{
    const usbip_usb_device udev = session_plugin_device();
    const usbip_usb_interface intf{};  // class, subclass and protocol all zero
    s.port = duvo_import_device(udev, intf, &s.dev);
    if (s.port < 0 || !s.dev) {
        s.port = -1;
        s.dev.reset();
        DUVO_ERR("query");
        soft_device_state = UNPAIRED;
        s.ev.close_all();
        // A bus that went away is the worker's to wait for; one that is there and refuses ends the program.
        if (!duvo_driver_status()) {
            DUVO_LOG(DUVO_DBG_WRN, "The virtual USB bus is gone: the speakerphone waits for it");
            return false;
        }
        // Told once: in the box where there is one, else on standard error; the log has it either way.
        if (config().err_msgbox_en != 0 && tell_ui(ui_notice::warning_box, {.text = kRefusedText, .caption = kRefusedCaption}))
            DUVO_ERR("%s", kRefusedText);
        else
            DUVO_TELL("%s", kRefusedText);
        end_app_on_failure();
        return false;
    }
    DUVO_LOG(DUVO_DBG_WRN, "opened the Kalvex Virtual USB driver node.....");
    DUVO_LOG(DUVO_DBG_WRN, "%s: %d Soft_device_state ENUMERATING", "discovery_server", __LINE__);
    return true;
}

void detach_device(session& s)
{
    DUVO_LOG(DUVO_DBG_WRN, "detaching device");
    if (duvo_detach_device(*s.dev, s.port) != 0)
        DUVO_ERR("the bus driver refused to unplug port %d", s.port);
    platform::sleep_ms(DEVICE_DETACH_SETTLE_MS);
}

// --- Starting the session threads.

// A thread that could not be started ends the session once every other thread has started.
void thread_start_failed(const char* line)
{
    DUVO_ERR("%s", line);
    g_link_state.terminate_connection = 1;
    soft_device_state = UNPAIRED;
}

// The device loop lost the bus: the session ends as on a lost link (its read sees the link shut).
void end_session_on_lost_bus()
{
    shutdown_control_link();
}

// False when the device loop could not be started (then nothing else was).
bool start_session_threads(session& s)
{
    set_bus_lost_handler(end_session_on_lost_bus);
    platform::bus::BusDevice* dev = s.dev.get();
    decide_gruu_validity();
    s.th.soft_device = start_session_thread(
        THREAD_SLOT_SOFT_DEVICE, [dev] { attach_soft_device(*dev); }, "soft-device");
    if (!s.th.soft_device) {
        DUVO_ERR("Error in Creating Softdevice thread");
        detach_device(s);
        soft_device_state = UNPAIRED;
        s.ev.close_all();
        return false;
    }

    s.th.intr = start_session_thread(THREAD_SLOT_INTR_EP, [] { interrupt_ep_thread(); }, "intr-ep");
    if (!s.th.intr)
        thread_start_failed("Error in Creating interrupt ep thread");

    if (device_mode()) {
        s.th.render = start_session_thread(THREAD_SLOT_RENDER, [] { duvo_audio_render_playback(); }, "rtp-send");
        if (!s.th.render) {
            thread_start_failed("Error in Creating Kalvex Virtual USB audio playback thread");
        } else if (s.ev.pb_done) {
            DUVO_LOG(DUVO_DBG_WRN, "Waiting for audio_render_thread function to initialize.....");
            // The event, or the thread's end should it give up during its start-up (or this
            // thread's own stop request).
            const uint32_t r =
                platform::wait_any({s.ev.pb_done, s.th.render, platform::stop_request_item()}, platform::kInfinite);
            if (r != platform::kWaitObject0)
                thread_start_failed("Problem launching in audio playback thread");
        }

        s.th.capture = start_session_thread(THREAD_SLOT_CAPTURE, [] { duvo_audio_capture_playback(); }, "cp-pacing");
        if (!s.th.capture)
            thread_start_failed("Error in Creating Kalvex Virtual USB audio capture thread");

        // The receive thread asks for real-time scheduling itself; the process stays as it is.
        s.th.receive = start_session_thread(THREAD_SLOT_RTP_RECEIVE, [] { samples_receive_thread(); }, "rtp-receive");
        if (!s.th.receive)
            thread_start_failed("Error in Creating samples receive thread");
    }

    s.th.keepalive = start_session_thread(THREAD_SLOT_KEEPALIVE, [] { keep_alive(); }, "keepalive");
    if (!s.th.keepalive)
        thread_start_failed("Error in Creating keepalive thread");
    return true;
}

// --- Reading the control link.

void read_control_link()
{
    std::array<char, CONTROL_RECEIVE_BUFFER_SIZE> buffer{};
    // Large for a stack; one per session thread.
    auto cutter = std::make_unique<phone_message_cutter>();
    phone_cutter_reset(*cutter);
    DUVO_LOG(DUVO_DBG_INFO, "TCP Starts listening ...");
    while (g_link_state.terminate_connection.load() == 0) {
        const int n = readTLSPacket(buffer);
        if (n == 0) {
            DUVO_LOG(DUVO_DBG_WRN, "Socket closed gracefully");
            g_link_state.terminate_connection = 1;
            break;
        }
        if (n < 0) {
            LINK_END_LINE("Socket recv error %d", errno);
            g_link_state.terminate_connection = 1;
            break;
        }
        const size_t count = std::min(static_cast<size_t>(n), buffer.size() - 1);
        process_phone_read(*cutter, std::span<const char>(buffer.data(), count));
    }
}

// --- Teardown.

// One session thread: its stop event (and the start/stop event that may hold it), then the reap.
void stop_thread(Thread& t, size_t slot, const Event& shutdown, const char* waiting, const char* done)
{
    if (!t)
        return;
    shutdown.set();
    DUVO_LOG(DUVO_DBG_WRN, "%s", waiting);
    reap_session_thread(t, slot);
    DUVO_LOG(DUVO_DBG_WRN, "%s", done);
}

void stop_audio_thread(Thread& t, size_t slot, const Event& shutdown, const Event& start_stop,
                       std::atomic<uint32_t>& active, const char* waiting, const char* done)
{
    if (!t)
        return;
    shutdown.set();
    start_stop.set();  // a thread waiting for its stream to start wakes up too
    DUVO_LOG(DUVO_DBG_WRN, "%s", waiting);
    const bool ended = t.wait(SESSION_THREAD_STOP_BOUND_MS) == platform::kWaitObject0;
    shutdown.reset();
    start_stop.reset();
    active = 0;
    if (ended) {
        t.close();
        thread_table_take(slot).close();
    } else {
        reap_session_thread(t, slot);
    }
    DUVO_LOG(DUVO_DBG_WRN, "%s", done);
}

void teardown(session& s)
{
    session_events& ev = s.ev;
    ev.pb_start_stop.reset();
    g_media_flags.spk_active = 0;
    ev.cp_start_stop.reset();
    g_media_flags.mic_active = 0;
    setConnectedInterface(nullptr);

    if (s.dev)
        detach_device(s);

    bool device_loop_gone = true;
    if (s.th.soft_device) {
        ev.softdev_shutdown.set();
        DUVO_LOG(DUVO_DBG_WRN, "Waiting for soft device thread to exit..........");
        device_loop_gone = reap_session_thread(s.th.soft_device, THREAD_SLOT_SOFT_DEVICE);
        DUVO_LOG(DUVO_DBG_WRN, "Terminated softdevice thread");
    }
    if (s.dev) {
        DUVO_LOG(DUVO_DBG_WRN, "Closing the device handle");
        if (device_loop_gone) {
            s.dev.reset();
        } else {
            // The device loop still reads from it: the handle must outlive that thread.
            DUVO_ERR("device loop still running: its bus handle is left open");
            static_cast<void>(s.dev.release());
        }
    }

    stop_thread(s.th.intr, THREAD_SLOT_INTR_EP, ev.intr_shutdown, "Waiting for interrupt thread to exit..........",
                "Terminated interrupt endpoint thread");
    stop_thread(s.th.keepalive, THREAD_SLOT_KEEPALIVE, ev.keepalive_shutdown,
                "Waiting for keepalive thread to exit..........", "Terminated keepalive thread");
    if (device_mode()) {
        stop_audio_thread(s.th.render, THREAD_SLOT_RENDER, ev.pb_shutdown, ev.pb_start_stop, g_media_flags.spk_active,
                          "Waiting for render thread to exit", "Terminated render thread");
        stop_audio_thread(s.th.capture, THREAD_SLOT_CAPTURE, ev.cp_shutdown, ev.cp_start_stop, g_media_flags.mic_active,
                          "Waiting for capture thread to exit", "Terminated capture thread");
        if (s.th.receive) {
            // No stop event of its own: the media socket is shut down under its wait (the render
            // thread that sends on it is gone by now), and its stop request ends it.
            const SOCKET media = g_media_link.socket.load();
            if (media != INVALID_SOCKET)
                ::shutdown(media, SHUT_RDWR);
            reap_session_thread(s.th.receive, THREAD_SLOT_RTP_RECEIVE);
            DUVO_LOG(DUVO_DBG_WRN, "Terminated samples receive thread");
        }
    }
    ev.close_all();
}

void link_close()
{
    // Closing first releases a write stuck on a stalled phone, which cleanupTLS would wait for.
    if (close_control_link() == SOCKET_ERROR)
        DUVO_ERR("%s:%d Error %d", "link_close", __LINE__, errno);
    if (g_conn_mode.load() == CONN_MODE_TLS)
        cleanupTLS();
    if (device_mode())
        close_media_socket();
}

// Steps from the chosen phone to the closed link.
void serve_phone(session& s)
{
    DUVO_LOG(DUVO_DBG_WRN, "Discovery soft device state discovery for proto(%d)", static_cast<int>(s.target.proto));
    soft_device_state = CONNECTING;
    tell_ui(ui_notice::tray_state, {.icon = IDI_TRAY_NOT_PAIRED, .text = "Pairing in Progress"});

    if (!connect_phone(s)) {
        link_close();
        return;
    }

    soft_device_state = ENUMERATING;
    if (device_mode()) {
        sockaddr_in media{};
        media.sin_family = AF_INET;
        media.sin_port = htons(g_media_link.port.load());
        media.sin_addr.s_addr = s.target.addr;
        g_media_link.phone_addr = media;
        DUVO_LOG(DUVO_DBG_WRN, "playback ipp_addr = %d port= %d", static_cast<int32_t>(s.target.addr),
                 static_cast<int>(g_media_link.port.load()));
    }

    if (!make_session_events(s)) {
        link_close();
        return;
    }
    g_link_state.terminate_connection = 0;
    if (!plug_in(s)) {
        link_close();
        return;
    }
    if (!start_session_threads(s)) {
        s.dev.reset();
        link_close();
        return;
    }

    read_control_link();
    teardown(s);
    link_close();
}

// --- After the teardown.

// A failed manual pairing: the pair-error notice, then a new choice or the 20 s retry.
void manual_waits(session& s)
{
    if (soft_device_state.load() != UNPAIRED || pairing_choices().mode.load() != PAIR_MODE_MANUAL)
        return;
    if (g_pair_retry.load() != 0) {
        DUVO_LOG(DUVO_DBG_WRN, "Force Stop retrying for pairing");
        s.waited = true;  // the user's new code: no back-off
        return;
    }
    const uint32_t error = g_pair_error.load();
    if (error == PAIR_ERR_INVALID_CODE) {
        post_to_main_window(ui_notice::pair_error, IDM_PAIR_ERROR_DLG);
        wait_manual_pair(s, platform::kInfinite);
        s.waited = true;
        DUVO_LOG(DUVO_DBG_WRN, "Manual pair event is triggered");
        return;
    }
    // Any other value is taken as a network failure rather than left without a notice.
    g_pair_error = PAIR_ERR_NETWORK;
    post_to_main_window(ui_notice::pair_error, IDM_PAIR_ERROR_DLG);
    DUVO_LOG(DUVO_DBG_DBG, "Triggering timer for manual pair retry");
    const uint32_t r = wait_manual_pair(s, MANUAL_PAIR_RETRY_MS);
    s.waited = true;
    if (r == platform::kWaitObject0)
        DUVO_LOG(DUVO_DBG_WRN, "Manual pair event is triggered. Retrying to Pair");
    else
        DUVO_LOG(DUVO_DBG_WRN, "Timer elapsed. Retrying to Pair");
}

void after_teardown(session& s)
{
    // The user's Unpair is no failure: the next session starts at once.
    if (g_unpair_requested.load() != 0)
        s.waited = true;
    if (soft_device_state.load() >= ENUMERATING_COMPLETED) {
        tell_ui(ui_notice::tray_state, {.icon = IDI_TRAY_NOT_PAIRED, .text = "Pellucor - Not Paired", .balloon = "Unpaired"});
        if (g_unpair_requested.load() != 0 || (g_citrix.present.load() != 0 && g_citrix.vdi_disconnected.load() != 0)) {
            soft_device_state = UNPAIRED;
            DUVO_LOG(DUVO_DBG_WRN, "Waiting for Session connect event");
            wait_manual_pair(s, platform::kInfinite);
            s.waited = true;
            DUVO_LOG(DUVO_DBG_WRN, "Session connect event is received");
        }
        return;
    }
    manual_waits(s);
}

// Paces sessions that keep failing at once, with nothing to wait for before the next attempt, so
// that such a failure does not turn the session loop into a spin.
void pace_failed_session(session& s, bool served)
{
    if (served || s.waited) {
        s_failures_in_a_row = 0;
        return;
    }
    const uint32_t n = ++s_failures_in_a_row;
    if (n < 2 || g_app_running.load() == 0)
        return;
    const uint32_t ms = std::min(SESSION_BACKOFF_FIRST_MS << std::min(n - 2, 4u), SESSION_BACKOFF_MAX_MS);
    DUVO_LOG(DUVO_DBG_WRN, "Session failed %u times in a row; next attempt in %u ms", n, ms);
    if (s.manual_pair)
        wait_manual_pair(s, ms);
    else
        platform::wait_one(platform::stop_request_item(), ms);
}

void end_session(session& s)
{
    s.manual_pair.close();
    soft_device_state = UNPAIRED;
    g_pair_error = PAIR_ERR_NONE;
    g_pair_retry = 0;
    DUVO_LOG(DUVO_DBG_WRN, "discovery thread exit ..... ");
}

}  // namespace

usbip_usb_device session_plugin_device()
{
    usbip_usb_device d;
    d.busnum = 1;
    d.devnum = 1;
    d.speed = 2;  // full speed
    d.idVendor = VUSB_VENDOR_ID;
    d.idProduct = VUSB_PRODUCT_ID;
    d.bcdDevice = VUSB_BCD_DEVICE;
    d.bDeviceClass = 0;
    d.bDeviceSubClass = 0;
    d.bDeviceProtocol = 0;
    d.bConfigurationValue = 1;
    d.bNumConfigurations = 1;
    d.bNumInterfaces = 4;
    return d;
}

uint32_t session_failures_in_a_row() { return s_failures_in_a_row.load(); }

void discovery_server()
{
    session s;
    reset_session_state(s);
    // The emulated device tells the phone through this session's link.
    install_phone_notice_sender();
    DUVO_LOG(DUVO_DBG_WRN, "Launching the discovery thread (PairMode: %d)...",
             static_cast<int>(pairing_choices().mode.load()));

    s.manual_pair = platform::create_event(EventReset::kAuto, false, MANUAL_PAIR_EVENT_NAME);
    if (!s.manual_pair) {
        DUVO_ERR("Cannot create manual_pair_wait_ev event");
        pace_failed_session(s, false);
        end_session(s);
        return;
    }

    bool served = false;
    switch (choose_phone(s)) {
    case choice::chosen:
        serve_phone(s);
        served = soft_device_state.load() >= ENUMERATING_COMPLETED;
        after_teardown(s);
        break;
    case choice::manual_failed:
        manual_waits(s);
        break;
    case choice::ended:
        // Discovery paces its own failures; the pair dialog wait is the user's.
        s.waited = true;
        break;
    }
    pace_failed_session(s, served);
    end_session(s);
}
