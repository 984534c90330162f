#include "vbusd/vhci.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>


namespace vbusd {

namespace {

// Port status of an unused port (VDEV_ST_NULL).
constexpr uint32_t kPortFree = 4;
// A status file is a line per port; no controller has more than this.
constexpr size_t kStatusMax = 1 << 20;

std::vector<std::string_view> fields_of(std::string_view line)
{
    std::vector<std::string_view> f;
    size_t at = 0;
    while (at < line.size()) {
        const size_t start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos)
            break;
        const size_t end = std::min(line.find_first_of(" \t", start), line.size());
        f.push_back(line.substr(start, end - start));
        at = end;
    }
    return f;
}

std::optional<uint32_t> number(std::string_view s)
{
    uint32_t v = 0;
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size())
        return std::nullopt;
    return v;
}

std::optional<std::string> read_text(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || text.size() + static_cast<size_t>(n) > kStatusMax)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return text;
}

bool write_text(const std::string& path, const std::string& text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n;
    do {
        n = ::write(fd, text.data(), text.size());
    } while (n < 0 && errno == EINTR);
    const int err = errno;
    ::close(fd);
    errno = err;
    return n == static_cast<ssize_t>(text.size());
}

class SysfsVhci final : public VhciController {
public:
    explicit SysfsVhci(std::string root) : dir_(std::move(root) + "/devices/platform/vhci_hcd.0") {}

    bool present() override
    {
        struct stat st{};
        return ::stat((dir_ + "/attach").c_str(), &st) == 0;
    }

    std::optional<std::vector<vhci_port>> ports() override
    {
        // One status file per controller instance: "status", then "status.1", "status.2", ...
        const std::optional<std::string> first = read_text(dir_ + "/status");
        if (!first)
            return std::nullopt;
        std::vector<vhci_port> all = parse_vhci_status(*first);
        for (int i = 1;; ++i) {
            const std::optional<std::string> more = read_text(dir_ + "/status." + std::to_string(i));
            if (!more)
                break;
            const std::vector<vhci_port> p = parse_vhci_status(*more);
            all.insert(all.end(), p.begin(), p.end());
        }
        return all;
    }

    bool attach(uint32_t port, int fd, uint32_t devid, uint32_t speed) override
    {
        char line[64];
        std::snprintf(line, sizeof line, "%u %d %u %u", port, fd, devid, speed);
        return write_text(dir_ + "/attach", line);
    }

    bool detach(uint32_t port) override { return write_text(dir_ + "/detach", std::to_string(port)); }

private:
    std::string dir_;
};

}  // namespace

std::vector<vhci_port> parse_vhci_status(std::string_view text)
{
    std::vector<vhci_port> ports;
    while (!text.empty()) {
        const size_t end = std::min(text.find('\n'), text.size());
        const std::vector<std::string_view> f = fields_of(text.substr(0, end));
        text.remove_prefix(std::min(end + 1, text.size()));
        if (f.size() < 3 || (f[0] != "hs" && f[0] != "ss"))
            continue;
        const std::optional<uint32_t> port = number(f[1]);
        const std::optional<uint32_t> status = number(f[2]);
        if (!port || !status)
            continue;
        ports.push_back({*port, f[0] == "ss", *status == kPortFree});
    }
    return ports;
}

std::optional<uint32_t> pick_vhci_port(std::span<const vhci_port> ports, uint32_t speed,
                                       std::optional<uint32_t> preferred)
{
    const bool super = speed >= kSpeedSuper;
    std::optional<uint32_t> lowest;
    for (const vhci_port& p : ports) {
        if (!p.free || p.super_speed != super)
            continue;
        if (preferred && p.port == *preferred)
            return p.port;
        if (!lowest || p.port < *lowest)
            lowest = p.port;
    }
    return lowest;
}

std::unique_ptr<VhciController> make_sysfs_vhci(std::string sysfs_root)
{
    return std::make_unique<SysfsVhci>(std::move(sysfs_root));
}

}  // namespace vbusd
