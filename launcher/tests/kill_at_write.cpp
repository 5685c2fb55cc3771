// Preloaded into the launcher by its kill-at-every-step test: counts the
// calls that change files (writes to regular files, syncs, truncations,
// renames, links, removals) and SIGKILLs the process at the one numbered by
// VORN_KILL_AT_WRITE, as a power cut or an OOM kill would stop it there.
#include <dlfcn.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<long> calls{0};

long kill_at() {
  static const long at = [] {
    const char* v = std::getenv("VORN_KILL_AT_WRITE");
    return v == nullptr ? -1L : std::atol(v);
  }();
  return at;
}

void step() {
  if (calls.fetch_add(1) == kill_at()) raise(SIGKILL);
}

bool regular(int fd) {
  struct stat st;
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buf, size_t n) {
  static auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
  if (regular(fd)) step();
  return real(fd, buf, n);
}
ssize_t pwrite64(int fd, const void* buf, size_t n, off64_t off) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
  step();
  return real(fd, buf, n, off);
}
ssize_t pwrite(int fd, const void* buf, size_t n, off_t off) {
  static auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
  step();
  return real(fd, buf, n, off);
}
int fsync(int fd) {
  static auto real = next<int (*)(int)>("fsync");
  step();
  return real(fd);
}
int fdatasync(int fd) {
  static auto real = next<int (*)(int)>("fdatasync");
  step();
  return real(fd);
}
int ftruncate64(int fd, off64_t len) {
  static auto real = next<int (*)(int, off64_t)>("ftruncate64");
  step();
  return real(fd, len);
}
int ftruncate(int fd, off_t len) {
  static auto real = next<int (*)(int, off_t)>("ftruncate");
  step();
  return real(fd, len);
}
int rename(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("rename");
  step();
  return real(from, to);
}
int link(const char* from, const char* to) {
  static auto real = next<int (*)(const char*, const char*)>("link");
  step();
  return real(from, to);
}
int unlink(const char* path) {
  static auto real = next<int (*)(const char*)>("unlink");
  step();
  return real(path);
}
}
