// The kernel's USB/IP host controller (vhci-hcd) as the bus service drives it: its ports from the
// status files, attach and detach through its sysfs files. The service never loads the module: the
// system does (modules-load.d, and the unit's privileged step before the service starts). The
// interface lets tests stand in for the kernel.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vbusd {

// USB/IP speed numbering (the kernel's): 1 low, 2 full, 3 high, 5 super and above.
inline constexpr uint32_t kSpeedLow = 1;
inline constexpr uint32_t kSpeedHigh = 3;
inline constexpr uint32_t kSpeedSuper = 5;

struct vhci_port {
    uint32_t port = 0;         // the controller's own numbering, as attach and detach take it
    bool super_speed = false;  // a port of the super-speed hub
    bool free = false;

    bool operator==(const vhci_port&) const = default;
};

// The lines of one status file ("hub port sta spd dev sockfd local_busid"); the header and any line
// that does not parse are skipped.
std::vector<vhci_port> parse_vhci_status(std::string_view text);

// A free port of the hub for this speed: preferred when it is one, else the lowest.
std::optional<uint32_t> pick_vhci_port(std::span<const vhci_port> ports, uint32_t speed,
                                       std::optional<uint32_t> preferred);

class VhciController {
public:
    virtual ~VhciController() = default;
    // Whether the controller is there to attach to.
    virtual bool present() = 0;
    // Every port of every controller instance; nothing when the status cannot be read.
    virtual std::optional<std::vector<vhci_port>> ports() = 0;
    // Hands the kernel the stream socket fd of this process for the port. False with errno set.
    virtual bool attach(uint32_t port, int fd, uint32_t devid, uint32_t speed) = 0;
    virtual bool detach(uint32_t port) = 0;
};

// The controller under sysfs_root (normally "/sys").
std::unique_ptr<VhciController> make_sysfs_vhci(std::string sysfs_root);

}  // namespace vbusd
