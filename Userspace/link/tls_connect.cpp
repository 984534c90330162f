#include "link/tls_connect.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include "common/app_running.h"
#include "common/config_block.h"
#include "link/control_link.h"
#include "link/tls_sigpipe.h"
#include "link/tls_tcp_connect.h"
#include "link/tls_verify.h"
#include "platform/last_error.h"
#include "platform/log/log.h"
#include "platform/registry/registry.h"
#include "platform/sync/event.h"
#include "platform/sync/thread.h"
#include "usbdev/ui_notices.h"

namespace {

constexpr size_t kErrTextRoom = 256;

// A reference of our own to the context, so that a cleanupTLS on another thread during the
// set-up never frees it under us.
struct CtxRef {
    SSL_CTX* ctx = nullptr;
    ~CtxRef()
    {
        if (ctx != nullptr)
            SSL_CTX_free(ctx);
    }
};

// OpenSSL 3 names the failed certificate check by its reason; 1.0.2 put it into two codes.
bool is_certificate_verify_failure(unsigned long code)
{
    return ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED;
}

// Hands the TLS object over to the link state; one whose socket was closed meanwhile is first
// detached from that number.
void publish_ssl(SSL* ssl, SOCKET fd)
{
    std::lock_guard link(g_control_link_lock);
    if (g_server_socket.load() != fd)
        SSL_set_fd(ssl, -1);
    if (g_ssl != nullptr)
        SSL_free(g_ssl);
    g_ssl = ssl;
}

// Phones whose refused certificate the user was told about, each with the reason, until one of
// them is accepted.
std::mutex s_refused_lock;
std::set<std::string> s_refused;
constexpr size_t kMaxRefusedPhones = 64;

// The user learns once per phone and reason, not at every retry, that its certificate was refused:
// which CA file it was checked against, or which address it failed to name and the setting that
// turns that check off.
void tell_refused_certificate(const char* phone, const char* ca_path, long verify)
{
    {
        std::lock_guard guard(s_refused_lock);
        const std::string key = std::string(phone) + " " + std::to_string(verify);
        if (!s_refused.insert(key).second)
            return;
        if (s_refused.size() > kMaxRefusedPhones)
            s_refused = {key};
    }
    if (verify == X509_V_ERR_IP_ADDRESS_MISMATCH) {
        const std::string settings = platform::registry::hive_path(platform::registry::Hive::machine);
        DUVO_TELL("The phone at %s was refused: its certificate does not name that address; where the phones' "
                  "certificates name no address, set \"TLS_ADDRESS_CHECK_EN\"=dword:00000000 in %s",
                  phone, settings.c_str());
        return;
    }
    DUVO_TELL("The phone at %s was refused: its certificate does not check against the CA file %s (%s)", phone,
              ca_path, X509_verify_cert_error_string(verify));
}

// Binds the certificate check to the address the socket is connected to, or says that the check is
// off. False when that address cannot be learnt (the link is then refused rather than unchecked).
bool check_the_address_connected_to(SSL* ssl, SOCKET fd)
{
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    char text[INET_ADDRSTRLEN] = "?";
    const bool known = ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET;
    if (known)
        inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    if (config().tls_address_check_en == 0) {
        DUVO_LOG(DUVO_DBG_WRN,
                 "TLS: the certificate of the phone at %s is not checked for its address (TLS_ADDRESS_CHECK_EN is 0)", text);
        return true;
    }
    if (!known) {
        DUVO_ERR("TLS: the address of the phone's connection is unknown (%d): its certificate cannot be checked", errno);
        return false;
    }
    return X509_VERIFY_PARAM_set1_ip(SSL_get0_param(ssl), reinterpret_cast<const unsigned char*>(&peer.sin_addr),
                                     sizeof peer.sin_addr) == 1;
}

}  // namespace

void tls_ca_path(char (&out)[1024])
{
    // Our folders use '/', and a "Path" without a final one still names the folder.
    const char* dir = config().app_dir;
    const size_t len = strnlen(dir, sizeof config().app_dir);
    const char* sep = (len == 0 || dir[len - 1] == '/') ? "" : "/";
    std::snprintf(out, sizeof out, "%.*s%s%s", static_cast<int>(len), dir, sep, kCaFileName);
}

