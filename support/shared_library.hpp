// A shared library opened by soname at run time, for the few system
// libraries (libcrypto, libcurl) that programs here use only on some paths:
// loading them lazily keeps a short-lived command's start-up cheap, and a
// library that is missing becomes an error value rather than a failed start.
// Opening is thread-safe; a SharedLibrary is immutable once made and may be
// used from any thread. The library stays loaded for the life of the process.
#pragma once

#include <expected>
#include <string>
#include <type_traits>

namespace vorn::support {

class SharedLibrary {
 public:
  // Opens `soname` (e.g. "libcurl.so.4") with all its symbols bound now.
  // The error is the loader's own message.
  [[nodiscard]] static std::expected<SharedLibrary, std::string> open(const char* soname);

  // The address of `name`, or nullptr when the library lacks it.
  void* find(const char* name) const;

  // Binds a function pointer to `name`; false (and `fn` null) when missing.
  template <typename Fn>
  requires std::is_pointer_v<Fn>
  bool bind(Fn& fn, const char* name) const {
    fn = reinterpret_cast<Fn>(find(name));
    return fn != nullptr;
  }

  const std::string& soname() const noexcept { return soname_; }

 private:
  SharedLibrary(void* handle, std::string soname) : handle_(handle), soname_(std::move(soname)) {}

  void* handle_;
  std::string soname_;
};

}  // namespace vorn::support
