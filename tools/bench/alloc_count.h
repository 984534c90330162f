// Heap allocations made by this process so far: every malloc, calloc, realloc, aligned allocation
// and operator new, so that a C library's allocations count as much as ours. Under AddressSanitizer
// the sanitizer owns malloc and only operator new is counted.
#pragma once

#include <cstdint>

uint64_t bench_allocations();
