#include "usbdev/audio_class_requests.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "common/config_block.h"
#include "common/device_volumes.h"
#include "common/media_flags.h"
#include "common/session_state.h"
#include "platform/log/hex_dump.h"
#include "platform/log/log.h"
#include "platform/sync/event.h"
#include "usbdev/descriptors.h"
#include "usbdev/phone_notices.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/standard_requests.h"
#include "usbdev/stream_state.h"
#include "usbdev/volume_scale.h"

pc_key_random_source g_pc_key_random_source = os_random_bytes;

namespace {

constexpr const char* OP_NAME = "process_audio_class_specific_requests";

// Error lines carry the handler's name whichever helper writes them.
#define AUDIO_ERR(...)                                                   \
    do {                                                                 \
        if (LOG_LEVEL.load(std::memory_order_relaxed) >= DUVO_DBG_ERR) \
            log_error_line(OP_NAME, __LINE__, __VA_ARGS__);              \
    } while (0)

// A broken random source must not keep the device loop drawing for ever.
constexpr int kKeyDrawLimit = 64;
// Base64 of the 30 key bytes: 40 characters, no padding.
constexpr size_t kPcKeyTextLen = 40;

void answer(usb_reply_sink& dev, const usbip_header& req, std::span<const uint8_t> data, const char* label)
{
    const size_t len = frame_control_reply(g_usb_write_buf, req, data);
    if (len == 0 || !soft_dev_write_reply(dev, len, label))
        AUDIO_ERR("Write dev failed");
}

void answer_u16(usb_reply_sink& dev, const usbip_header& req, uint16_t v, const char* label)
{
    const std::array<uint8_t, 2> le = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    answer(dev, req, le, label);
}

void send_number(phone_notice notice, unsigned value)
{
    char text[12];
    const int n = std::snprintf(text, sizeof text, "%u", value);
    tell_phone(notice, {.text = std::string_view(text, static_cast<size_t>(n))});
}

// The stream events are the ones the device loop opened; without it there is nobody to tell.
void stream_event(const char* name, bool run)
{
    const platform::Event ev = platform::open_event(name);
    if (!(run ? ev.set() : ev.reset()))
        AUDIO_ERR("cannot %s %s", run ? "set" : "reset", name);
}

bool phone_takes_streams()
{
    return device_mode() && soft_device_state.load() >= ENUMERATING_COMPLETED;
}

// Draws a key none of whose bytes is zero: the phone keeps it as zero-terminated text.
bool make_pc_srtp_key(std::span<uint8_t, SRTP_MASTER_LEN> key)
{
    for (int attempt = 0; attempt < kKeyDrawLimit; ++attempt) {
        const int status = g_pc_key_random_source(key);
        if (status != 0) {
            AUDIO_ERR("srtp key generation failed with error code %d", status);
            return false;
        }
        if (std::find(key.begin(), key.end(), uint8_t{0}) == key.end())
            return true;
        DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Not a valid srtp key length. Generating key again..");
    }
    AUDIO_ERR("srtp key generation failed: %d draws, each with a zero byte", kKeyDrawLimit);
    return false;
}

// --- Interface 0: the feature units.

void mute_control(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req,
                  std::span<const uint8_t> data, bool mic)
{
    std::atomic<uint8_t>& flag = mic ? m_bMuteMic : m_bMuteSpeaker;
    const char* name = mic ? "m_bMuteMic" : "m_bMuteSpeaker";
    switch (setup.bRequest) {
    case UAC_SET_CUR: {
        if (data.empty()) {
            AUDIO_ERR("MUTE CONTROL SET_CUR without its value byte: ignored");
            answer(dev, req, {}, "MUTE_CONTROL SET_CUR");
            return;
        }
        flag = data[0] != 0 ? 1 : 0;
        DUVO_LOG(DUVO_DBG_VDBG, "MUTE CONTROL sets %s %d", name, flag.load());
        send_number(mic ? phone_notice::mic_mute : phone_notice::speaker_mute, data[0]);
        answer(dev, req, {}, "MUTE_CONTROL SET_CUR");
        return;
    }
    case UAC_GET_CUR: {
        const std::array<uint8_t, 1> cur = {flag.load()};
        DUVO_LOG(DUVO_DBG_VDBG, "MUTE CONTROL get returns %s %d", name, cur[0]);
        answer(dev, req, cur, "MUTE_CONTROL GET_CUR");
        return;
    }
    default:
        return;  // no reply
    }
}

void volume_control(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req,
                    std::span<const uint8_t> data, bool mic)
{
    std::atomic<uint16_t>& volume = mic ? m_wVolMic : m_wVolSpeaker;
    const char* name = mic ? "m_wVolMic" : "m_wVolSpeaker";
    // The host counts in 1/256 dB, the phone 0 to 100 (usbdev/volume_scale.h); the stored value is the phone's.
    switch (setup.bRequest) {
    case UAC_GET_MIN:
        DUVO_LOG(DUVO_DBG_VDBG, "VOLUME_CONTROL GET_MIN -50 dB (0x%4.4x)", static_cast<uint16_t>(kVolumeMinRaw));
        DUVO_LOG(DUVO_DBG_VDBG, "Sizes: total:%d cmd_submit:%d ret_submit:%d cmd_unlink:%d ret_unlink:%d",
                 static_cast<int>(USBIP_HEADER_SIZE), 28, 20, 4, 4);
        answer_u16(dev, req, static_cast<uint16_t>(kVolumeMinRaw), "VOLUME_CONTROL GET_MIN");
        return;
    case UAC_GET_MAX:
        DUVO_LOG(DUVO_DBG_VDBG, "VOLUME_CONTROL GET_MAX 0 dB (0x%4.4x)", static_cast<uint16_t>(kVolumeMaxRaw));
        answer_u16(dev, req, static_cast<uint16_t>(kVolumeMaxRaw), "VOLUME_CONTROL GET_MAX");
        return;
    case UAC_GET_RES:
        DUVO_LOG(DUVO_DBG_VDBG, "VOLUME_CONTROL GET_RES returning 0.5 dB (0x%4.4x)",
                 static_cast<uint16_t>(kVolumeResRaw));
        answer_u16(dev, req, static_cast<uint16_t>(kVolumeResRaw), "VOLUME_CONTROL GET_RES");
        return;
    case UAC_GET_CUR: {
        const uint16_t v = volume.load();
        DUVO_LOG(DUVO_DBG_VDBG, "VOL CONTROL returns %s = 0x%2.2x-%2.2x", name, v >> 8, v & 0xFF);
        answer_u16(dev, req, static_cast<uint16_t>(host_volume_of(v)), "VOLUME_CONTROL GET_CUR");
        return;
    }
    case UAC_SET_CUR: {
        if (data.size() < 2) {
            AUDIO_ERR("VOL CONTROL SET_CUR with %d value bytes, 2 needed: ignored", static_cast<int>(data.size()));
            answer(dev, req, {}, "VOLUME_CONTROL SET_CUR");
            return;
        }
        const auto host = static_cast<int16_t>(data[0] | data[1] << 8);
        const uint16_t v = phone_volume_of(host);
        volume = v;
        DUVO_LOG(DUVO_DBG_VDBG, "VOL CONTROL sets %s = 0x%2.2x-%2.2x (host %.2f dB)", name, v >> 8, v & 0xFF,
                 host / 256.0);
        send_number(mic ? phone_notice::mic_volume : phone_notice::speaker_volume, v);
        answer(dev, req, {}, "VOLUME_CONTROL SET_CUR");
        return;
    }
    default:
        return;  // no reply
    }
}

void audio_control(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req,
                   std::span<const uint8_t> data, uint8_t d0, uint8_t d1)
{
    const uint8_t selector = static_cast<uint8_t>(setup.wValue >> 8);
    const bool mic = (setup.wIndex >> 8) == MIC_FEATURE_UNIT_ID;
    switch (selector) {
    case MUTE_CONTROL:
        mute_control(dev, setup, req, data, mic);
        return;
    case VOLUME_CONTROL:
        volume_control(dev, setup, req, data, mic);
        return;
    default:
        AUDIO_ERR("Request Falls under other Category data:%s",
                  platform::hex_bytes(std::array{d0, d1}, {.between = "-"}).c_str());
        dump_usbip_header(req);
        AUDIO_ERR("Need to handle this, But still continuing by replying the request");
        answer(dev, req, {}, nullptr);
        return;
    }
}

// --- Interfaces 1 and 2: the streams.

void speaker_idle(const usbip_header& req)
{
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Spk Idle");
    DUVO_LOG(DUVO_DBG_VDBG, "Spk Idle  --> %d", static_cast<int>(req.seqnum));
    g_media_flags.spk_active = 0;
    if (phone_takes_streams())
        tell_phone(phone_notice::speaker_stop);
    stream_event(PB_START_STOP_EVENT_NAME, false);
    g_media_flags.playback_acked = 0;
}

void speaker_active(const usbip_header& req)
{
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Spk Active");
    DUVO_LOG(DUVO_DBG_VDBG, "Spk Active --> %d", static_cast<int>(req.seqnum));
    g_media_flags.spk_active = 1;

    // Every start in front of the phone gets a key of its own. It is complete in g_media_flags.srtp_tx_key
    // before g_media_flags.new_talkspurt tells the render side to build a session from it.
    const bool to_phone = phone_takes_streams();
    std::array<uint8_t, SRTP_MASTER_LEN> key{};
    const bool have_key = to_phone && make_pc_srtp_key(key);
    if (have_key) {
        std::memcpy(g_media_flags.srtp_tx_key, key.data(), key.size());
        g_media_flags.srtp_tx_key[SRTP_MASTER_LEN] = 0;
    }

    if (!device_mode()) {
        stream_event(PB_START_STOP_EVENT_NAME, true);
    } else {
        // The first speaker packet releases the render thread.
        g_media_flags.new_talkspurt = 1;
        g_device_run.first_render_pk = 1;
        DUVO_LOG(DUVO_DBG_VDBG, "Spk Active --> first_render_pk %d", 1);
    }

    if (have_key) {
        std::array<unsigned char, kPcKeyTextLen + 1> text{};
        const int n = EVP_EncodeBlock(text.data(), key.data(), static_cast<int>(key.size()));
        tell_phone(phone_notice::speaker_key,
                   {.text = std::string_view(reinterpret_cast<const char*>(text.data()), static_cast<size_t>(n))});
        OPENSSL_cleanse(text.data(), text.size());
        tell_phone(phone_notice::speaker_start);
    }
    OPENSSL_cleanse(key.data(), key.size());
}

void mic_idle()
{
    g_media_flags.mic_active = 0;
    stream_event(CP_START_STOP_EVENT_NAME, false);
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Mic Idle");
    if (phone_takes_streams())
        tell_phone(phone_notice::mic_stop);
    g_media_flags.mic_ready = 0;
    if (device_mode())
        g_media_flags.srtp_key_present = 0;
    g_media_flags.srtp_key_error = 0;
}

void mic_active()
{
    g_device_run.mic_starts.fetch_add(1);
    // Units left from an earlier stream would only add delay. In the default mode the phone's packets
    // come at the network's pace, so the first reply waits for a small pre-fill; the re-route capture
    // writes a unit for each open request and needs none.
    g_cp_ring.start_stream(device_mode() ? CP_PREFILL_UNITS : 0);
    g_media_flags.mic_active = 1;
    stream_event(CP_START_STOP_EVENT_NAME, true);
    DUVO_LOG_LIMITED(DUVO_DBG_WRN, "Mic Active");
    g_media_flags.srtp_key_error = 0;
    if (phone_takes_streams())
        tell_phone(phone_notice::mic_start);
}

void speaker_stream(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req)
{
    DUVO_LOG(DUVO_DBG_VDBG, "Request Falls under AUDIO_OUT_INTERFACE_NUM Category ");
    if (setup.bRequest != USB_REQ_SET_INTERFACE)
        return;  // no reply
    switch (setup.wValue & 0xFF) {
    case 0:
        speaker_idle(req);
        break;
    case 1:
        speaker_active(req);
        break;
    default:
        break;
    }
    DUVO_LOG(DUVO_DBG_VDBG, "SET_INTERFACE AUDIO_OUT ");
    answer(dev, req, {}, nullptr);
}

void mic_stream(usb_reply_sink& dev, const usb_setup_packet& setup, const usbip_header& req)
{
    DUVO_LOG(DUVO_DBG_VDBG, "Request Falls under AUDIO_IN_INTERFACE_NUM Category ");
    if (setup.bRequest != USB_REQ_SET_INTERFACE)
        return;  // no reply
    switch (setup.wValue & 0xFF) {
    case 0:
        mic_idle();
        break;
    case 1:
        mic_active();
        break;
    default:
        break;
    }
    DUVO_LOG(DUVO_DBG_VDBG, "SET_INTERFACE AUDIO_IN ");
    answer(dev, req, {}, nullptr);
}

}  // namespace

