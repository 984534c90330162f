#include "common/link_state.h"

#include <cstring>

link_state_record g_link_state;

void link_state_reset()
{
    g_link_state.terminate_connection = 0;
    std::memset(g_link_state.gruu, 0, sizeof g_link_state.gruu);
    g_link_state.gruu_valid = 0;
    g_link_state.no_answer_seconds = 0;
}
