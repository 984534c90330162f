// The service's side of the format exchange: the shared objects, the worker loop that waits for
// requests, and the rounds that serve one.
#pragma once

#include <cstdint>

#include "common/format_service_record.h"
#include "platform/sync/event.h"

// Creates the write and read events and the shared block (replacing stale ones). False when any
// could not be made; what was made is closed again.
bool Initialize();

// The worker: serves requests one at a time until g_ServiceStopEvent. 0 after a stop, 1 when its
// objects could not be set up.
// ready, when given, is set once the objects exist (what the service manager is told then).
uint32_t ServiceWorkerThread(const platform::Event* ready = nullptr);

// Serves one request into answer (zeroed by the caller); always 0.
int process_rcv_data(const format_service_record& request, format_service_record& answer);

// Wakes the worker's wait so that it sees the stop event at once.
void wake_service_worker();

// Pauses between rounds.
inline constexpr uint32_t kSpeakerRetryPauseMs = 2000;
inline constexpr uint32_t kMicRetryPauseMs = 500;
inline constexpr uint32_t kWorkerWaitMs = 500;
// No try of a request starts later than this after the request came: the refusal of a device that
// cannot follow comes within about 13 s, before the tray program gives up (30 s).
inline constexpr uint32_t kRequestTriesWithinMs = 9000;

