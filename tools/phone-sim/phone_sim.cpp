#include "phone_sim.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>

#include "announcement.h"
#include "cert_store.h"
#include "messages.h"
#include "srtp_keys.h"

namespace phone_sim {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kWriteTimeout{2000};
constexpr size_t kReadChunk = 4096;
// Reading stops after this much in one wake-up, so a flooding PC cannot starve the timers.
constexpr size_t kReadBudget = 64 * 1024;
constexpr milliseconds kMicPeriod{10};
// A phone thread held up this long skips the missed microphone packets instead of bursting them.
constexpr milliseconds kMicCatchUp{50};
constexpr size_t kMediaBuffer = 1500 + SRTP_MAX_TRAILER_LEN;
// Datagrams taken in one wake-up, so a flooding PC cannot starve the timers.
constexpr int kMediaBudget = 256;

// When the datagram reached the socket, as the kernel stamped it; now when it carries no stamp.
// The stamp keeps the pacing figure free of this thread's own delays.
std::chrono::nanoseconds arrival_time(msghdr& msg) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec ts{};
            std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
            return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
        }
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

template <typename T>
T random_value() {
    T v{};
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) v = static_cast<T>(0x5eed1234u);
    return v;
}

std::string errno_text(int e) { return std::strerror(e); }

// A volume the PC sets: its vol attribute, when it is a plain number of a 16-bit field.
std::optional<int> volume_of(std::string_view msg) {
    const auto vol = attribute_value(msg, "vol");
    if (!vol) return std::nullopt;
    uint16_t v = 0;
    const char* end = vol->data() + vol->size();
    const auto [stop, ec] = std::from_chars(vol->data(), end, v);
    if (ec != std::errc() || stop != end) return std::nullopt;
    return v;
}

std::string ssl_error_text() {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no details";
    char buf[256] = {};
    ERR_error_string_n(code, buf, sizeof buf);
    return buf;
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

uint16_t local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

int bound_socket(int type, uint32_t ip_net, uint16_t port, std::string& error) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = "socket: " + errno_text(errno);
        return -1;
    }
    const int one = 1;
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip_net;
    a.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, 4) != 0)) {
        error = "bind to port " + std::to_string(port) + ": " + errno_text(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

enum class Wait { ready, stopped, timeout };

// Waits until fd is ready for `events`, the phone is asked to stop, or the deadline passes.
Wait wait_io(int fd, short events, int wake_fd, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::timeout;
        pollfd p[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
        const int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 1000)));
        if (n < 0 && errno != EINTR) return Wait::timeout;
        if (n <= 0) continue;
        if (p[1].revents) return Wait::stopped;
        if (p[0].revents) return Wait::ready;
    }
}

}  // namespace

struct Simulator::Link {
    int fd = -1;
    SSL* ssl = nullptr;
    uint32_t peer_net = 0;  // the PC's address on the link, network order
    uint16_t pc_media_port = 0;  // the PC's media port as it told it; 0: the phone's own port
    PcStream in;
    struct Outgoing {
        std::string label;
        std::string bytes;
    };
    std::deque<Outgoing> out;
    Clock::time_point up_at;
    Clock::time_point next_send_ok;
    Clock::time_point next_keepalive;
    size_t next_injection = 0;

    // Media, for this link only.
    bool srtp_announced = false;
    std::optional<SrtpMaster> phone_key;  // ours, sent to the PC
    SrtpSession pc_srtp;                  // unprotects the PC's RTP with the PC's key
    SrtpSession mic_srtp;                 // protects our microphone with our key
    std::unique_ptr<MicSource> mic;
    Clock::time_point next_mic;

    bool up() const { return fd >= 0; }
    // Where the microphone goes on the PC's address: the port the PC told, else the phone's own.
    uint16_t mic_port(uint16_t own) const { return pc_media_port != 0 ? pc_media_port : own; }

    void close() {
        if (ssl) {
            SSL_shutdown(ssl);  // one close alert, no wait for the PC's
            SSL_free(ssl);
            ERR_clear_error();
        }
        ssl = nullptr;
        close_fd(fd);
        in.clear();
        out.clear();
        peer_net = 0;
        pc_media_port = 0;
        srtp_announced = false;
        phone_key.reset();
        pc_srtp.reset();
        mic_srtp.reset();
        mic.reset();
    }
};

