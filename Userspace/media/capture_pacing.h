// The capture-pacing thread: the clock of the host's microphone requests. While the host streams
// from the microphone it wakes every 10 ms and, when a request is pending, lets the device loop
// complete the oldest one with the next CP-ring unit. It moves no audio itself.
#pragma once

inline constexpr const char* CP_SHUTDOWN_EVENT_NAME = "Local\\KALVEX_VUSB_CP_SHUTDOWN";

// Thread routine, started once per session in the default audio mode after the render thread.
// Ends when "Local\KALVEX_VUSB_CP_SHUTDOWN" is set or its stop is requested. Returns 0.
int duvo_audio_capture_playback();
