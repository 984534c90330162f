// Quality-of-service marking of a socket's traffic: a flow object marks the socket's packets with
// the DSCP of a traffic type (IP_TOS) and gives the socket its earlier marking back when closed.
// One flow per socket at a time: close the old flow before a new one marks the same socket.
#pragma once

#include <cstdint>
#include <optional>

namespace platform::net {

enum class TrafficType : uint32_t {
    kBestEffort = 0,
    kBackground = 1,
    kExcellentEffort = 2,
    kAudioVideo = 3,
    kVoice = 4,
    kControl = 5,
};

// The DSCP that marks a traffic type; nothing for a value outside the table.
std::optional<uint8_t> dscp_for_traffic_type(uint32_t type);

class QosFlow {
public:
    QosFlow() noexcept = default;
    QosFlow(int fd, int old_tos, uint8_t dscp) noexcept : fd_(fd), old_tos_(old_tos), dscp_(dscp) {}
    QosFlow(QosFlow&& other) noexcept;
    QosFlow& operator=(QosFlow&& other) noexcept;
    QosFlow(const QosFlow&) = delete;
    QosFlow& operator=(const QosFlow&) = delete;
    ~QosFlow() { close(); }

    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    uint8_t dscp() const { return dscp_; }

    // Gives the socket back the marking it had; false with last_error() set when that failed.
    // The socket must still be open.
    bool close();

private:
    int fd_ = -1;
    int old_tos_ = 0;
    uint8_t dscp_ = 0;
};

// Marks fd's packets for the traffic type. An invalid flow on failure, with last_error() set:
// kErrInvalidParameter for an unknown type, kErrInvalidHandle for a descriptor that is no socket.
QosFlow open_qos_flow(int fd, uint32_t traffic_type);

}  // namespace platform::net