int InitCTX()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    const SSL_METHOD* method = TLS_client_method();
    if (method == nullptr) {
        DUVO_ERR("TLS: failed to create client method");
        return -1;
    }
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) {
        DUVO_ERR("TLS: failed to create SSL context");
        return -1;
    }
    // TLS 1.2 at both ends of the range: no other version is offered or accepted.
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 || SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION) != 1) {
        SSL_CTX_free(ctx);
        DUVO_ERR("TLS: failed to create client method");
        return -1;
    }
    SSL_CTX_set_security_level(ctx, kTlsSecurityLevel);
    // A phone that drops the connection without a close alert ends the link like one that sends it.
    SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);

    std::lock_guard link(g_control_link_lock);
    if (g_ssl_ctx != nullptr) {
        SSL_CTX_free(ctx);
        return -2;
    }
    g_ssl_ctx = ctx;
    return 0;
}

void runATimerForTLS()
{
    if (!tell_ui(ui_notice::connection_timer))
        DUVO_ERR("No timer is available.");
}

namespace {

// Step 1, the context: a new client context, with a reference of our own in ctx.
bool make_context(CtxRef& ctx)
{
    {
        std::lock_guard link(g_control_link_lock);
        if (g_ssl_ctx != nullptr) {
            DUVO_ERR("TLS: SSL context already exist ");
            return false;
        }
    }

    DUVO_LOG(DUVO_DBG_DBG, "TLS: creating the context ");
    switch (InitCTX()) {
    case 0:
        break;
    case -2:
        DUVO_ERR("TLS: SSL context already exist ");
        return false;
    default:
        DUVO_ERR("TLS: Failed to create the connection");
        return false;
    }

    {
        std::lock_guard link(g_control_link_lock);
        if (g_ssl_ctx != nullptr && SSL_CTX_up_ref(g_ssl_ctx) == 1)
            ctx.ctx = g_ssl_ctx;
    }
    if (ctx.ctx == nullptr) {
        // A cleanupTLS on another thread took the context already.
        DUVO_ERR("TLS: Failed to create the connection");
        return false;
    }
    return true;
}

// The user learns that the CA file is missing or unreadable; for the phone's link the program ends.
void tell_ca_file_failure(const char* ca_path, tls_setup_use use)
{
    // "Path" comes from the machine settings: without them the CA file is looked for elsewhere.
    if (const std::string problem = platform::registry::hive_file_problem(platform::registry::Hive::machine);
        !problem.empty())
        DUVO_TELL("%s: \"Path\", the folder of %s, is not set", problem.c_str(), kCaFileName);
    FILE* f = std::fopen(ca_path, "r");
    const bool exists = f != nullptr;
    if (exists) {
        std::fclose(f);
        DUVO_ERR("TLS: failed, file exists, but doesn't seems to be a proper PEM format");
    } else {
        DUVO_ERR("TLS: failed, check your CAfile or CApath (%s)", ca_path);
    }
    DUVO_TELL("The CA file %s is %s: the phone's certificate cannot be checked", ca_path,
              exists ? "not in PEM format" : "missing or unreadable");
    if (use == tls_setup_use::trial)
        return;
    const std::string text = std::string("Could not find ") + ca_path + ", please re-install";
    tell_ui(ui_notice::information_box, {.text = text, .caption = "Pellucor: Certificate Failure"});
    end_app_on_failure();
}

// Step 2, the CA file: the chain is checked against it; the address is bound to each connection.
bool load_ca_file(SSL_CTX* ctx, const char* ca_path, tls_setup_use use)
{
    bool ca_loaded = false;
    {
        std::lock_guard link(g_control_link_lock);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, cert_verify_callback);
        ca_loaded = SSL_CTX_load_verify_locations(ctx, ca_path, nullptr) == 1;
        ERR_clear_error();
    }
    if (!ca_loaded) {
        tell_ca_file_failure(ca_path, use);
        return false;
    }
    DUVO_LOG(DUVO_DBG_DBG, "TLS: succesfully set CApath correctly");
    return true;
}

