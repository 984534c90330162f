// Tests change the installed machine settings by building a record from the current one.
#pragma once

#include "common/config_block.h"

namespace test_support {

// Installs the current record with the changes `edit` makes to a copy of it.
template <class Edit>
void change_config(Edit&& edit)
{
    machine_config c = config();
    edit(c);
    install_config(c);
}

// Puts back, when it goes, the record installed when it was made.
class ScopedConfig {
public:
    ScopedConfig() : saved_(config()) {}
    ~ScopedConfig() { install_config(saved_); }
    ScopedConfig(const ScopedConfig&) = delete;
    ScopedConfig& operator=(const ScopedConfig&) = delete;

private:
    machine_config saved_;
};

}  // namespace test_support
