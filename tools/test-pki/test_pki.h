// A throwaway PKI for tests: a CA and certificates it issues, made with OpenSSL at run time.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace test_pki {

// A private key and its public half, both PEM (private key in PKCS#8).
struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

// A certificate and the private key that goes with it, both PEM.
struct Cert {
  std::string cert_pem;
  std::string key_pem;
};

constexpr long k_one_day_s = 24L * 60 * 60;

// A fresh EC P-256 key.
KeyPair make_key();

// A self-signed CA certificate (SHA-256). Its validity starts at now + valid_from_offset_s and lasts
// valid_for_s seconds, so a negative offset larger than the duration makes an expired certificate.
// Throws std::runtime_error when OpenSSL fails.
Cert make_ca(std::string_view common_name, long valid_from_offset_s = -k_one_day_s,
             long valid_for_s = 3650 * k_one_day_s);

// A leaf certificate signed by ca. ip_or_dns_san becomes an IP subjectAltName when it parses as an IPv4
// or IPv6 address, a DNS one otherwise, and none when empty. is_server picks the extended key usage
// (serverAuth or clientAuth). Throws std::runtime_error when OpenSSL fails or the CA cannot be read.
Cert issue_cert(const Cert& ca, std::string_view common_name, std::string_view ip_or_dns_san,
                long valid_from_offset_s = -k_one_day_s, long valid_for_s = 365 * k_one_day_s,
                bool is_server = true);

// Writes pem to path (replacing it) with the given permission bits. Returns false on any failure.
bool write_pem_file(const std::string& path, std::string_view pem, mode_t mode = 0600);

}  // namespace test_pki
