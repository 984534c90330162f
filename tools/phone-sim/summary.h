// What the simulated phone saw and did, and its one-line JSON form (the program's last line).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace phone_sim {

struct Summary {
    bool linked = false;                 // a link was up at least once
    std::string transport;               // "tls" or "tcp"
    std::string mode;                    // the mode the phone answers with
    int links = 0;                       // links that came up
    int tls_handshake_failures = 0;
    std::vector<std::string> requests;   // the PC's messages by name, in the order received
    std::vector<int> speaker_volumes;    // the volumes the PC set, in the order received
    std::vector<int> mic_volumes;
    int keepalives_received = 0;
    int keepalives_sent = 0;
    bool enumeration_completed = false;  // "Enumerating Completed" was received
    bool paired_sent = false;
    bool pair_code_rejected = false;     // a pair code came and was rejected
    std::vector<std::string> injected;   // injections sent, by label
    int malformed_received = 0;
    uint16_t control_port = 0;
    uint16_t media_port = 0;
    uint16_t pc_media_port = 0;          // the media port the PC told; 0: none (the phone's own is used)
    uint16_t pc_rtp_port = 0;            // the port the PC's RTP came from (the last one taken)
    int media_packets_received = 0;      // every datagram on the media port
    bool srtp = false;                   // the phone asks for SRTP
    std::string mic_codec;               // "l16" or "g722"
    int64_t rtp_received = 0;            // the PC's RTP packets taken (sender and SRTP checked)
    int64_t rtp_lost = 0;                // missing from their sequence numbers
    int64_t rtp_dropped = 0;             // datagrams refused: other sender, no link, too long, SRTP, not RTP
    uint32_t speaker_tone_hz = 0;        // dominant frequency of the PC's audio; 0 before any
    double speaker_interval_p99_ms = 0;  // 99th percentile of the gaps between the PC's packets
    std::vector<int> speaker_spurt_packets;  // the PC's packets per talk spurt, in order
    std::vector<int> speaker_spurt_audible;  // those of them not all silence
    int64_t rtp_sent = 0;                // microphone packets sent
    std::string error;                   // why the phone could not start; empty otherwise
};

std::string summary_json(const Summary& s);

}  // namespace phone_sim
