// phone-sim: plays the phone on this machine. Prints one line per message and, on exit, one JSON
// summary as its last line.
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "phone_sim.h"

namespace {

constexpr const char* kUsage =
    "usage: phone-sim [--transport tls|tcp] [--mode Normal|Kiosk] [--reject-code] [--silent]\n"
    "                 [--duration SECONDS] [--cert-dir DIR] [--tls13-only] [--once]\n"
    "                 [--control-port PORT] [--announce-port PORT] [--keepalive-interval SECONDS]\n"
    "                 [--phone-ip ADDRESS] [--media-port PORT] [--mic-codec l16|g722] [--srtp]\n"
    "                 [--stamps FILE]\n"
    "                 [--inject SECONDS:KIND[:ARG]]...\n"
    "  --inject kinds: hid:B1,B2 dtmf:KEY unpaired paired duvo answercall holdcall resumecall\n"
    "                  mute unmute endcall pause resume signin deskphonesignout srtp:on|off xml:BODY\n"
    "                  (SECONDS counted from the moment a link is up)\n"
    "  The PC uses the phone's media port number on its own address where it is free, else another\n"
    "  port that it tells the phone; on one machine give the phone an address of its own\n"
    "  (--phone-ip 127.0.0.2) so that both can have the same port.\n";

bool parse_port(std::string_view s, uint16_t& out) {
    const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

bool parse_seconds(std::string_view s, std::chrono::milliseconds& out) {
    char* end = nullptr;
    const std::string text(s);
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v >= 0) || v > 31536000.0) return false;
    out = std::chrono::milliseconds(static_cast<long long>(v * 1000.0 + 0.5));
    return true;
}

int usage_error(const std::string& why) {
    std::fprintf(stderr, "phone-sim: %s\n%s", why.c_str(), kUsage);
    phone_sim::Summary s;
    s.error = why;
    std::printf("%s\n", phone_sim::summary_json(s).c_str());
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    phone_sim::Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        auto value = [&](std::string_view& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string_view v;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--transport" && value(v) && (v == "tls" || v == "tcp")) {
            opt.transport = v == "tls" ? phone_sim::Transport::tls : phone_sim::Transport::tcp;
        } else if (a == "--mode" && value(v) && !v.empty() && v.find_first_of("<>\n") == std::string_view::npos) {
            opt.mode = std::string(v);
        } else if (a == "--reject-code") {
            opt.reject_code = true;
        } else if (a == "--silent") {
            opt.silent = true;
        } else if (a == "--tls13-only") {
            opt.tls13_only = true;
        } else if (a == "--once") {
            opt.once = true;
        } else if (a == "--duration" && value(v) && parse_seconds(v, opt.duration)) {
        } else if (a == "--keepalive-interval" && value(v) && parse_seconds(v, opt.keepalive_interval) &&
                   opt.keepalive_interval.count() > 0) {
        } else if (a == "--cert-dir" && value(v) && !v.empty()) {
            opt.cert_dir = std::string(v);
        } else if (a == "--control-port" && value(v) && parse_port(v, opt.control_port)) {
        } else if (a == "--announce-port" && value(v) && parse_port(v, opt.announce_port) && opt.announce_port != 0) {
        } else if (a == "--media-port" && value(v) && parse_port(v, opt.media_port)) {
        } else if (a == "--phone-ip" && value(v) && !v.empty()) {
            opt.phone_ip = std::string(v);
        } else if (a == "--mic-codec" && value(v) && (v == "l16" || v == "g722")) {
            opt.mic_codec = v == "l16" ? phone_sim::MicCodec::l16 : phone_sim::MicCodec::g722;
        } else if (a == "--stamps" && value(v) && !v.empty()) {
            opt.stamps_path = std::string(v);
        } else if (a == "--srtp") {
            opt.srtp = true;
        } else if (a == "--inject" && value(v)) {
            std::string error;
            auto inj = phone_sim::parse_injection(v, error);
            if (!inj) return usage_error("--inject " + std::string(v) + ": " + error);
            opt.injections.push_back(std::move(*inj));
        } else {
            return usage_error("bad argument " + std::string(a));
        }
    }

    // SIGTERM and SIGINT are taken synchronously below; the phone's thread inherits the mask.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    phone_sim::Simulator sim(opt);
    if (!sim.start()) {
        std::printf("%s\n", phone_sim::summary_json(sim.snapshot()).c_str());
        return 1;
    }
    const timespec tick{0, 100 * 1000 * 1000};
    while (!sim.finished()) {
        const int sig = sigtimedwait(&stop_set, nullptr, &tick);
        if (sig == SIGTERM || sig == SIGINT) {
            std::printf("phone-sim: %s received\n", sig == SIGTERM ? "SIGTERM" : "SIGINT");
            sim.stop();
            break;
        }
    }
    const phone_sim::Summary s = sim.wait();
    std::printf("%s\n", phone_sim::summary_json(s).c_str());
    std::fflush(stdout);
    return 0;
}
