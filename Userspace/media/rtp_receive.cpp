#include "media/rtp_receive.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>

#include "common/media_flags.h"
#include "media/media_link.h"
#include "media/rtp_send.h"
#include "media/srtp_session.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/sync/clock.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "platform/sync/wait.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/descriptors.h"
#include "usbdev/stream_state.h"

std::atomic<uint32_t> g_rtp_rx_unexpected_types{0};

namespace {

// Errors of this thread carry the thread routine's name, whichever helper writes them.
#define RX_ERR(...)                                                                     \
    do {                                                                                \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR)                \
            log_error_line("samples_receive_thread", __LINE__, __VA_ARGS__);            \
    } while (0)

constexpr uint32_t kDropLogAfter = 200;       // one line per 201 refused datagrams
constexpr uint32_t kUnexpectedLogEvery = 200;  // at the 200th, 400th ... over the process lifetime
// Faults that could come with every datagram are logged for the 1st, 201st, 401st ...
constexpr uint32_t kErrorLogEvery = 200;
// Pause after a receive error, so a socket that fails at once every time is not spun on.
constexpr uint32_t kErrorBackoffMs = 10;
constexpr long kStopSeenWithinMs = 100;  // the longest a stop request waits for a receive to end

bool error_log_due(uint32_t& count)
{
    return count++ % kErrorLogEvery == 0;
}

const char* parse_problem(rtp_parse_result r)
{
    switch (r) {
    case rtp_parse_result::too_short:
        return "shorter than its RTP header";
    case rtp_parse_result::bad_version:
        return "not RTP version 2";
    case rtp_parse_result::bad_padding:
        return "padding beyond its payload";
    case rtp_parse_result::ok:
        break;
    }
    return "malformed";
}

// Converts samples to the microphone's rate and writes them as one mono entry.
void write_entry(rtp_rx_context& ctx, resampler_state& converter, std::span<const int16_t> samples)
{
    const size_t n = resampler_process(converter, samples, ctx.converted);
    for (size_t i = 0; i < n; ++i) {
        const uint16_t v = static_cast<uint16_t>(ctx.converted[i]);
        ctx.entry[2 * i] = static_cast<uint8_t>(v);
        ctx.entry[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    }
    if (n > 0)
        g_cp_ring.put(std::span<const uint8_t>(ctx.entry.data(), 2 * n), CP_FORMAT_MONO);
}

void linear_pcm_entry(rtp_rx_context& ctx, std::span<const uint8_t> payload)
{
    // A lone last byte is half a sample: it is left out rather than played.
    const size_t count = std::min(payload.size(), RTP_L16_MAX_ENTRY_BYTES) / 2;
    for (size_t i = 0; i < count; ++i)
        ctx.samples[i] = static_cast<int16_t>((payload[2 * i] << 8) | payload[2 * i + 1]);
    write_entry(ctx, ctx.from_l16, std::span<const int16_t>(ctx.samples.data(), count));
}

void g722_entries(rtp_rx_context& ctx, std::span<const uint8_t> payload)
{
    const size_t frames = payload.size() / G722_FRAME_BYTES;
    for (size_t f = 0; f < frames; ++f) {
        const G722Result rc = G722_DecodeFrame(&ctx.g722, &payload[f * G722_FRAME_BYTES], ctx.decoded.data());
        if (rc != G722Result::Success) {
            if (error_log_due(ctx.decode_errors))
                log_raw("G722_DecodeFrame return status error: %d\n", static_cast<int>(rc));
            continue;
        }
        std::array<int16_t, G722_FRAME_SAMPLES> pcm;
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = g722_float_to_pcm(ctx.decoded[i]);
        write_entry(ctx, ctx.from_g722, pcm);
    }
    // A piece shorter than a frame cannot be decoded without inventing codes: it is left out.
    const size_t rest = payload.size() % G722_FRAME_BYTES;
    if (rest != 0 && error_log_due(ctx.short_frames))
        RX_ERR("G.722 payload of %zu bytes ends in a %zu-byte piece: dropped", payload.size(), rest);
}

void count_drop(rtp_rx_context& ctx, uint32_t mic_active, uint32_t mic_ready, uint32_t srtp, uint32_t key)
{
    if (++ctx.drops > kDropLogAfter) {
        ctx.drops = 0;
        DUVO_LOG(DUVO_DBG_WRN,
                 "Dropping received Mic data Due to No ACK or No Key from phone state:%d ready:%d srtp:%d key:%d",
                 mic_active, mic_ready, srtp, key);
    }
}

// The phone's datagrams pass; another sender's are dropped without a line, another port's or
// another stream's with a rate-limited one (someone on the network is sending to the media port).
bool from_the_phone(rtp_rx_context& ctx, std::span<const uint8_t> datagram, const sockaddr_in& from, uint32_t stream,
                    int64_t now_ms)
{
    const rtp_rx_source source =
        rtp_rx_check_source(ctx.source, g_media_link.phone_addr, from, datagram, stream, now_ms);
    if (source == rtp_rx_source::phone)
        return true;
    if (source == rtp_rx_source::other_address)
        return false;
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    if (source == rtp_rx_source::other_port)
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Mic data from %s port %u dropped: the phone sends from port %u", text,
                         ntohs(from.sin_port), ntohs(ctx.source.port != 0 ? ctx.source.port : g_media_link.phone_addr.sin_port));
    else
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Mic data from %s with SSRC 0x%08X dropped: the phone's stream is 0x%08X", text,
                         rtp_ssrc_of(datagram), ctx.source.ssrc);
    return false;
}

}  // namespace

