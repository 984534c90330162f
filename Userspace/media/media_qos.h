// Marking of the media socket's traffic to the phone with the class the phone asks for.
#pragma once

#include <cstdint>

// Marks g_media_link.socket's packets for the traffic type (0 best effort, 1 background, 2 excellent
// effort, 3 audio/video, 4 voice, 5 control), replacing an earlier marking. 1 when marked, -1 on
// failure (the socket is then left unmarked).
int setPlaybackQoS(int32_t traffic_type);

// Gives the media socket its earlier marking back; the session calls it before it closes the socket.
void media_qos_release();
