// The phone's side of SRTP (AES-CM-128 / HMAC-SHA1-80): its own master key and salt, the Base64
// form the control link carries, and one libsrtp session per direction. Keys never reach the output.
#pragma once

#include <srtp2/srtp.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace phone_sim {

inline constexpr size_t kSrtpMasterLen = 30;  // 16-byte key, then 14-byte salt
using SrtpMaster = std::array<uint8_t, kSrtpMasterLen>;

// A fresh master key and salt from the system's CSPRNG; nothing when it cannot give one.
std::optional<SrtpMaster> make_srtp_master();

// Starts the SRTP library unless it is up; false when it cannot start. The phone starts it before
// any link, so that its self-tests do not delay an answer.
bool srtp_library_ready();

// Standard Base64 with padding (30 bytes give 40 characters and no padding).
std::string base64_encode(std::span<const uint8_t> bytes);

// The master key and salt in the text of a "PcAppSrtpKey": 40 Base64 characters, an optional
// "inline:" before them and anything from a '|' (key parameters) on ignored. Nothing when the
// text does not decode to exactly 30 bytes.
std::optional<SrtpMaster> parse_srtp_key_text(std::string_view text);

// The body the phone sends its key in.
std::string ipp_srtp_key_body(const SrtpMaster& key);

// One libsrtp session: outbound for one SSRC, or inbound for any SSRC.
class SrtpSession {
public:
    enum class Direction { outbound, inbound };
    SrtpSession() = default;
    ~SrtpSession() { reset(); }
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // Replaces the session; false, with the library's status, when it cannot be made.
    bool create(Direction dir, const SrtpMaster& key, uint32_t ssrc, srtp_err_status_t* status = nullptr);
    void reset();
    bool ready() const { return session_ != nullptr; }

    // In place. protect: buffer holds SRTP_MAX_TRAILER_LEN spare bytes beyond length. Both give
    // the new length, or nothing when the packet is refused.
    std::optional<size_t> protect(std::span<uint8_t> buffer, size_t length);
    std::optional<size_t> unprotect(std::span<uint8_t> buffer, size_t length);

private:
    srtp_t session_ = nullptr;
};

// Keeps the SRTP library's crypto backend up while `holder` lives, by an idle inbound session on a
// fresh key. The backend (NSS in Debian's build) shuts down with its last session and starts again,
// its self-tests included, with the next one: on a loaded machine that held the phone's only thread
// for seconds when the PC's key came. False when no session could be made.
bool hold_srtp_backend(SrtpSession& holder);

}  // namespace phone_sim
