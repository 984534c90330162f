// The TLS set-up of the control link: the client context (TLS 1.2 only, the phone verified against
// the program's CA file), the TCP connect with its time-outs, the connection timer and the handshake.
#pragma once

#include <cstdint>
#include <string_view>

// The CA file, relative to the program's folder ("Path").
inline constexpr char kCaFileName[] = "caCerts/LumbrikCaCerts.pem";

// OpenSSL's security level for the link: 2 (keys of at least 112-bit strength, such as RSA 2048
// or P-256, no SHA-1 signatures). Set explicitly so that the system's OpenSSL configuration
// neither weakens the link nor shuts out a phone that meets this level.
inline constexpr int kTlsSecurityLevel = 2;

// The TCP connect is given this long to report, then this long more to end after the abort.
inline constexpr uint32_t kConnectEventWaitMs = 6000;
inline constexpr uint32_t kConnectEndWaitMs = 3000;

// What a set-up is for: the phone's link, where a missing or unreadable CA file is told in a box and
// ends the program, or a trial (the debug shell's), where it is only logged.
enum class tls_setup_use { link, trial };

// 0: TLS link up (g_ssl, g_server_socket); -1: set-up or handshake failed; -2: no TCP connection.
// Whatever the result, the caller then runs cleanupTLS (and close_control_link on failure); while
// a context exists a new set-up fails with -1.
int initiateTLSConn(std::string_view host, uint32_t port, tls_setup_use use = tls_setup_use::link);

// Makes g_ssl_ctx: a client for TLS 1.2 alone. 0 on success; -1 (no context) on failure; -2
// when another set-up made a context meanwhile (it is left alone).
int InitCTX();

// Arms the one-shot connection timer on the main window: 2500 ms for the handshake and the
// initial exchange before the main window shuts a still-connecting link down.
void runATimerForTLS();

// The CA file's path in the program's folder, in a 1024-byte buffer as the log and box show it.
void tls_ca_path(char (&out)[1024]);
