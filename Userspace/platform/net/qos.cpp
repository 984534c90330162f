#include "platform/net/qos.h"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <utility>

#include "platform/last_error.h"

namespace platform::net {

namespace {

// The DSCP of each traffic type, as the system's QoS service marks them.
constexpr std::array<uint8_t, 6> kDscpByType = {
    0,   // best effort
    8,   // background: CS1
    40,  // excellent effort: CS5
    40,  // audio/video: CS5
    56,  // voice: CS7
    56,  // control: CS7
};

constexpr int kEcnMask = 0x03;

uint32_t error_of(int err)
{
    switch (err) {
    case EBADF:
    case ENOTSOCK:
        return kErrInvalidHandle;
    case EPERM:
    case EACCES:
        return kErrAccessDenied;
    default:
        return kErrInvalidParameter;
    }
}

}  // namespace

std::optional<uint8_t> dscp_for_traffic_type(uint32_t type)
{
    if (type >= kDscpByType.size())
        return std::nullopt;
    return kDscpByType[type];
}

QosFlow::QosFlow(QosFlow&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), old_tos_(other.old_tos_), dscp_(other.dscp_)
{
}

QosFlow& QosFlow::operator=(QosFlow&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        old_tos_ = other.old_tos_;
        dscp_ = other.dscp_;
    }
    return *this;
}

bool QosFlow::close()
{
    if (fd_ < 0)
        return true;
    const int fd = std::exchange(fd_, -1);
    if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &old_tos_, sizeof old_tos_) != 0) {
        set_last_error(error_of(errno));
        return false;
    }
    return true;
}

QosFlow open_qos_flow(int fd, uint32_t traffic_type)
{
    const std::optional<uint8_t> dscp = dscp_for_traffic_type(traffic_type);
    if (!dscp) {
        set_last_error(kErrInvalidParameter);
        return QosFlow{};
    }
    int old_tos = 0;
    socklen_t len = sizeof old_tos;
    if (fd < 0 || ::getsockopt(fd, IPPROTO_IP, IP_TOS, &old_tos, &len) != 0) {
        set_last_error(fd < 0 ? kErrInvalidHandle : error_of(errno));
        return QosFlow{};
    }
    const int tos = (*dscp << 2) | (old_tos & kEcnMask);
    if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
        set_last_error(error_of(errno));
        return QosFlow{};
    }
    set_last_error(kErrSuccess);
    return QosFlow(fd, old_tos, *dscp);
}

}  // namespace platform::net