// Step 3, the TCP connect, on a thread of its own with time-outs. 0 with the connected socket in
// fd (it is g_server_socket); -1 when it could not start; -2 without a connection in time.
int connect_tcp(std::string_view host, uint32_t port, SOCKET& fd)
{
    // A socket left behind (the discovery socket) is ended properly rather than lost.
    if (g_server_socket.load() != INVALID_SOCKET)
        close_control_link();

    std::shared_ptr<tls_connect_args> args;
    try {
        args = std::make_shared<tls_connect_args>();
    } catch (const std::bad_alloc&) {
        DUVO_ERR("TLS: failed to allocate meory for connection args");
        return -1;
    }
    const size_t host_len = std::min(host.size(), sizeof args->host - 1);
    std::memcpy(args->host, host.data(), host_len);
    args->port = port;
    g_tls_connect_abort = 0;

    platform::Event done = platform::create_event(platform::EventReset::kManual, false, KALVEX_VUSB_CONN_START_STOP_EVENT);
    if (!done) {
        DUVO_ERR("TLS: Failed to create connectio start stop event");
        return -1;
    }
    platform::Thread connector = platform::start_thread([args] { OpenConnectionThread(*args); }, "tls_connect");
    if (!connector) {
        DUVO_ERR("TLS: Failed to create the connection thread, err(%u)", static_cast<unsigned>(platform::last_error()));
        done.close();
        return -1;
    }

    bool in_time = false;
    const uint32_t waited = done.wait(kConnectEventWaitMs);
    if (waited == platform::kWaitObject0) {
        DUVO_LOG(DUVO_DBG_WRN, "TLS: Received conn event");
        in_time = true;
    } else {
        if (waited != platform::kWaitTimeout)
            DUVO_ERR("TLS: Received unknown conn event");
        DUVO_LOG(DUVO_DBG_WRN, "TLS: conn event timedout");
        g_tls_connect_abort = 1;
        connector.request_stop();
        if (done.wait(kConnectEndWaitMs) != platform::kWaitObject0) {
            // Nothing is killed here: the thread ends by itself once its current call returns,
            // and from now on it leaves the link state alone.
            DUVO_ERR("TLS: Terminating connection thread");
        }
    }
    {
        std::lock_guard record(args->lock);
        args->abandoned = true;
        fd = args->connected;
    }
    connector.close();
    done.reset();
    done.close();

    // Only a connection reported in time counts; a socket stored later stays for the caller.
    if (!in_time || fd == INVALID_SOCKET || g_server_socket.load() != fd) {
        DUVO_ERR("TLS: failed to connect with MRQ");
        return -2;
    }
    DUVO_LOG(DUVO_DBG_INFO, "TLS: TCP connection successful (%d)", fd);
    return 0;
}

// A TLS object on the connected socket, its certificate check bound to the address connected to.
// Null (logged) on failure.
SSL* new_link_ssl(SSL_CTX* ctx, SOCKET fd)
{
    SSL* ssl = nullptr;
    {
        std::lock_guard link(g_control_link_lock);
        ssl = SSL_new(ctx);
    }
    if (ssl == nullptr) {
        DUVO_ERR("TLS: failed to connect with MRQ");
        return nullptr;
    }
    SSL_set_fd(ssl, fd);
    bool address_bound = true;
    {
        // A socket closed meanwhile fails the handshake below.
        LinkSocketUse use(fd);
        if (use.fd() == fd)
            address_bound = check_the_address_connected_to(ssl, fd);
    }
    if (!address_bound) {
        SSL_free(ssl);
        DUVO_ERR("TLS: failed to connect with MRQ");
        return nullptr;
    }
    return ssl;
}

// What SSL_connect ended with.
struct Handshake {
    int result = 0;
    int error = SSL_ERROR_NONE;     // SSL_get_error's answer when it failed
    unsigned long code = 0;         // the first error queued by a failure other than WANT_READ/WRITE
    long verify = X509_V_OK;        // the certificate check's result
};

