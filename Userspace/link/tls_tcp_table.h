// The probe of the system's IPv4 TCP connection table for a connection to the phone's SSH port,
// which the plain-TCP link's retry rule asks about.
#pragma once

#include <cstdint>

// Where the table is read; tests point it at a file of their own.
extern const char* g_tcp_table_path;

// 1 when the table has a row (in any TCP state) to the phone's port 22, or when the table cannot
// be read; -1 when there is no such row. phone_addr is in network order.
int checkSSH_get_pc_ip_address(uint32_t phone_addr);
