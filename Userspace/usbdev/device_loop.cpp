#include "usbdev/device_loop.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "common/link_state.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/hid_class_requests.h"
#include "usbdev/interrupt_endpoint.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"

std::array<uint8_t, USB_IO_BUF_SIZE> g_usb_read_buf{};

namespace {

// Without its events the device cannot complete audio or HID requests: end the program so the
// failure is noticed instead of a device that silently stalls.
[[noreturn]] void end_process()
{
    log_flush();
    std::_Exit(EXIT_FAILURE);
}

platform::Event make_event(platform::EventReset reset, const char* name, const char* failure)
{
    platform::Event e = platform::create_event(reset, false, name);
    if (!e) {
        DUVO_ERR("%s", failure);
        end_process();
    }
    return e;
}

struct soft_dev_events {
    platform::Event pb_complete;
    platform::Event cp_complete;
    platform::Event pb_start_stop;
    platform::Event cp_start_stop;
    platform::Event int_complete;
    platform::Event shutdown;
};

// Made (or opened, when another thread made them first) in the order the threads expect.
soft_dev_events make_soft_dev_events()
{
    using platform::EventReset;
    soft_dev_events e;
    e.pb_complete = make_event(EventReset::kAuto, PB_COMPLETE_EVENT_NAME, "Failed to create pb complete event");
    e.cp_complete = make_event(EventReset::kAuto, CP_COMPLETE_EVENT_NAME, "Cannot create cp_complete events");
    e.pb_start_stop =
        make_event(EventReset::kManual, PB_START_STOP_EVENT_NAME, "Failed to create pb start stop event");
    e.cp_start_stop =
        make_event(EventReset::kManual, CP_START_STOP_EVENT_NAME, "Failed to create cp start stop event");
    e.int_complete =
        make_event(EventReset::kAuto, INT_COMPLETE_EVENT_NAME, "Cannot create interrupt complete events");
    e.shutdown = make_event(EventReset::kAuto, SOFTDEV_SHUTDOWN_EVENT_NAME, "Cannot create softdevice shutdown events");
    return e;
}

// Real-time scheduling where the system or the session's real-time kit permits it; the platform
// says the outcome once for the process.
void raise_priority()
{
    platform::set_current_thread_realtime();
}

// Issuing a read: with a readiness wait in place of an overlapped read, it only announces that
// the loop reads again.
void soft_dev_read_async()
{
    DUVO_LOG(DUVO_DBG_VDBG, "In %s:%d", __func__, __LINE__);
}

std::atomic<void (*)()> s_bus_lost_handler{nullptr};

// The bus is gone: this session can do nothing more with it.
void bus_lost()
{
    g_link_state.terminate_connection = 1;
    if (void (*handler)() = s_bus_lost_handler.load())
        handler();
}

// Requests read before the loop ran, oldest first; written by the session thread before it starts
// the loop.
std::vector<std::vector<uint8_t>> s_carried_requests;

// The second request of two that came together: both are read in one call.
std::array<uint8_t, USB_IO_BUF_SIZE> s_usb_read_buf2;

// One request read into buffer. False when reading stops for this session.
bool soft_dev_read_completed(std::span<const uint8_t> buffer, const platform::bus::BusReadResult& r, usb_reply_sink& sink)
{
    using platform::bus::BusReadStatus;
    switch (r.status) {
    case BusReadStatus::kRequest:
        if (process_dev_data(sink, buffer.first(std::min(r.bytes, buffer.size()))) == -1)
            return false;
        soft_dev_read_async();
        return true;
    case BusReadStatus::kNone:
        return true;  // the readiness went to nobody: wait again
    case BusReadStatus::kDropped:
        DUVO_ERR_LIMITED("usb request of %d bytes dropped: larger than the read buffer", static_cast<int>(r.bytes));
        return true;
    case BusReadStatus::kClosed:
        DUVO_ERR("get overlapping failed: %ld", static_cast<long>(platform::kErrInvalidHandle));
        bus_lost();
        return false;
    case BusReadStatus::kFailed:
        DUVO_ERR("get overlapping failed: %ld", static_cast<long>(platform::last_error()));
        bus_lost();
        return false;
    case BusReadStatus::kCancelled:
        break;
    }
    DUVO_ERR("get overlapping failed: %ld", static_cast<long>(platform::last_error()));
    return false;
}

// The reads that the wait reported: every request already there, taken in one call. False when
// reading stops for this session; requests read with the one that stopped it go unanswered, as
// they would have stayed unread.
bool soft_dev_read_async_completed(platform::bus::BusDevice& dev, usb_reply_sink& sink)
{
    const std::array<std::span<uint8_t>, 2> buffers = {g_usb_read_buf, s_usb_read_buf2};
    std::array<platform::bus::BusReadResult, 2> results{};
    const size_t n = dev.read_queued_requests(buffers, results);
    for (size_t i = 0; i < n; ++i) {
        if (!soft_dev_read_completed(buffers[i], results[i], sink))
            return false;
    }
    return true;
}

// Frames the acknowledgement of the oldest consumed speaker request in buf: its length, 0 when
// the request needs none (unlinked, or acknowledgements suppressed); nothing when none waits.
std::optional<size_t> pb_ack_frame(std::span<uint8_t> buf)
{
    const std::optional<pb_ack> ack = g_pb_ring.take_consumed();
    if (!ack)
        return std::nullopt;
    DUVO_LOG(DUVO_DBG_VDBG, "I OUT Done -> %d", static_cast<int>(ack->request.seqnum));
    // A request the host unlinked has had its answer already; its slot is free all the same.
    if (ack->unlinked)
        return 0;
    if (g_device_streams.suppress_pb_ack.load() != 0) {
        DUVO_ERR("Not Sending Ack to the consumed render packets..");
        return 0;
    }
    return std::min(frame_isoch_out_ack(buf, ack->request), buf.size());
}

// Frames the completion of the oldest open microphone request in buf; nothing when none is open.
std::optional<size_t> cp_complete_frame(std::span<uint8_t> buf)
{
    const std::optional<isoch_in_unit> unit = isoch_in_complete_oldest(
        buf.subspan(USBIP_HEADER_SIZE, buf.size() - USBIP_HEADER_SIZE - USBIP_ISO_DESC_BYTES));
    if (!unit)
        return std::nullopt;
    return std::min(frame_isoch_in_completion(buf, unit->request, unit->audio_len), buf.size());
}

using frame_step = std::optional<size_t> (*)(std::span<uint8_t>);

// One completion step on the loop's own thread: framed, then written; false when none waited.
bool complete_on_loop(usb_reply_sink& dev, frame_step frame, std::span<uint8_t> buf)
{
    const std::optional<size_t> len = frame(buf);
    if (!len)
        return false;
    if (*len > 0 && !dev.write_reply(buf.first(*len)))
        DUVO_ERR("Write dev failed");
    return true;
}

// Completions a pacing thread could not write at once, for the loop to write in order. While one
// waits here (or is being written by the loop), later ones queue behind it: each stream's
// completions reach the host in the order they were made.
struct handoff_queue {
    std::mutex lock;
    std::deque<std::vector<uint8_t>> replies;
    bool loop_writing = false;  // the loop took the front one and writes it now
    size_t dropped = 0;         // completions dropped because too many waited
};
handoff_queue s_handoff;
// About five seconds of both streams' completions: beyond it the bus has stopped for good.
constexpr size_t kHandoffMost = 1024;

// The running loop's bus, for the pacing threads' own completions. users counts the writers
// between taking a request and having written its answer: the loop waits for them before it lets
// the bus go, and so does an unlink that finds its request already taken.
struct direct_replies {
    std::atomic<usb_reply_sink*> sink{nullptr};
    std::atomic<int> users{0};
    // Wakes the loop for a hand-over; the loop's own, valid while sink is set.
    std::atomic<const platform::Event*> handoff_ready{nullptr};
};
direct_replies s_direct;

// Each pacing thread (one of each at a time) builds its answers in a buffer of its own:
// g_usb_write_buf is the loop's.
std::array<uint8_t, USBIP_HEADER_SIZE + USBIP_ISO_DESC_BYTES> s_pb_ack_buf;
std::array<uint8_t, USB_IO_BUF_SIZE> s_cp_reply_buf;

// One writer's use of the loop's bus; sink() is null when no loop runs.
class direct_use {
public:
    direct_use()
    {
        // The pointer is loaded after the count went up: a loop that clears it later waits for
        // this use to end.
        s_direct.users.fetch_add(1);
        sink_ = s_direct.sink.load();
    }
    ~direct_use() { s_direct.users.fetch_sub(1); }
    direct_use(const direct_use&) = delete;
    direct_use& operator=(const direct_use&) = delete;
    usb_reply_sink* sink() const { return sink_; }

private:
    usb_reply_sink* sink_ = nullptr;
};

// Writes a pacing thread's completion without waiting, or hands it to the loop.
void write_or_hand_off(usb_reply_sink& dev, std::span<const uint8_t> reply)
{
    bool queued = false;
    {
        std::lock_guard lock(s_handoff.lock);
        queued = !s_handoff.replies.empty() || s_handoff.loop_writing;
    }
    if (!queued) {
        switch (dev.write_reply_now(reply)) {
        case usb_reply_sink::now_result::sent:
            return;
        case usb_reply_sink::now_result::failed:
            DUVO_ERR_LIMITED("Write dev failed");
            return;
        case usb_reply_sink::now_result::full:
            break;
        }
    }
    size_t dropped = 0;
    {
        std::lock_guard lock(s_handoff.lock);
        if (s_handoff.replies.size() < kHandoffMost)
            s_handoff.replies.emplace_back(reply.begin(), reply.end());
        else
            dropped = ++s_handoff.dropped;
    }
    if (dropped > 0)
        DUVO_ERR_LIMITED("the bus driver reads no replies: %zu completions dropped", dropped);
    if (const platform::Event* ready = s_direct.handoff_ready.load())
        ready->set();
}

// One completion step on the running loop's bus, from a pacing thread; false when no loop runs.
bool complete_direct(frame_step frame, std::span<uint8_t> buf)
{
    const direct_use use;
    if (use.sink() == nullptr)
        return false;
    const std::optional<size_t> len = frame(buf);
    if (len && *len > 0)
        write_or_hand_off(*use.sink(), buf.first(*len));
    return true;
}

// Lets the pacing threads write to sink while the loop runs on it; the loop's own object.
class direct_install {
public:
    direct_install(usb_reply_sink& sink, const platform::Event& handoff_ready)
    {
        s_direct.handoff_ready.store(&handoff_ready);
        s_direct.sink.store(&sink);
    }
    ~direct_install()
    {
        s_direct.sink.store(nullptr);
        soft_dev_direct_settle();
        s_direct.handoff_ready.store(nullptr);
        // What the ended loop did not write has no bus to go to.
        std::lock_guard lock(s_handoff.lock);
        s_handoff.replies.clear();
        s_handoff.dropped = 0;
    }
    direct_install(const direct_install&) = delete;
    direct_install& operator=(const direct_install&) = delete;
};

}  // namespace

