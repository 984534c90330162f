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
    int keepalives_received = 0;
    int keepalives_sent = 0;
    bool enumeration_completed = false;  // "Enumerating Completed" was received
    bool paired_sent = false;
    bool pair_code_rejected = false;     // a pair code came and was rejected
    std::vector<std::string> injected;   // injections sent, by label
    int malformed_received = 0;
    uint16_t control_port = 0;
    uint16_t media_port = 0;
    int media_packets_received = 0;
    std::string error;                   // why the phone could not start; empty otherwise
};

std::string summary_json(const Summary& s);

}  // namespace phone_sim
