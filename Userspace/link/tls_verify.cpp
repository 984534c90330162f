#include "link/tls_verify.h"

#include "platform/log/log.h"

namespace {

// X509_NAME_oneline writes peer text with its control characters escaped, cut to the buffer.
constexpr int kNameRoom = 256;

}  // namespace

// The certificate's details are information beside the error lines that follow them, written at
// every level that writes those.
void ShowCerts(const X509* cert)
{
    DUVO_LOG(DUVO_DBG_ERR, "TLS: ShowCerts ");
    if (cert == nullptr) {
        DUVO_LOG(DUVO_DBG_ERR, "TLS: No peer certificates configured.");
        return;
    }
    char name[kNameRoom] = {};
    DUVO_LOG(DUVO_DBG_ERR, "extcount : (%d)", X509_get_ext_count(cert));
    DUVO_LOG(DUVO_DBG_ERR, "Server certificates:");
    X509_NAME_oneline(X509_get_subject_name(cert), name, kNameRoom);
    DUVO_LOG(DUVO_DBG_ERR, "Subject: %s", name);
    X509_NAME_oneline(X509_get_issuer_name(cert), name, kNameRoom);
    DUVO_LOG(DUVO_DBG_ERR, "Issuer: %s", name);
}

int cert_verify_callback(int preverify_ok, X509_STORE_CTX* ctx)
{
    if (preverify_ok != 0)
        return preverify_ok;
    const int err = X509_STORE_CTX_get_error(ctx);
    switch (err) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
        DUVO_ERR("TLS: Cert Not yet Valid, error %d", err);
        return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
        DUVO_ERR("TLS: Cert has expired, error %d", err);
        return 0;
    default:
        // The peer certificate is not yet recorded on the connection while its chain is being
        // verified; the one under check is what tells why.
        ShowCerts(X509_STORE_CTX_get_current_cert(ctx));
        DUVO_ERR("error with certificate - error %d at depth (%d)\n(%s)", err, X509_STORE_CTX_get_error_depth(ctx),
                 X509_verify_cert_error_string(err));
        DUVO_ERR("[cert_verify_callback,tcp]:Server certificate verification failed, Untrusted Certificate,error=%d",
                 err);
        return preverify_ok;
    }
}
