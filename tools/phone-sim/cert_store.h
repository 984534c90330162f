// The phone's TLS identity: a test CA and a certificate it issued for the phone's address, kept in
// a folder so that the PC can be given the CA once and the same identity is reused on later starts.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace phone_sim {

struct CertPaths {
    std::string ca;    // ca.pem: the CA certificate the PC is to trust
    std::string cert;  // phone-cert.pem
    std::string key;   // phone-key.pem (owner-only)
};

CertPaths cert_paths(const std::string& dir);

// Makes the folder and the three files when they are missing, unreadable, mismatched, expired or
// issued for another address;
// otherwise keeps them. `created` tells which happened. False with `error` on failure.
bool ensure_cert_dir(const std::string& dir, const std::string& phone_ip, bool& created, std::string& error);

// A TLS server context with the phone's certificate and key, offering TLS 1.2 only, or TLS 1.3
// only (a phone the PC must refuse). Nullptr with `error` on failure.
SSL_CTX* make_server_ctx(const CertPaths& paths, bool tls13_only, std::string& error);

}  // namespace phone_sim
