// The far end of the media path: the phone's media address. The render thread sends there; the
// receive thread accepts datagrams from that address only. (The socket and the port come from the
// association, link/association.h.)
#pragma once

#include <netinet/in.h>

// Written by the session before it starts the media threads.
extern sockaddr_in g_phone_media_addr;

