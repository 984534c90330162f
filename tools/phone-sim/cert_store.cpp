#include "cert_store.h"

#include <sys/stat.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "test_pki.h"

namespace phone_sim {
namespace {

struct FileClose { void operator()(FILE* f) const { std::fclose(f); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };

std::unique_ptr<X509, X509Free> load_cert(const std::string& path) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "r"));
    if (!f) return nullptr;
    return std::unique_ptr<X509, X509Free>(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<EVP_PKEY, PkeyFree> load_key(const std::string& path) {
    std::unique_ptr<FILE, FileClose> f(std::fopen(path.c_str(), "r"));
    if (!f) return nullptr;
    return std::unique_ptr<EVP_PKEY, PkeyFree>(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
}

bool still_valid(X509* cert) {
    return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_current_time(X509_get0_notAfter(cert)) > 0;
}

// The kept identity is usable: all three files parse, both certificates are in their validity,
// the phone's certificate names the phone's address, is signed by the CA and the key belongs to it.
bool kept_identity_usable(const CertPaths& p, const std::string& phone_ip) {
    auto ca = load_cert(p.ca);
    auto cert = load_cert(p.cert);
    auto key = load_key(p.key);
    bool ok = ca && cert && key && still_valid(ca.get()) && still_valid(cert.get()) &&
              X509_check_ip_asc(cert.get(), phone_ip.c_str(), 0) == 1;
    if (ok) {
        EVP_PKEY* ca_pub = X509_get0_pubkey(ca.get());
        ok = ca_pub != nullptr && X509_verify(cert.get(), ca_pub) == 1 && X509_check_private_key(cert.get(), key.get()) == 1;
    }
    ERR_clear_error();
    return ok;
}

bool make_dirs(const std::string& dir, std::string& error) {
    std::string partial;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        partial = dir.substr(0, pos);
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            error = "cannot create " + partial + ": " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

CertPaths cert_paths(const std::string& dir) {
    return {dir + "/ca.pem", dir + "/phone-cert.pem", dir + "/phone-key.pem"};
}

bool ensure_cert_dir(const std::string& dir, const std::string& phone_ip, bool& created, std::string& error) {
    created = false;
    const CertPaths p = cert_paths(dir);
    if (kept_identity_usable(p, phone_ip)) return true;
    if (!make_dirs(dir, error)) return false;
    try {
        // The CA key is used once here and never stored: nothing else can be signed with it later.
        const test_pki::Cert ca = test_pki::make_ca("phone-sim test CA");
        const test_pki::Cert phone = test_pki::issue_cert(ca, "phone-sim", phone_ip);
        // The key first, so that a crash in between leaves an identity that fails the check above.
        if (!test_pki::write_pem_file(p.key, phone.key_pem, 0600) ||
            !test_pki::write_pem_file(p.cert, phone.cert_pem, 0644) ||
            !test_pki::write_pem_file(p.ca, ca.cert_pem, 0644)) {
            error = "cannot write the certificate files in " + dir + ": " + std::strerror(errno);
            return false;
        }
    } catch (const std::exception& e) {
        error = e.what();
        return false;
    }
    created = true;
    return true;
}

SSL_CTX* make_server_ctx(const CertPaths& paths, bool tls13_only, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    const int version = tls13_only ? TLS1_3_VERSION : TLS1_2_VERSION;
    bool ok = ctx != nullptr && SSL_CTX_set_min_proto_version(ctx, version) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, version) == 1 &&
              SSL_CTX_use_certificate_chain_file(ctx, paths.cert.c_str()) == 1 &&
              SSL_CTX_use_PrivateKey_file(ctx, paths.key.c_str(), SSL_FILETYPE_PEM) == 1 &&
              SSL_CTX_check_private_key(ctx) == 1;
    if (!ok) {
        char buf[256] = {};
        ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
        ERR_clear_error();
        error = std::string("TLS server set-up failed: ") + buf;
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}

}  // namespace phone_sim
