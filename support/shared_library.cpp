#include "vorn/support/shared_library.hpp"

#include <dlfcn.h>

namespace vorn::support {

std::expected<SharedLibrary, std::string> SharedLibrary::open(const char* soname) {
  // Never closed: function pointers taken from it may live in statics.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string(why != nullptr ? why : soname));
  }
  return SharedLibrary(handle, soname);
}

void* SharedLibrary::find(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace vorn::support