bool soft_dev_pb_ack(usb_reply_sink& dev, const platform::Event& pb_complete)
{
    if (!complete_on_loop(dev, pb_ack_frame, g_usb_write_buf))
        return false;
    // One acknowledgement per wake-up.
    pb_complete.reset();
    return true;
}

bool soft_dev_cp_complete(usb_reply_sink& dev, const platform::Event& cp_complete)
{
    const bool completed = complete_on_loop(dev, cp_complete_frame, g_usb_write_buf);
    cp_complete.reset();
    return completed;
}

bool soft_dev_pb_ack_direct() { return complete_direct(pb_ack_frame, s_pb_ack_buf); }

bool soft_dev_cp_complete_direct() { return complete_direct(cp_complete_frame, s_cp_reply_buf); }

void soft_dev_handoff_flush(usb_reply_sink& dev)
{
    for (;;) {
        std::vector<uint8_t> reply;
        {
            std::lock_guard lock(s_handoff.lock);
            if (s_handoff.replies.empty())
                return;
            reply = std::move(s_handoff.replies.front());
            s_handoff.replies.pop_front();
            s_handoff.loop_writing = true;
        }
        const bool written = dev.write_reply(reply);
        size_t dropped = 0;
        {
            std::lock_guard lock(s_handoff.lock);
            s_handoff.loop_writing = false;
            if (!written) {
                dropped = s_handoff.replies.size();
                s_handoff.replies.clear();
            }
        }
        if (!written) {
            DUVO_ERR("Write dev failed; %zu completions waiting behind it dropped", dropped);
            return;
        }
    }
}