Simulator::Simulator(Options options) : opt_(std::move(options)), t0_(Clock::now()) {
    std::stable_sort(opt_.injections.begin(), opt_.injections.end(),
                     [](const Injection& a, const Injection& b) { return a.at < b.at; });
    summary_.transport = opt_.transport == Transport::tls ? "tls" : "tcp";
    summary_.mode = opt_.mode;
    summary_.srtp = opt_.srtp;
    summary_.mic_codec = opt_.mic_codec == MicCodec::l16 ? "l16" : "g722";
    if (!opt_.stamps_path.empty()) stamps_.open(opt_.stamps_path);
}

Simulator::~Simulator() {
    stop();
    if (thread_.joinable()) thread_.join();
    close_fd(listen_fd_);
    close_fd(media_fd_);
    close_fd(announce_fd_);
    close_fd(wake_fd_);
    SSL_CTX_free(ssl_ctx_);
}

void Simulator::say(const std::string& line) {
    const double t = std::chrono::duration<double>(Clock::now() - t0_).count();
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%8.3f] ", t);
    const std::string text = stamp + line;
    std::lock_guard<std::mutex> lock(print_mu_);
    if (opt_.print) {
        opt_.print(text);
    } else {
        std::fputs(text.c_str(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
}

template <typename F>
void Simulator::update(F f) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        f(summary_);
    }
    cv_.notify_all();
}

Summary Simulator::snapshot() const {
    std::lock_guard<std::mutex> lock(mu_);
    return summary_;
}

bool Simulator::finished() const {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_;
}

bool Simulator::wait_for(const std::function<bool(const Summary&)>& pred, milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(summary_); });
}

void Simulator::stop() {
    if (wake_fd_ >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
    }
}

Summary Simulator::wait() {
    if (thread_.joinable()) thread_.join();
    return snapshot();
}

bool Simulator::start() {
    if (started_) return false;
    std::string error;
    auto fail = [&](const std::string& why) {
        update([&](Summary& s) { s.error = why; });
        say("cannot start: " + why);
        return false;
    };
    in_addr ip{};
    if (::inet_pton(AF_INET, opt_.phone_ip.c_str(), &ip) != 1) return fail("bad phone address " + opt_.phone_ip);
    phone_ip_net_ = ip.s_addr;

    if (!srtp_library_ready()) say("the SRTP library does not start: no SRTP sessions");
    else if (!hold_srtp_backend(srtp_backend_))
        say("the SRTP library's backend cannot be held up: each link's first session starts it");
    if (opt_.transport == Transport::tls) {
        bool created = false;
        if (!ensure_cert_dir(opt_.cert_dir, opt_.phone_ip, created, error)) return fail(error);
        say(std::string(created ? "certificates made in " : "certificates reused from ") + opt_.cert_dir +
            " (the PC trusts " + cert_paths(opt_.cert_dir).ca + ")");
        ssl_ctx_ = make_server_ctx(cert_paths(opt_.cert_dir), opt_.tls13_only, error);
        if (!ssl_ctx_) return fail(error);
    }

    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) return fail("eventfd: " + errno_text(errno));
    listen_fd_ = bound_socket(SOCK_STREAM, phone_ip_net_, opt_.control_port, error);
    if (listen_fd_ < 0) return fail("control port: " + error);
    media_fd_ = bound_socket(SOCK_DGRAM, phone_ip_net_, opt_.media_port, error);
    if (media_fd_ < 0) return fail("media port: " + error);
    const int one = 1;
    ::setsockopt(media_fd_, SOL_SOCKET, SO_TIMESTAMPNS, &one, sizeof one);
    // Announcements leave from the phone's own address, as a phone's would.
    announce_fd_ = bound_socket(SOCK_DGRAM, phone_ip_net_, 0, error);
    if (announce_fd_ < 0) return fail("announcement socket: " + error);
    control_port_ = local_port(listen_fd_);
    media_port_ = local_port(media_fd_);
    update([&](Summary& s) {
        s.control_port = control_port_;
        s.media_port = media_port_;
    });
    say("phone at " + opt_.phone_ip + ", control port " + std::to_string(control_port_) + " (" +
        summary_.transport + (opt_.tls13_only ? ", TLS 1.3 only" : "") + "), media port " +
        std::to_string(media_port_) + ", mode " + opt_.mode + ", microphone " + summary_.mic_codec +
        (opt_.srtp ? ", SRTP" : ""));

    started_ = true;
    thread_ = std::thread([this] { run(); });
    return true;
}

