// usb-host-sim --socket PATH [--duration SECONDS] [--requests N] [--stamps FILE] [--in-gap AFTER:MS]...:
// the simulated host and bus driver as a program; N is the count of 10 ms requests each audio stream
// runs for (default 50); each --in-gap leaves the device without a microphone request for MS ms after
// AFTER of them have completed.
// One line per event; the last line is the report as one JSON object.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "host_sim.h"

namespace {

usbsim::host_sim* g_sim = nullptr;

extern "C" void on_signal(int)
{
    if (g_sim != nullptr)
        g_sim->stop();
}

int usage()
{
    std::fprintf(stderr, "usage: usb-host-sim --socket PATH [--duration SECONDS] [--requests N] [--stamps FILE]\n"
                         "                    [--in-gap AFTER:MS]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    usbsim::sim_options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--socket" && i + 1 < argc) {
            options.socket_path = argv[++i];
        } else if (arg == "--duration" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || v > 86400)
                return usage();
            options.duration_s = static_cast<uint32_t>(v);
        } else if (arg == "--requests" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long v = std::strtoul(argv[++i], &end, 10);
            if (end == nullptr || *end != '\0' || v == 0 || v > 360000)
                return usage();
            options.out_requests = options.in_requests = static_cast<uint32_t>(v);
        } else if (arg == "--stamps" && i + 1 < argc) {
            options.stamps_path = argv[++i];
        } else if (arg == "--in-gap" && i + 1 < argc) {
            // AFTER:MS, as in sim_options::in_gaps
            unsigned after = 0, ms = 0;
            char tail = 0;
            if (std::sscanf(argv[++i], "%u:%u%c", &after, &ms, &tail) != 2 || ms == 0 || ms > 10000)
                return usage();
            options.in_gaps.push_back({after, ms});
        } else {
            return usage();
        }
    }
    if (options.socket_path.empty())
        return usage();

    usbsim::host_sim sim(options);
    if (!sim.listen())
        return 1;
    g_sim = &sim;
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    sim.run();
    g_sim = nullptr;
    std::cout << sim.report_json() << std::endl;
    return 0;
}
