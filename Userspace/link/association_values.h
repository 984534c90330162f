// What the initial exchange with the phone learns: the PC's own address on the link and the GRUU.
#pragma once

#include <atomic>
#include <cstdint>

// The PC's IPv4 address on the control link, network byte order; 0 when unknown.
extern uint32_t g_pc_ip;

// The phone's GRUU, zero-terminated; zeroed when a GRUU is requested and at session start.
inline constexpr size_t kGruuSize = 1024;
extern char g_gruu[kGruuSize];
// 1 once a GRUU (or a mode other than "Normal") has arrived.
extern std::atomic<uint32_t> g_gruu_valid;