void Simulator::announce() {
    AnnouncementFields f;
    f.phone_ip_net = phone_ip_net_;
    f.control_port = control_port_;
    f.firmware = opt_.firmware;
    f.mac_tail = {0x00, 0x00, 0x01};
    f.proto = opt_.transport == Transport::tls ? kProtoTls : kProtoPlainTcp;
    const auto d = build_announcement(f);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(opt_.announce_port);
    if (::sendto(announce_fd_, d.data(), d.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        say("announcement not sent: " + errno_text(errno));
    else
        say("send announcement to 127.0.0.1:" + std::to_string(opt_.announce_port));
}

void Simulator::drain_media(Link& link) {
    std::array<uint8_t, kMediaBuffer> buf;
    int datagrams = 0;
    int64_t dropped = 0;
    const int64_t received_before = static_cast<int64_t>(speaker_.received());
    uint16_t pc_rtp_port = 0;
    while (datagrams < kMediaBudget) {
        sockaddr_in from{};
        iovec iov{buf.data(), 1500};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(media_fd_, &msg, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        ++datagrams;
        // Only the PC at the other end of the link may feed the speaker, and only whole datagrams.
        if (!link.up() || from.sin_family != AF_INET || from.sin_addr.s_addr != link.peer_net ||
            (msg.msg_flags & MSG_TRUNC) != 0) {
            ++dropped;
            continue;
        }
        size_t length = static_cast<size_t>(n);
        if (opt_.srtp) {
            const auto plain = link.pc_srtp.unprotect(buf, length);
            if (!plain) {
                ++dropped;
                continue;
            }
            length = *plain;
        }
        const auto at = arrival_time(msg);
        if (speaker_.add(std::span<const uint8_t>(buf.data(), length), at)) pc_rtp_port = ntohs(from.sin_port);
        else ++dropped;
        if (stamps_.is_open()) note_speaker_stamp(std::span<const uint8_t>(buf.data(), length), at);
    }
    if (datagrams == 0) return;
    if (received_before == 0 && speaker_.received() > 0) say("speaker RTP arriving");
    if (dropped > 0 && !said_refused_) {
        say("media datagrams refused (other sender, no link, over 1500 bytes, no PC key, SRTP check or not RTP)");
        said_refused_ = true;
    }
    update([&](Summary& s) {
        s.media_packets_received += datagrams;
        s.rtp_dropped += dropped;
        s.rtp_received = static_cast<int64_t>(speaker_.received());
        s.rtp_lost = static_cast<int64_t>(speaker_.lost());
        s.speaker_tone_hz = speaker_.tone_hz();
        s.speaker_interval_p99_ms = speaker_.interval_p99_ms();
        if (pc_rtp_port != 0) s.pc_rtp_port = pc_rtp_port;
        const auto& spurts = speaker_.spurts();
        s.speaker_spurt_packets.resize(spurts.size());
        s.speaker_spurt_audible.resize(spurts.size());
        for (size_t i = 0; i < spurts.size(); ++i) {
            s.speaker_spurt_packets[i] = static_cast<int>(spurts[i].packets);
            s.speaker_spurt_audible[i] = static_cast<int>(spurts[i].audible);
        }
    });
}

void Simulator::announce_srtp(Link& link) {
    if (!opt_.srtp || link.srtp_announced) return;
    link.phone_key = make_srtp_master();
    if (!link.phone_key) {
        say("no random source for the SRTP key: SRTP not offered");
        return;
    }
    link.srtp_announced = true;
    queue(link, "SRTPEncryption TRUE", phone_request("<SRTPEncryption>TRUE</SRTPEncryption>\n"));
    queue(link, "IppSrtpKey", phone_request(ipp_srtp_key_body(*link.phone_key)));
}

void Simulator::take_pc_media_port(Link& link, const PcMessage& m) {
    const auto text = element_text(m.text, "ClientMediaPort");
    uint16_t port = 0;  // stays 0 for an empty or out-of-range number
    if (!text || std::from_chars(text->data(), text->data() + text->size(), port).ptr != text->data() + text->size() ||
        port == 0) {
        say("ClientMediaPort is not a port number: ignored");
        return;
    }
    link.pc_media_port = port;
    say("the PC's media port is " + std::to_string(port));
    update([&](Summary& s) { s.pc_media_port = port; });
}

void Simulator::take_pc_key(Link& link, const PcMessage& m) {
    const auto text = element_text(m.text, "PcAppSrtpKey");
    auto key = text ? parse_srtp_key_text(*text) : std::nullopt;
    if (!key) {
        say("PcAppSrtpKey is not 40 Base64 characters: ignored");
        return;
    }
    srtp_err_status_t status = srtp_err_status_ok;
    if (!link.pc_srtp.create(SrtpSession::Direction::inbound, *key, 0, &status))
        say("SRTP receive session not made: status " + std::to_string(static_cast<int>(status)));
    key->fill(0);
}

void Simulator::start_mic(Link& link) {
    if (link.mic) return;
    if (link.peer_net == phone_ip_net_ && link.mic_port(media_port_) == media_port_) {
        say("microphone not sent: the PC shares the phone's address and media port; give the phone another address");
        return;
    }
    auto mic = std::make_unique<MicSource>(opt_.mic_codec, random_value<uint16_t>(), random_value<uint32_t>(),
                                           stamps_.is_open());
    if (opt_.srtp) {
        // Our key goes out before any answer to a stream request, so it is there by now.
        srtp_err_status_t status = srtp_err_status_ok;
        if (!link.phone_key ||
            !link.mic_srtp.create(SrtpSession::Direction::outbound, *link.phone_key, mic->ssrc(), &status)) {
            say("microphone not sent: no SRTP send session (status " + std::to_string(static_cast<int>(status)) + ")");
            return;
        }
    }
    link.mic = std::move(mic);
    link.next_mic = Clock::now();
    say("microphone started (" + summary_.mic_codec + (opt_.srtp ? ", SRTP" : "") + ")");
}

void Simulator::note_speaker_stamp(std::span<const uint8_t> packet, std::chrono::nanoseconds at) {
    const auto rtp = parse_rtp(packet);
    if (!rtp) return;
    // The kernel stamps arrivals on the wall clock; the stamp log runs on the monotonic one.
    timespec wall{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    const int64_t offset = int64_t{wall.tv_sec} * 1'000'000'000 + wall.tv_nsec - usbsim::stamp_clock_ns();
    stamps_.note("spk_recv", usbsim::stamp_get(rtp->payload, true), at.count() - offset);
}

void Simulator::send_mic(Link& link) {
    const auto now = Clock::now();
    if (!link.mic || now < link.next_mic) return;
    if (now - link.next_mic > kMicCatchUp) link.next_mic = now;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = link.peer_net;
    to.sin_port = htons(link.mic_port(media_port_));
    std::array<uint8_t, kMediaBuffer> buf;
    int64_t sent = 0;
    while (link.next_mic <= now) {
        link.next_mic += kMicPeriod;
        size_t length = link.mic->next_packet(buf);
        if (length == 0) continue;
        const int64_t stamp_ns = usbsim::stamp_clock_ns();
        if (opt_.srtp) {
            const auto protected_length = link.mic_srtp.protect(buf, length);
            if (!protected_length) continue;  // never in the clear
            length = *protected_length;
        }
        if (::sendto(media_fd_, buf.data(), length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
            static_cast<ssize_t>(length)) {
            ++sent;
            if (stamps_.is_open()) stamps_.note("mic_sent", link.mic->last_seq(), stamp_ns);
        }
    }
    if (sent) update([&](Summary& s) { s.rtp_sent += sent; });
}

bool Simulator::accept_link(int fd, Link& link) {
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    link.fd = fd;
    if (opt_.transport == Transport::tls) {
        say("connection from the PC, TLS handshake");
        link.ssl = SSL_new(ssl_ctx_);
        if (!link.ssl || SSL_set_fd(link.ssl, fd) != 1) {
            say("TLS handshake failed: " + ssl_error_text());
            link.close();
            update([](Summary& s) { ++s.tls_handshake_failures; });
            return false;
        }
        const auto deadline = Clock::now() + opt_.handshake_timeout;
        for (;;) {
            const int r = SSL_accept(link.ssl);
            if (r == 1) break;
            const int e = SSL_get_error(link.ssl, r);
            Wait w = Wait::timeout;
            if (e == SSL_ERROR_WANT_READ) w = wait_io(fd, POLLIN, wake_fd_, deadline);
            else if (e == SSL_ERROR_WANT_WRITE) w = wait_io(fd, POLLOUT, wake_fd_, deadline);
            else {
                say("TLS handshake failed: " + ssl_error_text());
                link.close();
                update([](Summary& s) { ++s.tls_handshake_failures; });
                return false;
            }
            if (w != Wait::ready) {
                say(w == Wait::stopped ? "TLS handshake abandoned: stopping" : "TLS handshake failed: timed out");
                link.close();
                if (w == Wait::timeout) update([](Summary& s) { ++s.tls_handshake_failures; });
                return false;
            }
        }
        say(std::string("link up (") + SSL_get_version(link.ssl) + ", " + SSL_get_cipher_name(link.ssl) + ")");
    } else {
        say("link up (plain TCP)");
    }
    const auto now = Clock::now();
    link.up_at = now;
    link.next_send_ok = now;
    link.next_keepalive = now + opt_.keepalive_interval;
    link.next_injection = 0;
    update([](Summary& s) {
        s.linked = true;
        ++s.links;
    });
    return true;
}

void Simulator::queue(Link& link, std::string label, std::string bytes) {
    link.out.push_back({std::move(label), std::move(bytes)});
}

// Writes the first queued message when the gap since the last write has passed. False when the
// link broke.
bool Simulator::flush_due(Link& link) {
    if (link.out.empty() || Clock::now() < link.next_send_ok) return true;
    const Link::Outgoing msg = std::move(link.out.front());
    link.out.pop_front();
    const auto deadline = Clock::now() + kWriteTimeout;
    size_t done = 0;
    while (done < msg.bytes.size()) {
        Wait w = Wait::ready;
        if (link.ssl) {
            const int r = SSL_write(link.ssl, msg.bytes.data(), static_cast<int>(msg.bytes.size()));
            if (r > 0) {
                done = msg.bytes.size();
                break;
            }
            const int e = SSL_get_error(link.ssl, r);
            if (e == SSL_ERROR_WANT_WRITE) w = wait_io(link.fd, POLLOUT, wake_fd_, deadline);
            else if (e == SSL_ERROR_WANT_READ) w = wait_io(link.fd, POLLIN, wake_fd_, deadline);
            else {
                say("write failed: " + ssl_error_text());
                return false;
            }
        } else {
            const ssize_t n = ::send(link.fd, msg.bytes.data() + done, msg.bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) w = wait_io(link.fd, POLLOUT, wake_fd_, deadline);
            else {
                say("write failed: " + errno_text(errno));
                return false;
            }
        }
        if (w != Wait::ready) {
            say("write failed: " + std::string(w == Wait::stopped ? "stopping" : "the PC does not read"));
            return false;
        }
    }
    link.next_send_ok = Clock::now() + opt_.message_gap;
    say("send " + msg.label);
    update([&](Summary& s) {
        if (msg.label == "keepalive") ++s.keepalives_sent;
        else if (msg.label == "Status Paired") s.paired_sent = true;
        if (msg.label.rfind("inject ", 0) == 0) s.injected.push_back(msg.label.substr(7));
    });
    if (msg.label == "MICstart MICDone") start_mic(link);
    return true;
}

void Simulator::handle_message(Link& link, const PcMessage& m) {
    using Kind = PcMessage::Kind;
    if (m.kind == Kind::keepalive) {
        say("recv keepalive");
        update([](Summary& s) { ++s.keepalives_received; });
        return;
    }
    if (m.kind == Kind::malformed) {
        say("recv malformed input (" + std::to_string(m.text.size()) + " bytes), dropped");
        update([](Summary& s) { ++s.malformed_received; });
        return;
    }
    const std::string name = m.name.empty() ? "(empty)" : m.name;
    // Only names and fixed texts are printed: the pair code and the PC's SRTP key stay off the output.
    std::string detail;
    const auto notify = element_text(m.text, "Notify");
    if (name == "Notify" && notify) detail = " " + std::string(*notify);
    const bool speaker_volume = name == "SpeakerVolumeSetReq";
    const auto volume = speaker_volume || name == "MicVolumeSetReq" ? volume_of(m.text) : std::nullopt;
    if (volume) detail = " vol=" + std::to_string(*volume);
    if (name == "SpeakerMuteSetReq" || name == "MicMuteSetReq") {
        // A short number or word, printed only as such: whatever else came stays off the output.
        const auto mute = attribute_value(m.text, "mute");
        if (mute && !mute->empty() && mute->size() <= 8 &&
            std::all_of(mute->begin(), mute->end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
            detail = " mute=" + std::string(*mute);
    }
    say(std::string("recv ") + (m.kind == Kind::response ? "response " : "") + name + detail);
    update([&](Summary& s) {
        s.requests.push_back(name);
        if (volume) (speaker_volume ? s.speaker_volumes : s.mic_volumes).push_back(*volume);
        if (name == "Notify" && notify && *notify == "Enumerating Completed") s.enumeration_completed = true;
    });
    if (m.kind != Kind::request) return;

    if (name == "Passcode") {
        const bool accept = !opt_.reject_code;
        if (!accept) update([](Summary& s) { s.pair_code_rejected = true; });
        queue(link, accept ? "Passcode Success" : "Passcode Failed", phone_response(passcode_answer(accept)));
    } else if (name == "ModeRequest") {
        ModeValues v;
        v.mode = opt_.mode;
        queue(link, "ModeResp " + opt_.mode, phone_response(mode_answer(v)));
    } else if (name == "GruuRequest") {
        queue(link, "Gruu", phone_response(gruu_answer("sip:phone-sim@" + opt_.phone_ip +
                                                       ";gr=urn:uuid:5a1d0c2e-7f3b-4e8a-9c61-0d2f4b6a8e10")));
    } else if (name == "MediaPort") {
        queue(link, "MediaPort " + std::to_string(media_port_), phone_response(media_port_answer(media_port_)));
    } else if (name == "PBstart") {
        announce_srtp(link);
        queue(link, "PBstart PBDone", phone_response(pb_start_answer()));
    } else if (name == "MICstart") {
        announce_srtp(link);
        queue(link, "MICstart MICDone", phone_response(mic_start_answer()));
    } else if (name == "MICstop") {
        if (link.mic) say("microphone stopped");
        link.mic.reset();
        link.mic_srtp.reset();
    } else if (name == "PcAppSrtpKey") {
        take_pc_key(link, m);
    } else if (name == "ClientMediaPort") {
        take_pc_media_port(link, m);
    } else if (name == "Notify" && notify && *notify == "Enumerating Completed") {
        queue(link, "Status Paired", phone_request(status_body("Paired")));
        // Before any stream starts, so that no audio goes out unprotected.
        announce_srtp(link);
    } else if (name == "WebServerConfig") {
        queue(link, "WebServerConfig", phone_response(web_server_config_answer()));
    } else if (name == "QoSDSCPValue") {
        queue(link, "QoSDSCPValue " + std::to_string(opt_.dscp), phone_response(qos_dscp_answer(opt_.dscp)));
    }
}

// Reads what the PC sent and acts on each whole message. False when the link ended.
bool Simulator::serve(Link& link) {
    char buf[kReadChunk];
    size_t total = 0;
    bool open = true;
    while (open && total < kReadBudget) {
        if (link.ssl) {
            const int r = SSL_read(link.ssl, buf, sizeof buf);
            if (r > 0) {
                link.in.feed(std::span<const char>(buf, static_cast<size_t>(r)));
                total += static_cast<size_t>(r);
                continue;
            }
            const int e = SSL_get_error(link.ssl, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) break;
            say(e == SSL_ERROR_ZERO_RETURN ? "link closed by the PC" : "link read failed: " + ssl_error_text());
            open = false;
        } else {
            const ssize_t n = ::recv(link.fd, buf, sizeof buf, 0);
            if (n > 0) {
                link.in.feed(std::span<const char>(buf, static_cast<size_t>(n)));
                total += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
            say(n == 0 ? "link closed by the PC" : "link read failed: " + errno_text(errno));
            open = false;
        }
    }
    while (auto m = link.in.next()) handle_message(link, *m);
    return open;
}

void Simulator::run() {
    // A write to a PC that has gone raises SIGPIPE inside the TLS library; keep it off this thread.
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

    const auto started = Clock::now();
    const bool timed = opt_.duration.count() > 0;
    const auto end_at = started + opt_.duration;
    auto next_announce = started;
    Link link;
    bool stopping = false;

    while (!stopping) {
        auto now = Clock::now();
        if (timed && now >= end_at) {
            say("duration over");
            break;
        }
        if (!link.up() && now >= next_announce) {
            announce();
            next_announce = now + opt_.announce_interval;
        }
        bool link_ok = true;
        if (link.up()) {
            if (!opt_.silent && now >= link.next_keepalive) {
                queue(link, "keepalive", std::string(1, '\0'));
                link.next_keepalive = now + opt_.keepalive_interval;
            }
            while (link.next_injection < opt_.injections.size() &&
                   now >= link.up_at + opt_.injections[link.next_injection].at) {
                const Injection& inj = opt_.injections[link.next_injection++];
                queue(link, "inject " + inj.label, inj.message);
            }
            link_ok = flush_due(link);
            if (link_ok) send_mic(link);
        }

        // Sleep until the next thing that is due, or until a socket wakes us.
        now = Clock::now();
        auto due = now + milliseconds(1000);
        if (timed) due = std::min(due, end_at);
        if (!link.up()) due = std::min(due, next_announce);
        if (link.up()) {
            if (!opt_.silent) due = std::min(due, link.next_keepalive);
            if (!link.out.empty()) due = std::min(due, link.next_send_ok);
            if (link.next_injection < opt_.injections.size())
                due = std::min(due, link.up_at + opt_.injections[link.next_injection].at);
            if (link.mic) due = std::min(due, link.next_mic);
        }
        const auto wait_ms = std::chrono::ceil<milliseconds>(due - now).count();

        pollfd p[4] = {{wake_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}, {media_fd_, POLLIN, 0}, {link.fd, POLLIN, 0}};
        const nfds_t count = link.up() ? 4 : 3;
        const int n = link_ok ? ::poll(p, count, static_cast<int>(std::max<long long>(wait_ms, 0))) : 0;
        if (n < 0 && errno != EINTR) {
            say("poll failed: " + errno_text(errno));
            break;
        }
        if (p[0].revents) {
            say("stopping");
            stopping = true;
        }
        if (!stopping && p[1].revents) {
            sockaddr_in peer{};
            socklen_t peer_len = sizeof peer;
            const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                if (link.up()) {
                    say("refused a second connection: one PC at a time");
                    ::close(fd);
                } else {
                    link.peer_net = peer.sin_addr.s_addr;
                    if (!accept_link(fd, link)) next_announce = Clock::now();
                }
            }
        }
        if (p[2].revents) drain_media(link);
        if (link.up() && (!link_ok || (count == 4 && p[3].revents && !serve(link)))) {
            link.close();
            say("link down");
            if (opt_.once) break;
            next_announce = Clock::now();
        }
    }
    link.close();
    {
        std::lock_guard<std::mutex> lock(mu_);
        finished_ = true;
    }
    cv_.notify_all();
}

}  // namespace phone_sim
