#include "common/web_page_flags.h"

std::atomic<uint32_t> g_web_ui_available{0};
std::atomic<uint32_t> g_phone_web_server{0};
std::atomic<uint32_t> g_phone_web_config_mode{0};
std::atomic<uint32_t> g_phone_web_secured{0};
