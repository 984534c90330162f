#include "link/association_values.h"

uint32_t g_pc_ip = 0;
char g_gruu[kGruuSize] = {};
std::atomic<uint32_t> g_gruu_valid{0};
