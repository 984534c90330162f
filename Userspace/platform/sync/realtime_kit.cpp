/*
 * Asks the desktop's real-time kit over the system bus to raise the calling thread, first to
 * real-time and, if that is refused, to a better nice level. Each request opens its own
 * connection, reads the kit's limits and lowers the process's CPU-time limit before the first
 * call. A process-wide flag remembers an absent bus or kit, so that later requests return at once.
 */
#include "platform/sync/realtime_kit.h"

#include <sys/resource.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform {

namespace {

constexpr const char* kService = "org.freedesktop.RealtimeKit1";
constexpr const char* kPath = "/org/freedesktop/RealtimeKit1";
constexpr const char* kInterface = "org.freedesktop.RealtimeKit1";
constexpr uint64_t kCallTimeoutUs = 2'000'000;
// The kit's own defaults, for a kit that does not show its properties.
constexpr int kDefaultMaxPriority = 20;
constexpr int kDefaultMinNice = -15;
constexpr int64_t kDefaultRtTimeUsMax = 200'000;

// Set only when the bus cannot be opened or the kit's name has no owner. Any other refusal leaves
// it clear, so the next thread asks again.
std::atomic<bool> g_kit_missing{false};

struct Bus {
    sd_bus* bus = nullptr;
    ~Bus() { sd_bus_flush_close_unref(bus); }
};

struct BusError {
    sd_bus_error e = SD_BUS_ERROR_NULL;
    ~BusError() { sd_bus_error_free(&e); }
    std::string text(int r) const
    {
        if (sd_bus_error_is_set(&e)) return std::string(e.name) + (e.message ? std::string(": ") + e.message : "");
        return std::strerror(-r);
    }
};

// T must match the D-Bus type code ('i' with int32_t, 'x' with int64_t), because sd-bus writes the
// value through a bare pointer. A failed read yields the fallback and its error is dropped.
template <typename T>
T property(sd_bus* bus, const char* name, char type, T fallback)
{
    BusError err;
    T v{};
    return sd_bus_get_property_trivial(bus, kService, kPath, kInterface, name, &err.e, type, &v) >= 0 ? v : fallback;
}

// The kit refuses a process whose real-time threads could hog a CPU unbounded.
void bound_rt_time(int64_t us_max)
{
    rlimit rl{};
    if (us_max <= 0 || getrlimit(RLIMIT_RTTIME, &rl) != 0) return;
    const auto bound = static_cast<rlim_t>(us_max);
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max <= bound && rl.rlim_cur <= bound) return;
    // RLIM_INFINITY is the largest rlim_t, so the minimum also replaces "no limit". With a bound
    // of 200000, a soft limit of 100000 stays and an infinite hard limit becomes 200000.
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_cur, bound);
    rl.rlim_max = std::min<rlim_t>(rl.rlim_max, bound);
    setrlimit(RLIMIT_RTTIME, &rl);
}

bool missing(const BusError& err)
{
    return sd_bus_error_has_name(&err.e, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
           sd_bus_error_has_name(&err.e, SD_BUS_ERROR_NAME_HAS_NO_OWNER);
}

}  // namespace

KitAnswer ask_realtime_kit(int wanted)
{
    KitAnswer a;
    if (g_kit_missing.load()) {
        a.why = "no real-time kit on the system bus";
        return a;
    }
    Bus b;
    int r = sd_bus_open_system(&b.bus);
    if (r < 0) {
        a.why = std::string("no system bus: ") + std::strerror(-r);
        g_kit_missing = true;
        return a;
    }
    sd_bus_set_method_call_timeout(b.bus, kCallTimeoutUs);
    // The kernel's thread id, not the pthread_t, is what another process can identify this thread
    // by.
    const uint64_t tid = static_cast<uint64_t>(gettid());

    const int max_priority = property<int32_t>(b.bus, "MaxRealtimePriority", 'i', kDefaultMaxPriority);
    bound_rt_time(property<int64_t>(b.bus, "RTTimeUSecMax", 'x', kDefaultRtTimeUsMax));
    // A wanted 90 against a maximum of 20 asks for 20; the floor of 1 is the lowest SCHED_FIFO
    // priority.
    const int priority = std::max(1, std::min(wanted, max_priority));
    {
        BusError err;
        r = sd_bus_call_method(b.bus, kService, kPath, kInterface, "MakeThreadRealtime", &err.e, nullptr, "tu", tid,
                               static_cast<uint32_t>(priority));
        if (r >= 0) {
            a.grant = KitGrant::kRealtime;
            a.priority = priority;
            return a;
        }
        if (missing(err)) {
            g_kit_missing = true;
            a.why = "no real-time kit on the system bus (" + err.text(r) + ")";
            return a;
        }
        // Kept even if the nice level is granted below, so the caller can log why real-time was
        // refused. A second refusal adds nothing to it.
        a.why = err.text(r);
    }
    const int nice = property<int32_t>(b.bus, "MinNiceLevel", 'i', kDefaultMinNice);
    BusError err;
    r = sd_bus_call_method(b.bus, kService, kPath, kInterface, "MakeThreadHighPriority", &err.e, nullptr, "ti", tid,
                           static_cast<int32_t>(nice));
    if (r >= 0) {
        a.grant = KitGrant::kHighPriority;
        a.priority = nice;
    }
    return a;
}

void forget_realtime_kit() { g_kit_missing = false; }

}  // namespace platform
