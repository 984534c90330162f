// The tray program's side of the format exchange: one request to the format service and its
// answer through the shared record, and the service's state when its objects are missing.
#pragma once

#include <atomic>
#include <cstdint>

// Bound on the wait for an answer: beyond the service's longest request (four rounds with three
// 2000 ms pauses and the endpoint work). A service that ends meanwhile ends the wait at once.
inline constexpr uint32_t kFormatAnswerTimeoutMs = 30000;
// The bound in use (tests shorten it).
extern std::atomic<uint32_t> g_format_answer_timeout_ms;

// Opens the service's events and block for one exchange; true when all are open.
bool Initialize();

// One exchange for device 0 (speaker) or 1 (microphone). 0 when the service switched the
// endpoint (rate then holds the answered frequency); AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)
// when it could not; 1 for anything else (no service, a service that ended or gave no answer in
// time, an answer of another form).
int32_t post_request_to_service(uint16_t device, uint32_t& rate);

// Logs the service's state as the service manager reports it.
void getDuvoServiceStatus();