int os_random_bytes(std::span<uint8_t> out)
{
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

void process_audio_class_specific_requests(usb_reply_sink& dev, const usb_setup_packet& setup,
                                           const usbip_header& req, std::span<const uint8_t> data_stage)
{
    // Bytes the request did not carry print as zero.
    const uint8_t d0 = data_stage.size() > 0 ? data_stage[0] : 0;
    const uint8_t d1 = data_stage.size() > 1 ? data_stage[1] : 0;
    DUVO_LOG(DUVO_DBG_VDBG, "%s Class Specific Request wIndex:%4.4x wValue:%4.4x req:%2.2x data:%s",
             (setup.bmRequestType & 0x80) != 0 ? "Get" : "Set", setup.wIndex, setup.wValue, setup.bRequest,
             platform::hex_bytes(std::array{d0, d1}, {.between = "-"}).c_str());

    switch (setup.wIndex & 0xFF) {
    case 0:
        audio_control(dev, setup, req, data_stage, d0, d1);
        return;
    case AUDIO_OUT_INTERFACE_NUM:
        speaker_stream(dev, setup, req);
        return;
    case AUDIO_IN_INTERFACE_NUM:
        mic_stream(dev, setup, req);
        return;
    default:
        return;  // no reply
    }
}

void install_audio_class_requests()
{
    g_class_request_handlers.audio_class = process_audio_class_specific_requests;
}
