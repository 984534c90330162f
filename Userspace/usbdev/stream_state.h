// The emulated device's stream state, in two process-wide records by lifetime: what holds for the
// whole process (the rates the host is offered, the debug aid, the first request), and what one
// phone session's device run starts afresh. Every field is one atomic word.
#pragma once

#include <atomic>
#include <cstdint>

// Each stream's rate until the re-route device choice finds another.
inline constexpr uint32_t STREAM_START_RATE_HZ = 48000;

// Lives as long as the process; the program never resets it.
struct device_streams {
    // Stream rates in Hz; written by the re-route device choice without a lock,
    // read by the descriptors and the render and capture threads.
    std::atomic<uint32_t> pb_rate{STREAM_START_RATE_HZ};
    std::atomic<uint32_t> cp_rate{STREAM_START_RATE_HZ};
    // 1: consumed speaker requests are freed but never acknowledged to the host (a debug aid, set by
    // the debug shell, read by the device loop).
    std::atomic<uint32_t> suppress_pb_ack{0};
    // 0 until the first request of the process has been processed (device-loop thread).
    std::atomic<uint32_t> first_req_seen{0};
};
extern device_streams g_device_streams;

// Back to how the process starts (tests).
void reset_device_streams();

// One phone session's device run: the worker resets it before every session starts.
struct device_run {
    // Set by the signal handler; the device loop then ends the session and clears it.
    std::atomic<uint32_t> signal_exit{0};
    // seqnum of the last request processed (device-loop thread).
    std::atomic<uint32_t> last_seqnum{0};
    // Set to 1 by the audio-class handler when the speaker becomes active in the default audio mode;
    // the next speaker request then releases the render thread and clears it.
    std::atomic<uint16_t> first_render_pk{0};
    // How often the host started the microphone: each start asks the phone for a new stream, which
    // may come with a new SSRC (read by the RTP receive thread).
    std::atomic<uint32_t> mic_starts{0};
};
extern device_run g_device_run;

// Every field back to 0: the start of a device run.
void reset_device_run();
