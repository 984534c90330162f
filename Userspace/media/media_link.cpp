#include "media/media_link.h"

sockaddr_in g_phone_media_addr{};
