#include "platform/vdi/vdi_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "platform/last_error.h"
#include "platform/log/log.h"

namespace platform::vdi {

Library::Library(Library&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Library& Library::operator=(Library&& other) noexcept
{
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

void* Library::symbol(const char* name) const
{
    void* p = handle_ != nullptr ? dlsym(handle_, name) : nullptr;
    if (p == nullptr)
        set_last_error(kErrProcNotFound);
    return p;
}

void Library::close()
{
    if (handle_ != nullptr)
        dlclose(std::exchange(handle_, nullptr));
}

Library load_library(std::string_view full_path)
{
    Library lib;
    const std::string path(full_path);
    struct stat st {};
    if (path.empty() || path.front() != '/' || ::stat(path.c_str(), &st) != 0) {
        set_last_error(kErrFileNotFound);
        return lib;
    }
    lib.handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib.handle_ == nullptr) {
        const char* why = dlerror();
        DUVO_ERR("Cannot load %s: %s", path.c_str(), why != nullptr ? why : "unknown error");
        set_last_error(kErrInvalidData);
    }
    return lib;
}

std::string configured_library_path()
{
    const char* value = std::getenv(kLibraryPathVariable);
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace platform::vdi
