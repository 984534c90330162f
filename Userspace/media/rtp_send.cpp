#include "media/rtp_send.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/media_flags.h"
#include "common/rtp_stream.h"
#include "media/media_link.h"
#include "media/pacing.h"
#include "media/srtp_session.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "usbdev/descriptors.h"
#include "usbdev/device_loop.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"

namespace {

// Errors of this thread carry the thread routine's name, whichever helper writes them.
#define RENDER_ERR(...)                                                                 \
    do {                                                                                \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR)                \
            log_error_line("duvo_audio_render_playback", __LINE__, __VA_ARGS__);        \
    } while (0)

constexpr uint32_t kEmptyLogAfter = 100;  // one line per 101 empty ticks
constexpr uint32_t kDropLogAfter = 200;   // one line per 202 dropped ticks
// Failures that would repeat every tick are logged for the 1st, 201st, 401st ...
constexpr uint32_t kErrorLogEvery = 200;

bool error_log_due(uint32_t& count)
{
    return count++ % kErrorLogEvery == 0;
}

void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

// What one run of the thread holds; the counters start at 0 with each run.
struct render_state {
    rtp_send_format format;
    std::array<uint8_t, RTP_PACKET_BUFFER_BYTES> packet{};
    std::array<uint8_t, RTP_PACKET_BUFFER_BYTES> unit{};  // only unit_bytes of it are used
    uint32_t empty_ticks = 0;
    uint32_t dropped_ticks = 0;
    uint32_t send_failures = 0;
    int64_t accept_wait_until_ns = 0;  // a new stream's units wait for the phone until then
};

void send_packet(render_state& st, size_t length)
{
    const int fd = g_media_link.socket.load(std::memory_order_relaxed);
    const sockaddr_in to = g_media_link.phone_addr;
    ssize_t sent;
    do {
        sent = ::sendto(fd, st.packet.data(), length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to),
                        sizeof to);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0 && error_log_due(st.send_failures))
        RENDER_ERR("Playback Sendto failed %d", errno);
}

// Until the phone has accepted playback and the media socket is bound, no unit may leave.
bool phone_takes_units()
{
    return g_media_flags.playback_acked.load() != 0 && g_media_link.bound.load();
}

void render_tick(render_state& st, int64_t now_ns)
{
    if (phone_takes_units())
        st.accept_wait_until_ns = 0;
    else if (now_ns < st.accept_wait_until_ns)
        return;  // the unit waits in the ring for the phone, and the host's request with it

    const std::span<uint8_t> unit(st.unit.data(), st.format.unit_bytes);
    // A slot shorter than the unit must not carry an earlier tick's samples.
    std::fill(unit.begin(), unit.end(), uint8_t{0});
    const int slot = g_pb_ring.take(unit, 1);
    if (slot < 0 && ++st.empty_ticks > kEmptyLogAfter) {
        st.empty_ticks = 0;
        const ring_fill f = g_pb_ring.fill();
        DUVO_LOG(DUVO_DBG_WRN, "PB RB Empty read_index %d,PB WP= %d RP= %d", slot, f.write, f.read);
    }

    if (!phone_takes_units()) {
        if (st.dropped_ticks++ > kDropLogAfter) {
            st.dropped_ticks = 0;
            DUVO_LOG(DUVO_DBG_WRN, "Dropping the pkt due to either Pause req from MRQ or No Ack");
        }
        return;
    }

    const bool srtp = g_media_flags.srtp_enabled.load() != 0;
    int length = static_cast<int>(rtp_build_packet(st.packet, unit, st.format.payload_type, srtp));
    if (srtp)
        length = rtp_to_srtp(st.packet, length);
    if (g_media_flags.playback_acked.load() != 0 && length > 0)
        send_packet(st, static_cast<size_t>(length));
}

}  // namespace

rtp_send_format rtp_send_format_for(uint32_t rate)
{
    switch (rate) {
    case 48000:
        return {RTP_PT_L16_48K, 960};
    case 16000:
        return {RTP_PT_L16_16K, 320};
    default:
        RENDER_ERR("Unexpected sample rate %d", static_cast<int>(rate));
        return {RTP_PT_L16_OTHER, static_cast<uint16_t>(rate / 1000 * 20)};
    }
}

bool rtp_unit_fits(uint16_t unit_bytes)
{
    return unit_bytes > 0 && RTP_HEADER_LEN + unit_bytes + SRTP_PACKET_ROOM <= RTP_PACKET_BUFFER_BYTES;
}

size_t rtp_build_packet(std::span<uint8_t> packet, std::span<const uint8_t> unit, uint8_t payload_type,
                        bool srtp_enabled)
{
    const size_t samples = unit.size() / 2;
    for (size_t i = 0; i < samples; ++i) {
        packet[RTP_HEADER_LEN + 2 * i] = unit[2 * i + 1];
        packet[RTP_HEADER_LEN + 2 * i + 1] = unit[2 * i];
    }

    // With SRTP the protection step takes the flag (it also renews the session); without it the
    // flag is taken here in one step, so a talk spurt announced meanwhile is never lost.
    const bool talkspurt =
        (srtp_enabled ? g_media_flags.new_talkspurt.load() : g_media_flags.new_talkspurt.exchange(0)) != 0;
    uint8_t marker = 0;
    if (talkspurt) {
        g_rtp_ssrc += RTP_SSRC_STEP;
        g_rtp_timestamp = RTP_TALKSPURT_TIMESTAMP;
        marker = RTP_MARKER;
    }
    packet[0] = RTP_VERSION_BYTE;
    packet[1] = static_cast<uint8_t>(payload_type | marker);
    put_be16(&packet[2], g_rtp_seq++);
    put_be32(&packet[4], g_rtp_timestamp);
    g_rtp_timestamp += static_cast<uint32_t>(samples);
    put_be32(&packet[8], srtp_enabled ? g_rtp_ssrc : RTP_SSRC_UNPROTECTED);
    return RTP_HEADER_LEN + samples * 2;
}

