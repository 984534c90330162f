// The simulated phone: announces itself to the PC, serves the control link (TLS 1.2 or plain TCP),
// answers the PC's requests as the PC expects, sends its keepalive byte and, on a schedule, the
// messages a phone sends on its own. It takes the PC's RTP (SRTP when on) and measures it, and once
// the PC's microphone request is answered it sends a tone as RTP every 10 ms. One thread does all
// of it; tests run it in-process.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "injections.h"
#include "mic_source.h"
#include "pc_stream.h"
#include "speaker_stats.h"
#include "srtp_keys.h"
#include "stamp.h"
#include "summary.h"

namespace phone_sim {

enum class Transport { tls, tcp };

struct Options {
    Transport transport = Transport::tls;
    std::string mode = "Normal";             // the mode text of the mode answer
    bool reject_code = false;                 // answer a pair code with "Failed"
    bool silent = false;                      // send no keepalive
    std::chrono::milliseconds duration{0};    // end after this long; 0 runs until stopped
    std::string cert_dir = "phone-sim-certs"; // ca.pem, phone-cert.pem, phone-key.pem
    bool tls13_only = false;                  // offer TLS 1.3 alone, which the PC must refuse
    bool once = false;                        // end when the first link ends
    std::string phone_ip = "127.0.0.1";      // announced, listened on, and named in the certificate
    uint16_t announce_port = 2080;            // the PC's discovery port, on 127.0.0.1
    uint16_t control_port = 24804;            // 0 takes any free port
    uint16_t media_port = 0;                  // 0 takes any free port
    // The PC binds its media socket to the same port number on its own address where that is free,
    // else to another port that it tells the phone ("ClientMediaPort"); the microphone goes to the
    // port told, or to this one when the PC told none.
    MicCodec mic_codec = MicCodec::l16;
    bool srtp = false;                        // ask the PC for SRTP and send the phone's key
    std::array<uint8_t, 3> firmware{6, 0, 0}; // announced version (major, minor, patch)
    int dscp = 46;                            // the answer to the DSCP request
    std::chrono::milliseconds announce_interval{1000};
    std::chrono::milliseconds keepalive_interval{5000};
    // The PC reads one message per receive, so the phone leaves this much time between writes.
    std::chrono::milliseconds message_gap{50};
    std::chrono::milliseconds handshake_timeout{5000};
    std::vector<Injection> injections;
    // Where to log the stamps of the microphone packets sent and the speaker packets received
    // (usb-host-sim/stamp.h); empty: the microphone carries no stamps. Linear PCM only.
    std::string stamps_path;
    // Receives one line per event; standard output when empty.
    std::function<void(const std::string&)> print;
};

class Simulator {
public:
    explicit Simulator(Options options);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Prepares the identity and sockets and starts the phone's thread. False, with the reason in
    // the summary's error, when it cannot.
    bool start();
    // Asks the phone to end; safe from any thread, and harmless when repeated.
    void stop();
    // Waits for the phone's thread to end and gives the final summary.
    Summary wait();

    Summary snapshot() const;
    // Waits until pred holds for the summary (checked at each change) or the time is up.
    bool wait_for(const std::function<bool(const Summary&)>& pred, std::chrono::milliseconds timeout) const;
    // True once the thread has ended (duration over, or the first link ended with `once`).
    bool finished() const;

    uint16_t control_port() const { return control_port_; }
    uint16_t media_port() const { return media_port_; }

private:
    struct Link;
    void run();
    void say(const std::string& line);
    template <typename F>
    void update(F f);
    bool serve(Link& link);
    void handle_message(Link& link, const PcMessage& m);
    void queue(Link& link, std::string label, std::string bytes);
    bool flush_due(Link& link);
    bool accept_link(int fd, Link& link);
    void announce();
    void drain_media(Link& link);
    void start_mic(Link& link);
    void send_mic(Link& link);
    void note_speaker_stamp(std::span<const uint8_t> packet, std::chrono::nanoseconds at);
    void announce_srtp(Link& link);
    void take_pc_key(Link& link, const PcMessage& m);
    void take_pc_media_port(Link& link, const PcMessage& m);

    Options opt_;
    std::chrono::steady_clock::time_point t0_;
    int listen_fd_ = -1;
    int media_fd_ = -1;
    int announce_fd_ = -1;
    int wake_fd_ = -1;
    SSL_CTX* ssl_ctx_ = nullptr;
    uint16_t control_port_ = 0;
    uint16_t media_port_ = 0;
    uint32_t phone_ip_net_ = 0;
    std::thread thread_;
    bool started_ = false;
    SpeakerStats speaker_;  // the phone thread's own
    usbsim::stamp_log stamps_;  // the phone thread's own
    SrtpSession srtp_backend_;  // idle, for the phone's life: see hold_srtp_backend
    bool said_refused_ = false;

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Summary summary_;
    bool finished_ = false;
    std::mutex print_mu_;
};

}  // namespace phone_sim