uint32_t rtp_ssrc_of(std::span<const uint8_t> datagram)
{
    if (datagram.size() < RTP_FIXED_HEADER_LEN)
        return 0;
    return (uint32_t{datagram[8]} << 24) | (uint32_t{datagram[9]} << 16) | (uint32_t{datagram[10]} << 8) | datagram[11];
}

rtp_rx_source rtp_rx_check_source(const rtp_rx_source_latch& latch, const sockaddr_in& phone, const sockaddr_in& from,
                                  std::span<const uint8_t> datagram, uint32_t stream, int64_t now_ms)
{
    if (from.sin_family != AF_INET || from.sin_addr.s_addr != phone.sin_addr.s_addr)
        return rtp_rx_source::other_address;
    const uint16_t port = phone.sin_port != 0 ? phone.sin_port : latch.port;
    if (port != 0 && from.sin_port != port)
        return rtp_rx_source::other_port;
    // Too short to name a stream: it is dropped later as malformed.
    if (!latch.ssrc_known || datagram.size() < RTP_FIXED_HEADER_LEN)
        return rtp_rx_source::phone;
    const bool new_stream = stream != latch.stream || now_ms - latch.last_ms >= RTP_RX_SSRC_IDLE_MS;
    if (rtp_ssrc_of(datagram) != latch.ssrc && !new_stream)
        return rtp_rx_source::other_ssrc;
    return rtp_rx_source::phone;
}

void rtp_rx_latch_source(rtp_rx_source_latch& latch, const sockaddr_in& from, std::span<const uint8_t> datagram,
                         uint32_t stream, int64_t now_ms)
{
    if (latch.port == 0)
        latch.port = from.sin_port;
    if (datagram.size() < RTP_FIXED_HEADER_LEN)
        return;
    latch.ssrc_known = true;
    latch.ssrc = rtp_ssrc_of(datagram);
    latch.stream = stream;
    latch.last_ms = now_ms;
}

rtp_parse_result rtp_parse(std::span<const uint8_t> packet, rtp_payload_view& view)
{
    if (packet.size() < RTP_FIXED_HEADER_LEN)
        return rtp_parse_result::too_short;
    const uint8_t b0 = packet[0];
    if ((b0 >> 6) != 2)
        return rtp_parse_result::bad_version;
    size_t header = RTP_FIXED_HEADER_LEN + 4 * size_t{static_cast<uint8_t>(b0 & 0x0F)};
    if (packet.size() < header)
        return rtp_parse_result::too_short;
    if ((b0 & 0x10) != 0) {
        if (packet.size() < header + 4)
            return rtp_parse_result::too_short;
        const size_t words = (size_t{packet[header + 2]} << 8) | packet[header + 3];
        header += 4 + 4 * words;
        if (packet.size() < header)
            return rtp_parse_result::too_short;
    }
    size_t end = packet.size();
    if ((b0 & 0x20) != 0) {
        const size_t padding = packet.back();
        if (padding == 0 || padding > end - header)
            return rtp_parse_result::bad_padding;
        end -= padding;
    }
    view.payload_type = packet[1] & 0x7F;
    view.offset = header;
    view.length = end - header;
    return rtp_parse_result::ok;
}

int16_t g722_float_to_pcm(float sample)
{
    const float r = sample >= 0.0f ? sample + 0.5f : sample - 0.5f;
    return static_cast<int16_t>(std::clamp(r, -32768.0f, 32767.0f));
}

bool rtp_rx_init(rtp_rx_context& ctx, uint32_t cp_rate)
{
    ctx.cp_rate = cp_rate;
    if (G722_DecoderInit(&ctx.g722, 0) != G722Result::Success)
        return false;
    // Each entry is at most 10 ms; it must fit a CP slot at the microphone's rate.
    if (static_cast<size_t>(cp_rate) / 100 * 2 > CP_SLOT_BYTES)
        return false;
    return resampler_init(ctx.from_g722, RTP_G722_RATE, cp_rate) &&
           resampler_init(ctx.from_l16, RTP_L16_RATE, cp_rate);
}

