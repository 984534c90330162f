// kalvex-vbusd: the virtual USB bus on the kernel's vhci-hcd, run as root by the service manager.
#include <grp.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sysexits.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/app_version.h"
#include "platform/log/log.h"
#include "platform/service/notify.h"
#include "vbusd/listen_socket.h"
#include "vbusd/service.h"
#include "vbusd/vhci.h"

namespace {

constexpr const char* kUsage =
    "Usage: kalvex-vbusd [--socket PATH] [--group NAME] [--sysfs-root PATH] [--verbose]\n"
    "       kalvex-vbusd --help | --version\n"
    "The virtual USB bus of the Kalvex speakerphone on the kernel's vhci-hcd.\n"
    "  --socket PATH      the bus socket (default /run/kalvex/vbus.sock)\n"
    "  --group NAME       the group whose members may use the bus besides root (default kalvex)\n"
    "  --sysfs-root PATH  where sysfs is mounted (default /sys)\n"
    "  --verbose          log every request\n"
    "  -h, --help         show this text and exit\n"
    "  --version          show the version and exit\n"
    "Environment:\n"
    "  LISTEN_FDS, LISTEN_PID  the socket the socket unit hands over; without them --socket is bound\n"
    "  NOTIFY_SOCKET      where readiness is reported to the service manager (Type=notify)\n";

int usage_error(const char* what, const char* arg)
{
    std::fprintf(stderr, "kalvex-vbusd: %s: %s\n%s", what, arg, kUsage);
    DUVO_ERR("%s: %s", what, arg);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    LOG_LEVEL = DUVO_DBG_INFO;
    // Its log is standard output (the journal): a reader that went away must not end the service.
    ::signal(SIGPIPE, SIG_IGN);

    vbusd::service_options o;
    std::string sysfs_root = "/sys";
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--version") {
            std::printf("kalvex-vbusd %s\n", g_app_version);
            return 0;
        }
        if (a == "--verbose") {
            LOG_LEVEL = DUVO_DBG_VDBG;
        } else if (a == "--socket" && has_value) {
            o.socket_path = argv[++i];
        } else if (a == "--group" && has_value) {
            o.group_name = argv[++i];
        } else if (a == "--sysfs-root" && has_value) {
            sysfs_root = argv[++i];
        } else if (a == "--socket" || a == "--group" || a == "--sysfs-root") {
            return usage_error("option needs a value", argv[i]);
        } else {
            return usage_error("unknown option", argv[i]);
        }
    }

    const group* g = ::getgrnam(o.group_name.c_str());
    if (g == nullptr) {
        std::fprintf(stderr, "kalvex-vbusd: the group \"%s\" does not exist (--group)\n", o.group_name.c_str());
        DUVO_ERR("the group \"%s\" does not exist", o.group_name.c_str());
        return 1;
    }
    o.group = g->gr_gid;

    // The service loads no module: the system loads vhci-hcd before it starts.
    const std::unique_ptr<vbusd::VhciController> vhci = vbusd::make_sysfs_vhci(sysfs_root);
    if (!vhci->present()) {
        std::fprintf(stderr, "kalvex-vbusd: the kernel's vhci-hcd is not loaded (no %s/devices/platform/vhci_hcd.0; "
                     "modprobe vhci-hcd as root loads it)\n", sysfs_root.c_str());
        DUVO_ERR("the kernel's vhci-hcd is not loaded (no %s/devices/platform/vhci_hcd.0; modprobe vhci-hcd as root "
                 "loads it)", sysfs_root.c_str());
        // The connections that started it are refused here: left waiting, they would start it again
        // at once, and again, until the service manager gave up on the socket.
        std::string problem;
        const vbusd::listening_socket l = vbusd::inherited_socket(problem);
        if (const size_t refused = l.fd.valid() ? vbusd::refuse_waiting(l.fd.get()) : 0)
            DUVO_ERR("bus: %zu waiting connection%s refused: no vhci-hcd", refused, refused == 1 ? "" : "s");
        // Not a passing fault: the unit does not restart on this status (RestartPreventExitStatus).
        return EX_UNAVAILABLE;
    }

    // The stop and leave requests (SIGHUP: the package installed a newer program, and a call in
    // progress must not end for it) reach the service's loop as data: blocked here, before the
    // service starts, none is lost or taken by a handler at a bad moment.
    sigset_t requests;
    ::sigemptyset(&requests);
    for (const int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaddset(&requests, sig);
    ::sigprocmask(SIG_BLOCK, &requests, nullptr);
    const platform::detail::UniqueFd signals(::signalfd(-1, &requests, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals.valid()) {
        std::fprintf(stderr, "kalvex-vbusd: no signal descriptor: %s\n", std::strerror(errno));
        DUVO_ERR("no signal descriptor: %s", std::strerror(errno));
        return 1;
    }
    o.signal_fd = signals.get();
    vbusd::bus_service_ptr service = vbusd::service_start(o, *vhci);
    if (!service)
        return 1;

    // Nobody to tell outside the service manager.
    platform::service::notify_service_manager("READY=1");
    vbusd::service_run(*service);
    platform::service::notify_service_manager("STOPPING=1");
    DUVO_LOG(DUVO_DBG_WRN, "bus: stopped");
    return 0;
}
