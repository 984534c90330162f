// The events a re-route thread makes or opens before its stream, one row each, in the order they
// are made. The render and the capture thread differ only in the rows: the names, the error lines
// and what a failure does (for the completion and the samples-ready event the two threads act
// the other way round).
#pragma once

#include <array>
#include <cstddef>

#include "platform/sync/event.h"

// The events a re-route thread holds.
struct reroute_events {
    platform::Event complete;       // set once per unit; the device loop waits on it
    platform::Event ready;          // readiness, set once when the set-up has ended
    platform::Event gate;           // the stream gate: set while the host streams
    platform::Event shutdown;       // the worker's stop
    platform::Event samples_ready;  // the thread's own, handed to the audio stream
    platform::Event pick_device;    // the endpoint went away
};

enum class reroute_failure {
    end_thread,   // the thread reports readiness and leaves through its end steps
    end_process,  // the program ends: without the event the thread could neither report nor pace
};

struct reroute_event_row {
    platform::Event reroute_events::*event;
    const char* name;  // nullptr: an unnamed event of the thread's own
    platform::EventReset reset;
    const char* failure_text;  // the error line, or its head when the last error code follows
    bool with_last_error;      // the line ends with the last error code and a full stop
    reroute_failure on_failure;
};

using reroute_event_table = std::array<reroute_event_row, 6>;

extern const reroute_event_table kRenderEvents;
extern const reroute_event_table kCaptureEvents;

// Makes or opens the events in row order, writing a failed row's error line under thread_name.
// False when a failure ends the thread; a failure that ends the program does not return.
bool open_reroute_events(reroute_events& events, const reroute_event_table& rows, const char* thread_name);

// Sets the readiness event of a thread whose set-up ended it: the one it holds, or else the one
// of the table's name, so that the worker goes on.
void report_reroute_ready(const reroute_events& events, const reroute_event_table& rows);
