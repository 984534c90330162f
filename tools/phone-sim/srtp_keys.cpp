#include "srtp_keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>

namespace phone_sim {

// The library's tables are process-wide and other code in the same process (the PC's own media
// path, in tests) may start or shut them down, so each session asks again. Starting it runs its
// self-tests, even when it is up (seconds on an emulated machine, which held up the phone's answer
// to a stream start), so it is started only when its debug module is unknown, i.e. it is down. A
// library that is up already answers bad_param (its debug module is loaded): that is ready too.
bool srtp_library_ready() {
    if (srtp_set_debug_module("srtp", 0) == srtp_err_status_ok) return true;
    const srtp_err_status_t s = srtp_init();
    return s == srtp_err_status_ok || s == srtp_err_status_bad_param;
}

std::optional<SrtpMaster> make_srtp_master() {
    SrtpMaster key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::nullopt;
    return key;
}

std::string base64_encode(std::span<const uint8_t> bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::optional<SrtpMaster> parse_srtp_key_text(std::string_view text) {
    constexpr std::string_view kInline = "inline:";
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\r' || text.front() == '\t'))
        text.remove_prefix(1);
    if (text.substr(0, kInline.size()) == kInline) text.remove_prefix(kInline.size());
    text = text.substr(0, text.find_first_of("| \t\r\n"));
    // Thirty bytes take 40 symbols and no padding.
    if (text.size() != 40 || text.find('=') != std::string_view::npos) return std::nullopt;
    std::array<unsigned char, 31> raw{};  // EVP_DecodeBlock writes whole groups of three
    const int n = EVP_DecodeBlock(raw.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
    std::optional<SrtpMaster> key;
    if (n == 30) {
        key.emplace();
        std::copy_n(raw.begin(), kSrtpMasterLen, key->begin());
    }
    OPENSSL_cleanse(raw.data(), raw.size());
    return key;
}

std::string ipp_srtp_key_body(const SrtpMaster& key) {
    return "<IppSrtpKey>inline:" + base64_encode(key) + "</IppSrtpKey>\n";
}

bool SrtpSession::create(Direction dir, const SrtpMaster& key, uint32_t ssrc, srtp_err_status_t* status) {
    reset();
    if (!srtp_library_ready()) {
        if (status) *status = srtp_err_status_init_fail;
        return false;
    }
    SrtpMaster copy = key;  // the policy takes a non-const pointer
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.rtcp.sec_serv = sec_serv_none;
    if (dir == Direction::outbound) {
        policy.ssrc.type = ssrc_specific;
        policy.ssrc.value = ssrc;
    } else {
        policy.ssrc.type = ssrc_any_inbound;
    }
    policy.key = copy.data();
    policy.window_size = 128;
    policy.allow_repeat_tx = 0;
    policy.next = nullptr;
    const srtp_err_status_t s = srtp_create(&session_, &policy);
    OPENSSL_cleanse(copy.data(), copy.size());
    if (status) *status = s;
    if (s != srtp_err_status_ok) session_ = nullptr;
    return session_ != nullptr;
}

bool hold_srtp_backend(SrtpSession& holder) {
    auto key = make_srtp_master();
    const bool held = key && holder.create(SrtpSession::Direction::inbound, *key, 0);
    if (key) OPENSSL_cleanse(key->data(), key->size());
    return held;
}

void SrtpSession::reset() {
    if (session_) srtp_dealloc(session_);
    session_ = nullptr;
}

std::optional<size_t> SrtpSession::protect(std::span<uint8_t> buffer, size_t length) {
    if (!session_ || length + SRTP_MAX_TRAILER_LEN > buffer.size()) return std::nullopt;
    int len = static_cast<int>(length);
    if (srtp_protect(session_, buffer.data(), &len) != srtp_err_status_ok || len < 0) return std::nullopt;
    return static_cast<size_t>(len);
}

std::optional<size_t> SrtpSession::unprotect(std::span<uint8_t> buffer, size_t length) {
    if (!session_ || length > buffer.size()) return std::nullopt;
    int len = static_cast<int>(length);
    if (srtp_unprotect(session_, buffer.data(), &len) != srtp_err_status_ok || len < 0) return std::nullopt;
    return static_cast<size_t>(len);
}

}  // namespace phone_sim
