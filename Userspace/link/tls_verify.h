// The check of the phone's certificate chain during the TLS handshake.
#pragma once

#include <openssl/x509.h>

// OpenSSL's verify callback: logs why a certificate failed and returns OpenSSL's verdict
// unchanged, so a failed certificate always fails the handshake.
int cert_verify_callback(int preverify_ok, X509_STORE_CTX* ctx);

// Logs the certificate under check (extension count, subject, issuer); "TLS: No peer
// certificates configured." when there is none.
void ShowCerts(const X509* cert);