void rtp_rx_datagram(rtp_rx_context& ctx, size_t length, const sockaddr_in& from)
{
    const std::span<const uint8_t> received(ctx.buffer.data(), std::min(length, ctx.buffer.size()));
    const uint32_t stream = g_device_run.mic_starts.load();
    const int64_t now_ms = platform::now_ms();
    if (!from_the_phone(ctx, received, from, stream, now_ms))
        return;

    const uint32_t mic_active = g_media_flags.mic_active.load();
    const uint32_t mic_ready = g_media_flags.mic_ready.load();
    const uint32_t srtp = g_media_flags.srtp_enabled.load();
    const uint32_t key = g_media_flags.srtp_key_present.load();
    if (mic_active == 0 || mic_ready == 0) {
        count_drop(ctx, mic_active, mic_ready, srtp, key);
        return;
    }
    int rtp_length = static_cast<int>(std::min(length, ctx.buffer.size()));
    if (srtp != 0) {
        if (key == 0) {
            g_media_flags.srtp_key_error.fetch_or(SRTP_ERR_NO_KEY);
            count_drop(ctx, mic_active, mic_ready, srtp, key);
            return;
        }
        rtp_length = srtp_to_rtp(ctx.buffer, rtp_length);
        if (rtp_length < 0)
            return;  // logged by the SRTP side
    }
    g_media_flags.srtp_key_error.store(0);
    rtp_rx_latch_source(ctx.source, from, received.first(std::min(received.size(), RTP_FIXED_HEADER_LEN)), stream, now_ms);

    const std::span<const uint8_t> packet(ctx.buffer.data(), static_cast<size_t>(rtp_length));
    rtp_payload_view view;
    const rtp_parse_result parsed = rtp_parse(packet, view);
    if (parsed != rtp_parse_result::ok) {
        if (error_log_due(ctx.malformed))
            RX_ERR("datagram of %d bytes dropped: %s", rtp_length, parse_problem(parsed));
        return;
    }
    if (view.length == 0)
        return;
    const std::span<const uint8_t> payload = packet.subspan(view.offset, view.length);

    if (view.payload_type == RTP_PT_G722) {
        g722_entries(ctx, payload);
        return;
    }
    if (view.payload_type != RTP_PT_L16_48K) {
        if ((g_rtp_rx_unexpected_types.fetch_add(1) + 1) % kUnexpectedLogEvery == 0)
            DUVO_LOG(DUVO_DBG_WRN, "Mic data unexpected payload type %d", view.payload_type);
    }
    linear_pcm_entry(ctx, payload);
}

int samples_receive_thread()
{
    using platform::EventReset;
    std::unique_ptr<rtp_rx_context> ctx;
    auto finish = [&]() {
        duvo_srtp_rx_shutdown();
        return 0;
    };

    const platform::Event start_stop = platform::create_event(EventReset::kManual, false, CP_START_STOP_EVENT_NAME);
    if (!start_stop) {
        RX_ERR("Failed to create cp start stop event");
        return finish();
    }
    try {
        ctx = std::make_unique<rtp_rx_context>();
    } catch (const std::bad_alloc&) {
        RX_ERR("Insufficent Memory");
        return finish();
    }
    const uint32_t cp_rate = g_device_streams.cp_rate.load();
    if (!rtp_rx_init(*ctx, cp_rate)) {
        RX_ERR("no converter from the phone's audio to the microphone's %u Hz", cp_rate);
        return finish();
    }

    // The association bound the socket before it told the phone the port; an unbound one would
    // take datagrams on a port nobody was told of.
    const int fd = g_media_link.socket.load();
    if (!g_media_link.bound.load()) {
        RX_ERR("the media socket is not bound to a media port");
        return finish();
    }
    DUVO_LOG(DUVO_DBG_WRN, "Launched Samples receive thread ............. %d", static_cast<int>(cp_rate / 1000 * 20));
    duvo_srtp_fill_rx_policy();

    // Real-time scheduling is a wish, not a need: without the privilege the thread runs on as it is.
    // A refusal is said once for the process by the platform.
    if (platform::set_current_thread_realtime())
        DUVO_LOG(DUVO_DBG_WRN, "*** Capture:AvSetMmThreadCharacteristics Success ****");

    // While streaming the thread sleeps in the receive itself: one call a datagram. The session
    // shuts the socket down to end it; a stop request alone is seen within the receive's time-out.
    const timeval receive_bound{0, kStopSeenWithinMs * 1000};
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &receive_bound, sizeof receive_bound) != 0)
        RX_ERR("setsockopt SO_RCVTIMEO failed with error %d", errno);
    const platform::WaitItem stop = platform::stop_request_item();
    uint32_t receive_errors = 0;
    for (;;) {
        uint32_t r = platform::wait_any({stop, start_stop}, platform::kInfinite);
        if (r != platform::kWaitObject0 + 1) {
            if (r == platform::kWaitFailed)
                RX_ERR("receive wait failed: %d", static_cast<int>(platform::last_error()));
            break;
        }
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t n;
        do {
            n = ::recvfrom(fd, ctx->buffer.data(), ctx->buffer.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // A socket shut down under the thread reads as empty with no sender, at once, every time.
        if (n < 0 || (n == 0 && from_len == 0)) {
            if (n < 0 && error_log_due(receive_errors))
                RX_ERR("recvfrom failed with error %d", errno);
            if (platform::wait_one(stop, kErrorBackoffMs) == platform::kWaitObject0)
                break;
            continue;
        }
        rtp_rx_datagram(*ctx, static_cast<size_t>(n), from);
    }
    DUVO_LOG(DUVO_DBG_WRN, "Samples receive thread stopped");
    return finish();
}
