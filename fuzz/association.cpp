// The phone's answers to the association's initial exchange, over a plain link on loopback: a phone
// that answers every request with whatever the input holds, each answer a read of its own, and hangs
// up when the input ends.
//
// Input: a pair-mode byte, then answers separated by the byte 0xFF.
#include <algorithm>
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/config_block.h"
#include "fuzz_support.h"
#include "link/association.h"
#include "link/control_link.h"
#include "platform/net/fake_network.h"

namespace {

constexpr auto kTakeBound = std::chrono::milliseconds(20);

// Waits until the PC has read what was written, so the next answer is a read of its own.
void wait_taken()
{
    const auto give_up = std::chrono::steady_clock::now() + kTakeBound;
    for (;;) {
        const SOCKET pc = g_server_socket.load();
        int queued = 0;
        if (pc == INVALID_SOCKET || ioctl(pc, FIONREAD, &queued) != 0 || queued == 0 ||
            std::chrono::steady_clock::now() > give_up)
            return;
        std::this_thread::yield();
    }
}

void play_phone(int listener, std::vector<std::string> answers)
{
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1)
        return;
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0)
        return;
    char buf[4096];
    for (const std::string& a : answers) {
        // Whatever the PC asked meanwhile is read and not looked at.
        pollfd r{fd, POLLIN, 0};
        while (poll(&r, 1, 0) == 1 && recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
        wait_taken();
        if (!a.empty() && send(fd, a.data(), a.size(), MSG_NOSIGNAL) < 0)
            break;
    }
    shutdown(fd, SHUT_RDWR);
    while (recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static platform::net::FakeNetwork* const net = [] {
        fuzz::quiet_full_log();
        auto* n = new platform::net::FakeNetwork;
        n->set_adapters({{1, "lo", true, true, {htonl(INADDR_LOOPBACK)}, {}}});
        return n;
    }();
    (void)net;
    FuzzedDataProvider in(data, size);
    pairing_choices().mode = in.ConsumeIntegralInRange<uint32_t>(PAIR_MODE_AUTO, PAIR_MODE_KIOSK);
    std::vector<std::string> answers;
    const std::string rest = in.ConsumeRemainingBytesAsString();
    for (size_t at = 0; at <= rest.size();) {
        const size_t end = std::min(rest.find('\xFF', at), rest.size());
        answers.push_back(rest.substr(at, end - at));
        at = end + 1;
    }

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        if (listener >= 0)
            close(listener);
        return 0;
    }
    std::thread phone(play_phone, listener, std::move(answers));
    g_conn_mode = CONN_MODE_PLAIN_TCP;
    start_assoc_client(addr.sin_addr.s_addr, addr.sin_port, INVALID_SOCKET);
    close_control_link();
    const SOCKET media = g_media_link.socket.exchange(INVALID_SOCKET);
    if (media != INVALID_SOCKET)
        close(media);
    phone.join();
    close(listener);
    g_conn_mode = CONN_MODE_NONE;
    return 0;
}