// The handshake runs on an object no other thread can reach yet, so the link lock stays free; the
// pin keeps the socket number ours until it is done. Interrupted calls are retried.
Handshake run_handshake(SSL* ssl, SOCKET fd)
{
    Handshake h;
    LinkSocketUse use(fd);
    if (use.fd() != fd)
        SSL_set_fd(ssl, -1);
    SigpipeBlock no_sigpipe;
    for (;;) {
        ERR_clear_error();
        errno = 0;
        h.result = SSL_connect(ssl);
        const int saved_errno = errno;
        if (h.result == 1)
            break;
        h.error = SSL_get_error(ssl, h.result);
        const bool interrupted = saved_errno == EINTR && (h.error == SSL_ERROR_WANT_READ ||
                                                          h.error == SSL_ERROR_WANT_WRITE || h.error == SSL_ERROR_SYSCALL);
        if (!interrupted)
            break;
    }
    if (h.result != 1 && h.error != SSL_ERROR_WANT_READ && h.error != SSL_ERROR_WANT_WRITE)
        h.code = ERR_get_error();
    ERR_clear_error();
    h.verify = SSL_get_verify_result(ssl);
    return h;
}

void log_handshake_failure(const Handshake& h, const char* ca_path)
{
    if (h.error == SSL_ERROR_WANT_READ) {
        DUVO_ERR("TLS: failed to connect with MRQ SSL_ERROR_WANT_READ ");
    } else if (h.error == SSL_ERROR_WANT_WRITE) {
        DUVO_ERR("TLS: failed to connect with MRQ SSL_ERROR_WANT_WRITE ");
    } else if (h.code == 0) {
        DUVO_ERR("TLS: SSL_connect error %d", h.error);
    } else if (is_certificate_verify_failure(h.code)) {
        DUVO_ERR("TLS: case 0x14090086: check for server cert");
        DUVO_ERR("TLS: SSL_connect error %d", h.error);
        tell_refused_certificate(phone_address().c_str(), ca_path, h.verify);
    }
    char text[kErrTextRoom] = {};
    ERR_error_string_n(h.code, text, sizeof text);
    DUVO_ERR("TLS: failed due to (%s)", text);
    DUVO_ERR("TLS: failed to connect with MRQ");
}

// Step 4, the handshake and the check of the phone's certificate: its chain against the CA file and
// its name against the address connected to. The TLS object goes to the link state either way.
int handshake_and_verify(SSL_CTX* ctx, SOCKET fd, const char* ca_path)
{
    SSL* ssl = new_link_ssl(ctx, fd);
    if (ssl == nullptr)
        return -1;

    runATimerForTLS();

    DUVO_LOG(DUVO_DBG_DBG, "TLS: doing SSL_connect ");
    const Handshake h = run_handshake(ssl, fd);
    DUVO_LOG(DUVO_DBG_DBG, "TLS: doing SSL_connect done(%d) ", h.result);
    publish_ssl(ssl, fd);
    if (h.result == 1) {
        {
            std::lock_guard guard(s_refused_lock);
            // A later refusal is news again.
            const std::string prefix = phone_address() + " ";
            std::erase_if(s_refused, [&](const std::string& k) { return k.starts_with(prefix); });
        }
        DUVO_LOG(DUVO_DBG_INFO, "TLS: connected to MRQ successfully");
        return 0;
    }
    log_handshake_failure(h, ca_path);
    return -1;
}

}  // namespace

int initiateTLSConn(std::string_view host, uint32_t port, tls_setup_use use)
{
    set_phone_address(host);

    char ca_path[1024];
    tls_ca_path(ca_path);
    CtxRef ctx;
    if (!make_context(ctx) || !load_ca_file(ctx.ctx, ca_path, use))
        return -1;
    SOCKET fd = INVALID_SOCKET;
    if (const int r = connect_tcp(host, port, fd); r != 0)
        return r;
    return handshake_and_verify(ctx.ctx, fd, ca_path);
}
