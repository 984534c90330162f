// A name prefix of this test process, so that parallel runs never share objects.
#pragma once

#include <unistd.h>

#include <string>

#include "platform/shm/names.h"

inline void use_test_shm_prefix()
{
    platform::shm::set_name_prefix("kxt" + std::to_string(::getpid()) + "_");
}
