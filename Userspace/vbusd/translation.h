// Between the kernel's USB/IP stream of an attached port and the emulated device's dialect (one
// message per request, little-endian replies, ten packet descriptors per isochronous reply, one
// request per 10 ms tick). A record and free functions: no I/O, so every case can be driven by a
// table. What each function wants sent comes back in a translation_output.
//
// What the bus does in between:
// - SET_CONFIGURATION reaches the bus (the controller answers only SET_ADDRESS itself): answered here.
// - Isochronous replies to the kernel carry exactly the request's number_of_packets descriptors,
//   with the kernel's own offsets and lengths; actual_length is the sum of the packets' actual lengths.
// - A speaker request is acknowledged with every byte transferred.
// - Speaker requests (a few 1 ms packets each) are gathered into device requests of ten packets
//   (10 ms) and completed when the device completes the request holding their last packet; a stream
//   stop (an unlink of a speaker request, a SET_INTERFACE, or a kernel quiet while the device holds
//   none of its groups) sends the partial group.
// - The device's 10 ms microphone reply is spread over the kernel's microphone requests (1 ms each),
//   in whole 16-bit samples; one device request is open at a time, and only while the kernel waits.
//   When the kernel takes back its last microphone request the device's open one is cancelled.
// - Unlinks of requests the bus holds (speaker and microphone requests) are answered here; unlinks
//   of requests the device holds are passed on.
// - A reply for a request the kernel no longer has is dropped; so is a reply that does not fit its
//   request (size, length, packet count, direction, status), with a rate-limited line.
// The device sees requests numbered by the bus, one after the other from 1.
#pragma once

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "vbusd/kernel_stream.h"

namespace vbusd {

// Packets (1 ms each at full speed) in one device request.
inline constexpr uint32_t kGroupPackets = 10;
inline constexpr int32_t kStatusConnReset = -ECONNRESET;
inline constexpr int32_t kStatusStall = -32;       // -EPIPE

// Each kind of translation is named in the log the first time it happens.
enum class translation_kind : uint8_t {
    set_configuration,
    speaker_grouping,
    speaker_completion,
    microphone_spreading,
    unlink_answered,
    unlink_passed,
    stale_reply,
    misfit_reply,
    count_,
};

struct log_note {
    uint32_t level = 0;  // DUVO_DBG_* numbering
    std::string text;
};

struct translation_output {
    std::vector<std::vector<uint8_t>> to_kernel;  // each one whole message for the stream
    std::vector<std::vector<uint8_t>> to_device;  // each one packet
    std::vector<log_note> notes;
};

// A request the device holds for the kernel: a control or interrupt submission, or an unlink.
struct passed_request {
    usbip_header kernel;  // the kernel's header, host order
    uint32_t target = 0;  // an unlink's: the device seqnum it cancels
};

struct speaker_urb {
    usbip_header kernel;
    std::vector<usbip_iso_packet_descriptor> packets;
    uint64_t last_group = 0;  // the group holding its last packet
    bool unlinked = false;    // answered by an unlink: completes with nothing sent
};

struct speaker_group {
    uint64_t id = 0;
    usbip_header base;  // devid, ep, transfer_flags and interval of its first request
    std::vector<uint8_t> data;
    std::vector<uint32_t> lengths;
};

struct microphone_urb {
    usbip_header kernel;
    std::vector<usbip_iso_packet_descriptor> packets;
};

struct bus_translation {
    uint32_t next_device_seq = 1;
    std::map<uint32_t, passed_request> passed;  // by device seqnum
    std::set<uint32_t> shown;                    // answered by the bus, shown to the device

    std::deque<speaker_urb> speaker;            // oldest first
    speaker_group partial;                       // lengths empty: none
    uint64_t next_group = 1;
    std::map<uint32_t, uint64_t> groups_sent;    // device seqnum -> group id

    std::deque<microphone_urb> microphone;       // waiting for audio, oldest first
    std::deque<std::vector<uint8_t>> mic_chunks; // 1 ms pieces of the last device reply
    std::optional<uint32_t> mic_request;         // the open device request
    uint32_t mic_request_length = 0;

    bool verbose = false;  // a detail line per request
    std::array<bool, static_cast<size_t>(translation_kind::count_)> named{};
    uint64_t misfits = 0;
    uint64_t stale = 0;
};

// One request of the kernel.
void kernel_request_in(bus_translation& t, const kernel_request& req, translation_output& out);
// One reply packet of the device, as it arrived.
void device_reply_in(bus_translation& t, std::span<const uint8_t> packet, translation_output& out);
// A request the bus has answered itself, shown to the device all the same: the device takes the
// host's read of its report descriptor as the end of its enumeration. Its reply is dropped.
void show_device(bus_translation& t, const kernel_request& req, translation_output& out);
// Sends the partial speaker group now (a stream stopped, or the kernel went quiet).
void flush_speaker_group(bus_translation& t, translation_output& out);
bool speaker_group_waiting(const bus_translation& t);
// A partial group waits and a quiet kernel would mean its stream has paused or ended: none of the
// kernel's speaker requests waits for a group the device holds. While one does, the kernel waits for
// the device (which holds the host's audio until the phone takes it), and the group is not sent short.
bool speaker_group_due(const bus_translation& t);

}  // namespace vbusd
