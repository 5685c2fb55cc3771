#include "vorn/core/hash.hpp"

#include <dlfcn.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace vorn::core {

namespace {

// OpenSSL's libcrypto is loaded on the first digest, not linked: loading and
// relocating it costs a short-lived program (the launcher, which hashes only
// when it seeds a repository) about as much as all the rest of its start-up.
struct Crypto {
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  const EVP_MD* (*sha3_256)();
  const EVP_MD* (*md5)();
  EVP_MD_CTX* (*ctx_new)();
  void (*ctx_free)(EVP_MD_CTX*);
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*update)(EVP_MD_CTX*, const void*, size_t);
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*);
};

// Digests cannot fail here, so a libcrypto that cannot be had ends the
// program with a message rather than a wrong name.
[[noreturn]] void crypto_missing(const char* why) {
  std::fprintf(stderr, "vorn_caldrex_core: cannot use OpenSSL's libcrypto.so.3: %s\n", why);
  std::abort();
}

const Crypto& crypto() {
  static const Crypto api = [] {
    void* lib = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) crypto_missing(::dlerror());
    Crypto c{};
    auto bind = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      if (fn == nullptr) crypto_missing(name);
    };
    bind(c.digest, "EVP_Digest");
    bind(c.sha3_256, "EVP_sha3_256");
    bind(c.md5, "EVP_md5");
    bind(c.ctx_new, "EVP_MD_CTX_new");
    bind(c.ctx_free, "EVP_MD_CTX_free");
    bind(c.init, "EVP_DigestInit_ex");
    bind(c.update, "EVP_DigestUpdate");
    bind(c.final, "EVP_DigestFinal_ex");
    return c;
  }();
  return api;
}

std::string digest_hex(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only allocation failure inside OpenSSL can make a one-shot digest fail.
  if (crypto().digest(data.data(), data.size(), out, &len, md, nullptr) != 1) std::abort();
  return to_hex({reinterpret_cast<const char*>(out), len});
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    hex[2 * i] = kDigits[b >> 4];
    hex[2 * i + 1] = kDigits[b & 0x0f];
  }
  return hex;
}

std::string sha3_256_hex(std::string_view data) { return digest_hex(crypto().sha3_256(), data); }

std::string md5_hex(std::string_view data) { return digest_hex(crypto().md5(), data); }

struct Md5::State {
  EVP_MD_CTX* ctx = crypto().ctx_new();
  ~State() { crypto().ctx_free(ctx); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
  if (state_->ctx == nullptr || crypto().init(state_->ctx, crypto().md5(), nullptr) != 1) std::abort();
}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::string_view data) {
  if (crypto().update(state_->ctx, data.data(), data.size()) != 1) std::abort();
}

std::string Md5::finish_hex() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (crypto().final(state_->ctx, out, &len) != 1) std::abort();
  return to_hex({reinterpret_cast<const char*>(out), len});
}

}  // namespace vorn::core
