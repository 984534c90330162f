#include "common/thread_table.h"

std::array<platform::Thread, THREAD_TABLE_SLOTS> g_thread_handles;
std::mutex g_thread_table_lock;
std::atomic<uint32_t> g_thread_count{0};

void thread_table_put(size_t slot, const platform::Thread& thread)
{
    if (slot >= THREAD_TABLE_SLOTS)
        return;
    platform::Thread copy = thread.duplicate();
    platform::Thread old;
    {
        std::lock_guard guard(g_thread_table_lock);
        old = std::move(g_thread_handles[slot]);
        g_thread_handles[slot] = std::move(copy);
    }
}

platform::Thread thread_table_take(size_t slot)
{
    if (slot >= THREAD_TABLE_SLOTS)
        return {};
    std::lock_guard guard(g_thread_table_lock);
    return std::move(g_thread_handles[slot]);
}

bool thread_table_used(size_t slot)
{
    if (slot >= THREAD_TABLE_SLOTS)
        return false;
    std::lock_guard guard(g_thread_table_lock);
    return g_thread_handles[slot].valid();
}
