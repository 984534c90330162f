// What the phone reported about its web server (its web-server message): written by the link's
// message reader, cleared by the session, read by the tray menu.
#pragma once

#include <atomic>
#include <cstdint>

extern std::atomic<uint32_t> g_web_ui_available;       // 1 once the message has arrived
extern std::atomic<uint32_t> g_phone_web_server;       // web server enabled
extern std::atomic<uint32_t> g_phone_web_config_mode;  // configuration mode enabled
extern std::atomic<uint32_t> g_phone_web_secured;      // https rather than http
