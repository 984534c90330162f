// A simulated USB host with its virtual bus driver, for the emulated device to talk to.
//
// It listens where KALVEX_BUS points (unix:PATH, protocol in platform/bus/unix_bus_protocol.h) and
// plays the bus driver: identity, exclusive open, free ports, plug-in and unplug. Once a device is
// plugged in it plays the host the way an operating system does: reads and checks the descriptors,
// configures the device, reads the HID report descriptor, sets the feature units and the
// indicators, keeps interrupt IN requests pending, and runs both audio streams, unlinking what is
// outstanding when a stream stops. Everything runs on the thread that calls run().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "descriptor_check.h"

namespace usbsim {

struct sim_options {
    std::string socket_path;
    uint32_t duration_s = 0;  // 0: until stop()
    std::string interface_class = "{D35F7840-6A0C-11D2-B841-00C04FAD5171}";
    std::vector<std::string> hardware_ids = {"root\\Lumbrik"};
    std::vector<uint8_t> busy_ports;  // reported in use besides port 0
    uint32_t out_requests = 50;       // speaker requests acknowledged before the speaker stops
    uint32_t in_requests = 50;        // microphone requests completed after its first sound before it stops
    uint32_t window = 4;              // isochronous requests kept outstanding per stream
    uint32_t interrupt_requests = 2;  // interrupt IN requests kept pending
    uint32_t await_hid_reports = 0;   // input reports to wait for before the host lets go
    uint32_t reply_timeout_ms = 3000; // a request (or a stalled stream) is given up after this
    // A stream's first request, and the microphone's first sound, wait for the device's audio path
    // (and so the phone) to start: on a loaded machine that takes longer than a reply.
    uint32_t start_timeout_ms = 30000;
    double tone_hz = 440;
    // Host hold-ups of the microphone stream: after `after` completed microphone requests the host
    // submits none until its outstanding ones are answered and then none for `ms` more, so the device
    // has no microphone request pending for that long. Noted in the stamp log as mic_gap and mic_gap_end.
    struct in_gap {
        uint32_t after = 0;
        uint32_t ms = 0;
    };
    std::vector<in_gap> in_gaps;  // in the order they come
    // Where to log the stamps of the speaker units sent and the microphone units received (stamp.h);
    // empty: the audio carries no stamps.
    std::string stamps_path;
};

struct sim_report {
    bool enumerated = false;
    uint16_t vendor = 0, product = 0;
    std::string product_string, manufacturer_string, serial_string;
    uint32_t interfaces = 0;
    std::vector<std::string> descriptor_errors;
    std::vector<std::string> descriptor_warnings;
    std::vector<std::string> protocol_errors;
    std::vector<std::string> hid_reports;  // hex, in arrival order
    uint64_t iso_out_requests = 0;         // acknowledged speaker requests
    uint64_t iso_in_bytes = 0;             // microphone audio received
    uint32_t mic_tone_hz = 0;
    uint64_t unanswered = 0;
    uint64_t control_requests = 0;
    uint64_t unlinks = 0;
    uint64_t dropped_at_unplug = 0;
    uint32_t plug_ins = 0, unplugs = 0, sessions_completed = 0;
    int port = 0;
};

class host_sim {
public:
    explicit host_sim(sim_options options);
    ~host_sim();
    host_sim(const host_sim&) = delete;
    host_sim& operator=(const host_sim&) = delete;

    // Starts listening; false (and a line saying why) when the socket cannot be made.
    bool listen();
    // Serves the bus and plays the host until stop(), the duration, or a failure of the listening
    // socket. listen() first.
    void run();
    // Safe from any thread and from a signal handler.
    void stop();

    // Waits (real time) until n host sessions have run to their end; false after timeout_ms.
    bool wait_sessions(uint32_t n, uint32_t timeout_ms) const;

    // Valid once run() has returned.
    const sim_report& report() const { return report_; }
    std::string report_json() const;

    // Where event lines go (standard output unless replaced before run()).
    std::function<void(const std::string&)> on_event;

private:
    struct impl;
    std::unique_ptr<impl> impl_;
    sim_report report_;
};

}  // namespace usbsim
