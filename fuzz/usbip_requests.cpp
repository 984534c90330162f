// The host's USB/IP requests as the device loop reads them from the bus: a sequence of packets of any
// length and content, mixed with the steps the audio and HID threads cause (a speaker slot consumed
// and acknowledged, a microphone unit written and a request completed, a phone event paired with an
// interrupt request), so the rings, the request lists and the unlinks see every order.
//
// Input: records of one operation byte, then for a packet a 16-bit length and that many bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <vector>

#include "common/media_flags.h"
#include "common/session_state.h"
#include "fuzz_support.h"
#include "platform/sync/event.h"
#include "usbdev/audio_class_requests.h"
#include "usbdev/device_loop.h"
#include "usbdev/hid_class_requests.h"
#include "usbdev/interrupt_endpoint.h"
#include "usbdev/request_lists.h"
#include "usbdev/rings.h"
#include "usbdev/routing.h"
#include "usbdev/stream_state.h"

namespace {

// The bus side: replies are counted and dropped; a write may fail as a closed bus's does.
class NullSink final : public usb_reply_sink {
public:
    bool write_reply(std::span<const uint8_t> reply) override
    {
        bytes += reply.size();
        return !fail;
    }
    size_t bytes = 0;
    bool fail = false;
};

// The session states the device loop runs in.
constexpr uint32_t kStates[] = {NOT_INITIALIZED, CONNECTING, ENUMERATING, ENUMERATING_COMPLETED, PAIRED};

void fresh_state()
{
    audio_rings_reset();
    reset_request_lists();
    {
        platform::CsGuard lock(g_hid_report_lock);
        g_hid_report_queue.clear();
    }
    reset_device_run();
    reset_media_flags();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        fuzz::quiet_full_log();
        install_audio_class_requests();
        install_hid_class_requests();
        return true;
    }();
    (void)once;
    static const platform::Event pb_complete = platform::create_event(platform::EventReset::kAuto, false);
    static const platform::Event cp_complete = platform::create_event(platform::EventReset::kAuto, false);
    static const platform::Event int_complete = platform::create_event(platform::EventReset::kAuto, false);

    fresh_state();
    FuzzedDataProvider in(data, size);
    soft_device_state = kStates[in.ConsumeIntegralInRange<size_t>(0, std::size(kStates) - 1)];
    NullSink sink;
    std::vector<uint8_t> packet;
    std::array<uint8_t, PB_SLOT_BYTES> render{};
    while (in.remaining_bytes() > 0) {
        switch (in.ConsumeIntegralInRange<uint8_t>(0, 7)) {
        case 0:
        case 1:
        case 2: {  // a request packet, read whole as the bus delivers it
            packet = in.ConsumeBytes<uint8_t>(in.ConsumeIntegral<uint16_t>());
            if (process_dev_data(sink, packet) == -1)
                return 0;  // the device loop reads no more
            break;
        }
        case 3: {  // the render thread takes a slot, and the loop acknowledges the oldest taken
            {
                g_pb_ring.take(render, in.ConsumeBool() ? 1 : 2);
            }
            pb_complete.set();
            soft_dev_pb_ack(sink, pb_complete);
            break;
        }
        case 4: {  // the receive side writes a microphone unit, and the loop completes a request
            const std::vector<uint8_t> unit = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, CP_SLOT_BYTES + 8));
            g_cp_ring.put(unit, in.ConsumeIntegral<uint16_t>());
            cp_complete.set();
            soft_dev_cp_complete(sink, cp_complete);
            break;
        }
        case 5: {  // a phone event for the host, paired with an open interrupt request
            hid_request rec;
            rec.type = in.ConsumeIntegral<uint16_t>();
            rec.value = in.ConsumeIntegral<uint16_t>();
            rec.flag = in.ConsumeIntegral<uint32_t>();
            in.ConsumeData(rec.data.data(), rec.data.size());
            queue_hid_request(rec);
            interrupt_ep_pair_once(int_complete);
            soft_dev_int_complete(sink);
            break;
        }
        case 6:  // the bus stops taking replies, or takes them again
            sink.fail = !sink.fail;
            break;
        default:
            soft_device_state = kStates[in.ConsumeIntegralInRange<size_t>(0, std::size(kStates) - 1)];
            break;
        }
    }
    return 0;
}