size_t soft_dev_handoff_pending()
{
    std::lock_guard lock(s_handoff.lock);
    return s_handoff.replies.size() + (s_handoff.loop_writing ? 1 : 0);
}

void soft_dev_direct_settle()
{
    // A write in flight ends within the bus's own write time-out; it usually takes microseconds.
    for (int tries = 0; s_direct.users.load() != 0; ++tries)
        platform::sleep_ms(tries < 100 ? 0 : 1);
}

size_t soft_dev_int_complete(usb_reply_sink& dev)
{
    const size_t n = intr_in_drain_done([&dev](const intr_in_req& rec) {
        const size_t len = frame_interrupt_in_completion(g_usb_write_buf, rec.request, intr_in_report_of(rec));
        if (!soft_dev_write_reply(dev, len, "IntInComplete"))
            DUVO_ERR("Write Failed %d :%d", 0, static_cast<int>(platform::last_error()));
    });
    if (n != 1)
        DUVO_LOG(DUVO_DBG_VDBG, "Processed %d IntIn messages at once", static_cast<int>(n));
    return n;
}

void duvo_vbus_soft_device_forward(platform::bus::BusDevice& dev)
{
    DUVO_LOG(DUVO_DBG_VDBG, "In %s:%d", __func__, __LINE__);
    const soft_dev_events ev = make_soft_dev_events();
    // Stands in the read's place once reading has stopped: never signalled.
    const platform::Event no_read = platform::create_event(platform::EventReset::kManual, false);
    if (!no_read) {
        DUVO_ERR("Cannot create new events");
        return;
    }
    const platform::Event handoff_ready = platform::create_event(platform::EventReset::kAuto, false);
    if (!handoff_ready) {
        DUVO_ERR("Cannot create new events");
        return;
    }
    bus_reply_sink sink(dev);
    const direct_install direct(sink, handoff_ready);

    // Built once: the items stay the same for the whole loop. The last only wakes the loop for
    // completions handed over, which it writes after every wake-up.
    const std::array<platform::WaitItem, 7> reading_items = {
        dev.request_ready(), ev.int_complete, ev.pb_complete, ev.cp_complete, ev.shutdown,
        platform::stop_request_item(), handoff_ready};
    const std::array<platform::WaitItem, 7> idle_items = {
        no_read, ev.int_complete, ev.pb_complete, ev.cp_complete, ev.shutdown, platform::stop_request_item(),
        handoff_ready};
    bool reading = true;
    for (const std::vector<uint8_t>& packet : s_carried_requests) {
        if (reading && process_dev_data(sink, packet) == -1)
            reading = false;
    }
    s_carried_requests.clear();
    soft_dev_read_async();

    for (;;) {
        const uint32_t r = platform::wait_any(reading ? reading_items : idle_items, SOFT_DEV_WAIT_MS);
        bool leave = false;
        switch (r) {
        case platform::kWaitObject0:
            reading = soft_dev_read_async_completed(dev, sink);
            break;
        case platform::kWaitObject0 + 1:
            soft_dev_int_complete(sink);
            break;
        case platform::kWaitObject0 + 2:
            soft_dev_pb_ack(sink, ev.pb_complete);
            break;
        case platform::kWaitObject0 + 3:
            soft_dev_cp_complete(sink, ev.cp_complete);
            break;
        case platform::kWaitObject0 + 4:
            DUVO_LOG(DUVO_DBG_WRN, "Received SoftDevice Shutdown event.....");
            leave = true;
            break;
        case platform::kWaitObject0 + 5:
            DUVO_LOG(DUVO_DBG_WRN, "soft device thread asked to stop");
            leave = true;
            break;
        case platform::kWaitObject0 + 6:
        case platform::kWaitTimeout:
            break;
        default:
            DUVO_LOG(DUVO_DBG_VDBG, "In %s:%d", __func__, __LINE__);
            leave = true;
            break;
        }
        if (g_device_run.signal_exit.load() != 0) {
            DUVO_LOG(DUVO_DBG_DBG, "CTRL-C received");
            g_link_state.terminate_connection = 1;
            g_device_run.signal_exit = 0;
            leave = true;
        }
        if (leave)
            break;
        soft_dev_handoff_flush(sink);
    }
    // No read is ever left in flight: a read only happens after the wait reported a request.
    DUVO_LOG(DUVO_DBG_WRN, "vusb_vbus_soft_device_forward: exited");
}