std::atomic<uint64_t> g_pb_ticks_skipped{0};
PacingLateness g_pb_wake_lateness;

int duvo_audio_render_playback()
{
    using platform::EventReset;
    const uint32_t rate = g_device_streams.pb_rate.load();
    bool srtp_started = false;
    render_state st;

    // Every way out of the start-up and the loop ends here.
    auto finish = [&](int line) {
        DUVO_LOG(DUVO_DBG_WRN, "%d: render playback thread Exit .............", line);
        if (srtp_started)
            duvo_srtp_tx_shutdown();
        return 0;
    };

    const platform::Event complete = platform::create_event(EventReset::kAuto, false, PB_COMPLETE_EVENT_NAME);
    if (!complete) {
        RENDER_ERR("Cannot create pb_complete_event event");
        return finish(__LINE__);
    }
    const platform::Event shutdown = platform::create_event(EventReset::kManual, false, PB_SHUTDOWN_EVENT_NAME);
    if (!shutdown) {
        RENDER_ERR("Unable to create shutdown event: %d.", static_cast<int>(platform::last_error()));
        return finish(__LINE__);
    }
    const platform::Event start_stop = platform::create_event(EventReset::kManual, false, PB_START_STOP_EVENT_NAME);
    if (!start_stop) {
        RENDER_ERR("Failed to create pb start stop event");
        return finish(__LINE__);
    }
    const platform::Event done = platform::create_event(EventReset::kAuto, false, AUD_PB_DONE_EVENT_NAME);
    if (!done) {
        RENDER_ERR("Unable to create playback done event: %d.", static_cast<int>(platform::last_error()));
        return finish(__LINE__);
    }
    DUVO_LOG(DUVO_DBG_WRN, "$$$ Successfully launched Kalvex Virtual USB Audio Playback thread $$$");

    st.format = rtp_send_format_for(rate);
    DUVO_LOG(DUVO_DBG_WRN, "Playback Render Thread is Running ............. %d-%d", st.format.unit_bytes,
             st.format.payload_type);
    if (!rtp_unit_fits(st.format.unit_bytes)) {
        RENDER_ERR("a speaker unit of %d bytes does not fit the %d-byte packet buffer", st.format.unit_bytes,
                   static_cast<int>(RTP_PACKET_BUFFER_BYTES));
        return finish(__LINE__);
    }

    if (duvo_srtp_tx_init() != srtp_err_status_ok)
        return finish(__LINE__);  // logged under duvo_srtp_tx_init
    srtp_started = true;
    duvo_srtp_fill_tx_policy();
    duvo_srtp_clear_sessions();

    // Real-time scheduling is a wish, not a need: without the privilege the thread runs on as it is.
    // A refusal is said once for the process by the platform.
    if (platform::set_current_thread_realtime()) {
        DUVO_LOG(DUVO_DBG_WRN, "*** Render:AvSetMmThreadCharacteristics Success ****");
        DUVO_LOG(DUVO_DBG_WRN, "*** AvSetMmThreadPriority Success ****");
    }

    // The ticks sleep to absolute deadlines on the monotonic clock: no timer object to arm.
    DUVO_LOG(DUVO_DBG_WRN, "Init timer for Windows 10/8");
    done.set();

    const platform::WaitItem stop = platform::stop_request_item();
    PacingClock pacing;
    for (;;) {
        const int64_t planned_ns = pacing.next_ns;
        const PacingWake wake = pacing_wait(pacing, shutdown, start_stop, stop);
        if (wake != PacingWake::tick) {
            if (wake == PacingWake::failed)
                RENDER_ERR("render wait failed: %d", static_cast<int>(platform::last_error()));
            break;
        }
        // The wait starts a new grid of ticks only for a new stream.
        if (pacing.next_ns != planned_ns)
            st.accept_wait_until_ns = pacing.next_ns + RENDER_ACCEPT_WAIT_NS;
        const int64_t woke_ns = platform::now_ns();
        pacing_note_lateness(g_pb_wake_lateness, woke_ns - pacing.next_ns);
        render_tick(st, woke_ns);
        if (!soft_dev_pb_ack_direct())
            complete.set();
        const uint64_t skipped = pacing_advance(pacing, woke_ns);
        g_pb_ticks_skipped.fetch_add(skipped, std::memory_order_relaxed);
        if (skipped > 0)
            DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Render: %llu ticks behind, resynchronised (%llu ticks dropped in %llu resyncs)",
                             static_cast<unsigned long long>(skipped), static_cast<unsigned long long>(pacing.skipped),
                             static_cast<unsigned long long>(pacing.resyncs));
    }
    DUVO_LOG(DUVO_DBG_WRN, "Render playback thread received shutdown event");
    return finish(__LINE__);
}
