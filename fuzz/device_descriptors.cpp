// A plugged-in device's answers to the bus service's descriptor reads, which the service (root)
// checks before the kernel sees anything: any bytes as each answer, then the gate of a device that
// was accepted with any request of the kernel.
//
// Input: one mode byte (bit 0: each record is a whole reply, header included; otherwise only its
// data, under the header of the request it answers), then records of a 16-bit length and that many
// bytes. The speakerphone's own answers are the seed.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "fuzz_support.h"
#include "vbusd/descriptor_check.h"
#include "vbusd/descriptor_read.h"
#include "vbusd/device_gate.h"
#include "vbusd/kernel_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool once = [] {
        fuzz::quiet_full_log();
        return true;
    }();
    (void)once;
    FuzzedDataProvider in(data, size);
    const bool whole = (in.ConsumeIntegral<uint8_t>() & 1) != 0;

    vbusd::descriptor_read read;
    vbusd::accepted_device accepted;
    std::vector<uint8_t> request = vbusd::read_begin(read, 1);
    std::string refusal;
    std::vector<std::vector<uint8_t>> answers;
    while (!request.empty() && in.remaining_bytes() > 0) {
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 2048);
        const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(n);
        answers.push_back(bytes);
        std::vector<uint8_t> reply;
        if (whole) {
            reply = bytes;
        } else {
            const vbusd::usbip_header asked = vbusd::decode_usbip_header(
                std::span<const uint8_t>(request).first<vbusd::USBIP_HEADER_SIZE>(), vbusd::usbip_byte_order::network);
            vbusd::usbip_header h;
            h.command = vbusd::RET_SUBMIT;
            h.seqnum = asked.seqnum;
            h.direction = 1;
            h.set_actual_length(static_cast<uint32_t>(bytes.size()));
            vbusd::append_usbip_header(reply, h, vbusd::usbip_byte_order::little);
            reply.insert(reply.end(), bytes.begin(), bytes.end());
        }
        const vbusd::read_step step = vbusd::read_reply_in(read, reply, accepted);
        refusal = step.refusal;
        request = step.request;
    }
    // Each answer on its own through every check, whatever stage it reached.
    for (const std::vector<uint8_t>& a : answers) {
        vbusd::device_shape d;
        vbusd::configuration_shape c;
        uint16_t language = 0;
        vbusd::check_device_descriptor(a, d);
        vbusd::check_configuration(a, c);
        vbusd::check_report_descriptor(a);
        vbusd::check_languages(a, &language);
        vbusd::check_string(1, a);
    }
    if (!request.empty() || !refusal.empty() || accepted.descriptors.device.empty())
        return 0;
    // Accepted: the kernel's requests against its gate.
    vbusd::device_gate gate;
    gate.device = accepted;
    vbusd::kernel_stream stream;
    vbusd::stream_feed(stream, in.ConsumeRemainingBytes<uint8_t>());
    vbusd::kernel_request req;
    for (int i = 0; i < 256 && vbusd::stream_next(stream, req) == vbusd::stream_status::request; ++i) {
        vbusd::translation_output out;
        vbusd::gate_request(gate, req, out);
    }
    return 0;
}