void set_bus_lost_handler(void (*handler)()) { s_bus_lost_handler = handler; }

void carry_request_to_device_loop(std::span<const uint8_t> packet)
{
    s_carried_requests.emplace_back(packet.begin(), packet.end());
}

void forget_carried_requests() { s_carried_requests.clear(); }

void decide_gruu_validity()
{
    DUVO_LOG(DUVO_DBG_DBG, "Softdevice thread: Recevied gruu: %.*s len %d", static_cast<int>(kGruuSize), g_link_state.gruu,
             static_cast<int>(::strnlen(g_link_state.gruu, kGruuSize)));
    if (::strnlen(g_link_state.gruu, kGruuSize) == 0) {
        DUVO_LOG(DUVO_DBG_DBG, "Not valid gruu");
        DUVO_LOG(DUVO_DBG_WRN, "%s: %d GRUU_SEND_STATUS NOT_SENT", "attach_soft_device", __LINE__);
        g_link_state.gruu_valid = 0;
    } else {
        DUVO_LOG(DUVO_DBG_DBG, "Valid Gruu");
        g_link_state.gruu_valid = 1;
    }
}

int attach_soft_device(platform::bus::BusDevice& dev)
{
    raise_priority();
    const soft_dev_events ev = make_soft_dev_events();

    // Nothing of a past session may be replayed to this one.
    audio_rings_reset();
    reset_request_lists();
    install_audio_class_requests();
    install_hid_class_requests();

    duvo_vbus_soft_device_forward(dev);

    DUVO_LOG(DUVO_DBG_WRN, "softdevice thread exit .....");
    return 0;
}
