#include "vorn/core/hash.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "vorn/core/md5_lanes.hpp"
#include "vorn/core/sha3_lanes.hpp"
#include "vorn/support/shared_library.hpp"

namespace vorn::core {

namespace {

constexpr const char* kCryptoSoname = "libcrypto.so.3";

// OpenSSL's libcrypto is loaded on the first digest, not linked: loading and
// relocating it costs a short-lived program (the launcher, which hashes only
// when it seeds a repository) about as much as all the rest of its start-up.
struct Crypto {
  int (*digest)(const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*, ENGINE*);
  // Fetched once: a digest named through EVP_sha3_256() and the like is
  // looked up again in the provider's tables at every use.
  const EVP_MD* sha3_256;
  const EVP_MD* sha256;
  const EVP_MD* md5;
  EVP_MD_CTX* (*ctx_new)();
  void (*ctx_free)(EVP_MD_CTX*);
  int (*init)(EVP_MD_CTX*, const EVP_MD*, ENGINE*);
  int (*update)(EVP_MD_CTX*, const void*, size_t);
  int (*final)(EVP_MD_CTX*, unsigned char*, unsigned int*);
  // The plain MD5 calls, whose state is a copyable struct.
  int (*md5_init)(MD5_CTX*);
  int (*md5_update)(MD5_CTX*, const void*, size_t);
  int (*md5_final)(unsigned char*, MD5_CTX*);
};

// The loaded library, or why it could not be had.
const std::expected<Crypto, std::string>& loaded() {
  static const std::expected<Crypto, std::string> api = []() -> std::expected<Crypto, std::string> {
    auto lib = support::SharedLibrary::open(kCryptoSoname);
    if (!lib) return std::unexpected(std::move(lib.error()));
    Crypto c{};
    std::string missing;
    auto bind = [&](auto& fn, const char* name) {
      if (!lib->bind(fn, name) && missing.empty()) missing = name;
    };
    int (*init_crypto)(std::uint64_t, const OPENSSL_INIT_SETTINGS*) = nullptr;
    EVP_MD* (*fetch)(OSSL_LIB_CTX*, const char*, const char*) = nullptr;
    bind(c.digest, "EVP_Digest");
    bind(init_crypto, "OPENSSL_init_crypto");
    bind(fetch, "EVP_MD_fetch");
    bind(c.ctx_new, "EVP_MD_CTX_new");
    bind(c.ctx_free, "EVP_MD_CTX_free");
    bind(c.init, "EVP_DigestInit_ex");
    bind(c.update, "EVP_DigestUpdate");
    bind(c.final, "EVP_DigestFinal_ex");
    bind(c.md5_init, "MD5_Init");
    bind(c.md5_update, "MD5_Update");
    bind(c.md5_final, "MD5_Final");
    if (!missing.empty()) return std::unexpected(std::string(kCryptoSoname) + " lacks " + missing);
    // The system's OpenSSL configuration is not read: names are content
    // hashes that must come out the same on every machine, and a policy
    // there (one that turns MD5 off, say) must not make a repository
    // unreadable. Reading it also cost a millisecond at every start.
    if (init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) {
      return std::unexpected(std::string(kCryptoSoname) + " could not be initialised");
    }
    c.sha3_256 = fetch(nullptr, "SHA3-256", nullptr);
    c.sha256 = fetch(nullptr, "SHA2-256", nullptr);
    c.md5 = fetch(nullptr, "MD5", nullptr);
    if (c.sha3_256 == nullptr || c.sha256 == nullptr || c.md5 == nullptr) {
      return std::unexpected(std::string(kCryptoSoname) + " offers no SHA3-256, SHA-256 or MD5");
    }
    return c;
  }();
  return api;
}

const Crypto* crypto() {
  const auto& api = loaded();
  return api ? &api.value() : nullptr;
}

// Empty text when the digest cannot be had: see digests_ready().
std::string digest_hex(const EVP_MD* Crypto::*which, std::string_view data) {
  const Crypto* c = crypto();
  if (c == nullptr) return {};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Only allocation failure inside OpenSSL can make a one-shot digest fail.
  if (c->digest(data.data(), data.size(), out, &len, c->*which, nullptr) != 1) return {};
  return to_hex({reinterpret_cast<const char*>(out), len});
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  // Two digits per byte from one table, written straight into the string's
  // buffer: a status names every file's content in hex, 10,000 at a time.
  static constexpr auto kPairs = [] {
    constexpr char kDigits[] = "0123456789abcdef";
    std::array<std::array<char, 2>, 256> pairs{};
    for (std::size_t b = 0; b < 256; ++b) pairs[b] = {kDigits[b >> 4], kDigits[b & 0x0f]};
    return pairs;
  }();
  std::string hex;
  hex.resize_and_overwrite(bytes.size() * 2, [&](char* out, std::size_t size) {
    for (const char c : bytes) {
      std::memcpy(out, kPairs[static_cast<unsigned char>(c)].data(), 2);
      out += 2;
    }
    return size;
  });
  return hex;
}

Result<void> digests_ready() {
  const auto& api = loaded();
  if (!api) return std::unexpected(VornCaldrexError::missing_library(api.error()));
  return {};
}

std::string sha3_256_hex(std::string_view data) { return digest_hex(&Crypto::sha3_256, data); }

std::vector<std::string> sha3_256_hex_each(std::span<const std::string_view> texts, std::size_t lanes) {
  std::vector<std::string> out(texts.size());
  if (crypto() == nullptr) return out;  // like sha3_256_hex: see digests_ready()
  if (lanes == 1 || texts.size() < 2 || !sha3_lanes::available()) {
    for (std::size_t i = 0; i < texts.size(); ++i) out[i] = sha3_256_hex(texts[i]);
    return out;
  }

  // Each lane takes a text's whole blocks straight from it, then its last
  // block, padded, from the lane's own buffer: a text's last block always
  // has room for the padding, which is at least one byte. All lanes take
  // the same number of blocks per round, the fewest any of them has ready.
  constexpr std::size_t kRate = sha3_lanes::kRate;
  struct Lane {
    alignas(8) unsigned char last[kRate];
    const unsigned char* next = nullptr;
    std::size_t whole = 0;  // blocks left at `next`
    bool in_last = false;
    std::size_t text = 0;
  };
  Lane lane[sha3_lanes::kLanes];
  sha3_lanes::State state{};
  const unsigned char* blocks[sha3_lanes::kLanes] = {};
  std::size_t started = 0;
  std::uint32_t busy = 0;
  auto start = [&](std::size_t i) {
    if (started == texts.size()) {
      busy &= ~(1u << i);
      blocks[i] = nullptr;
      return;
    }
    Lane& l = lane[i];
    l.text = started++;
    const std::string_view t = texts[l.text];
    l.next = reinterpret_cast<const unsigned char*>(t.data());
    l.whole = t.size() / kRate;
    const std::size_t tail = t.size() % kRate;
    if (tail != 0) std::memcpy(l.last, t.data() + t.size() - tail, tail);
    std::memset(l.last + tail, 0, kRate - tail);
    l.last[tail] ^= 0x06;  // the domain bits of SHA-3, then the first bit of the padding
    l.last[kRate - 1] ^= 0x80;
    l.in_last = l.whole == 0;
    blocks[i] = l.in_last ? l.last : l.next;
    for (auto& word : state.a) word[i] = 0;
    busy |= 1u << i;
  };
  for (std::size_t i = 0; i < sha3_lanes::kLanes; ++i) start(i);
  while (busy != 0) {
    std::size_t round = SIZE_MAX;
    for (std::size_t i = 0; i < sha3_lanes::kLanes; ++i) {
      if ((busy >> i & 1) != 0) round = std::min(round, lane[i].in_last ? 1 : lane[i].whole);
    }
    sha3_lanes::absorb(state, blocks, round, busy);
    for (std::size_t i = 0; i < sha3_lanes::kLanes; ++i) {
      if ((busy >> i & 1) == 0) continue;
      Lane& l = lane[i];
      if (l.in_last) {
        unsigned char digest[32];
        for (std::size_t w = 0; w < 4; ++w) {
          for (std::size_t b = 0; b < 8; ++b)
            digest[8 * w + b] = static_cast<unsigned char>(state.a[w][i] >> (8 * b));
        }
        out[l.text] = to_hex({reinterpret_cast<const char*>(digest), sizeof digest});
        start(i);
        continue;
      }
      l.next += kRate * round;
      l.whole -= round;
      l.in_last = l.whole == 0;
      blocks[i] = l.in_last ? l.last : l.next;
    }
  }
  return out;
}

std::string sha256_hex(std::string_view data) { return digest_hex(&Crypto::sha256, data); }

std::string md5_hex(std::string_view data) { return digest_hex(&Crypto::md5, data); }

namespace {

// A context that could not be made or fed marks itself failed; finish_hex()
// then gives empty text, like the one-shot digests.
struct DigestState {
  const Crypto* c = crypto();
  EVP_MD_CTX* ctx = c != nullptr ? c->ctx_new() : nullptr;
  bool failed = ctx == nullptr;
  explicit DigestState(const EVP_MD* Crypto::*which) {
    if (!failed && c->init(ctx, c->*which, nullptr) != 1) failed = true;
  }
  DigestState(const DigestState&) = delete;
  DigestState& operator=(const DigestState&) = delete;
  ~DigestState() {
    if (ctx != nullptr) c->ctx_free(ctx);
  }
  void update(std::string_view data) {
    if (failed) return;
    if (c->update(ctx, data.data(), data.size()) != 1) failed = true;
  }
  std::string finish_hex() {
    if (failed) return {};
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (c->final(ctx, out, &len) != 1) return {};
    return to_hex({reinterpret_cast<const char*>(out), len});
  }
};

}  // namespace

struct Md5::State : DigestState {
  State() : DigestState(&Crypto::md5) {}
};

Md5::Md5() : state_(std::make_unique<State>()) {}
Md5::~Md5() = default;
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;
void Md5::update(std::string_view data) { state_->update(data); }
std::string Md5::finish_hex() { return state_->finish_hex(); }

struct Sha3_256::State : DigestState {
  State() : DigestState(&Crypto::sha3_256) {}
};

Sha3_256::Sha3_256() : state_(std::make_unique<State>()) {}
Sha3_256::~Sha3_256() = default;
Sha3_256::Sha3_256(Sha3_256&&) noexcept = default;
Sha3_256& Sha3_256::operator=(Sha3_256&&) noexcept = default;
void Sha3_256::update(std::string_view data) { state_->update(data); }
std::string Sha3_256::finish_hex() { return state_->finish_hex(); }

static_assert(sizeof(MD5_CTX) <= 96 && alignof(MD5_CTX) <= 8);

Md5Value::Md5Value() : state_{}, failed_(crypto() == nullptr) {
  if (!failed_ && crypto()->md5_init(reinterpret_cast<MD5_CTX*>(state_)) != 1) failed_ = true;
}

void Md5Value::update(std::string_view data) {
  if (failed_) return;
  if (crypto()->md5_update(reinterpret_cast<MD5_CTX*>(state_), data.data(), data.size()) != 1) failed_ = true;
}

std::string Md5Value::hex() const {
  if (failed_) return {};
  MD5_CTX copy;
  std::memcpy(&copy, state_, sizeof copy);
  unsigned char out[MD5_DIGEST_LENGTH];
  if (crypto()->md5_final(out, &copy) != 1) return {};
  return to_hex({reinterpret_cast<const char*>(out), sizeof out});
}

std::size_t md5_stream_lanes() { return std::max<std::size_t>(1, md5_lanes::widest()); }

void md5_streams(std::span<const Md5Feeder> feeders, std::size_t lanes) {
  const std::size_t widest = md5_lanes::widest();
  if (lanes == 0 || lanes > widest) lanes = widest;
  if (crypto() == nullptr || (lanes != 8 && lanes != 16)) {
    for (const auto& feed : feeders) {
      Md5Value state;
      for (std::string_view piece; feed(state, piece);) state.update(piece);
    }
    return;
  }

  // Each lane frames its stream's message into whole blocks: straight from
  // the piece where it can, else through its own buffer (a block that
  // straddles pieces, or a piece's last bytes). All lanes take the same
  // number of blocks per round, the fewest any of them has ready; a lane
  // whose streams are all done is masked off.
  struct Lane {
    alignas(64) unsigned char buffer[64];
    std::size_t buffered = 0;
    std::uint64_t length = 0;  // bytes taken in, buffered ones included
    const unsigned char* next = nullptr;
    std::size_t left = 0;  // bytes of the piece past `next`
    const Md5Feeder* feed = nullptr;
    Md5Value value;
  };
  std::vector<Lane> lane(lanes);
  md5_lanes::State hs;
  const unsigned char* blocks[md5_lanes::kMaxLanes];
  auto ctx = [](Md5Value& v) { return reinterpret_cast<MD5_CTX*>(v.state_); };
  auto load = [&](std::size_t i) {
    const MD5_CTX* c = ctx(lane[i].value);
    hs.a[i] = c->A;
    hs.b[i] = c->B;
    hs.c[i] = c->C;
    hs.d[i] = c->D;
    lane[i].length = ((static_cast<std::uint64_t>(c->Nh) << 32) | c->Nl) >> 3;
    lane[i].buffered = c->num;
    std::memcpy(lane[i].buffer, c->data, c->num);
  };
  auto store = [&](std::size_t i) {
    MD5_CTX* c = ctx(lane[i].value);
    c->A = hs.a[i];
    c->B = hs.b[i];
    c->C = hs.c[i];
    c->D = hs.d[i];
    const std::uint64_t bits = lane[i].length << 3;
    c->Nl = static_cast<MD5_LONG>(bits);
    c->Nh = static_cast<MD5_LONG>(bits >> 32);
    std::memcpy(c->data, lane[i].buffer, lane[i].buffered);
    c->num = static_cast<unsigned>(lane[i].buffered);
  };
  std::size_t started = 0;
  // Points blocks[i] at lane i's next whole block; false once no stream is
  // left for it.
  auto ready = [&](std::size_t i) {
    Lane& l = lane[i];
    for (;;) {
      if (l.feed == nullptr) {
        if (started == feeders.size()) return false;
        l.feed = &feeders[started++];
        l.value = Md5Value();
        load(i);
      }
      if (l.buffered == 0 && l.left >= 64) {
        blocks[i] = l.next;
        return true;
      }
      if (l.left > 0) {
        const std::size_t take = std::min(64 - l.buffered, l.left);
        std::memcpy(l.buffer + l.buffered, l.next, take);
        l.buffered += take;
        l.length += take;
        l.next += take;
        l.left -= take;
        if (l.buffered == 64) {
          blocks[i] = l.buffer;
          return true;
        }
        continue;
      }
      store(i);
      std::string_view piece;
      if (!(*l.feed)(l.value, piece)) {
        l.feed = nullptr;
        continue;
      }
      load(i);
      l.next = reinterpret_cast<const unsigned char*>(piece.data());
      l.left = piece.size();
    }
  };
  std::uint32_t busy = 0;
  auto set_busy = [&](std::size_t i) {
    if (ready(i)) {
      busy |= 1u << i;
    } else {
      busy &= ~(1u << i);
      blocks[i] = nullptr;
    }
  };
  for (std::size_t i = 0; i < lanes; ++i) set_busy(i);
  while (busy != 0) {
    std::size_t round = SIZE_MAX;
    for (std::size_t i = 0; i < lanes; ++i) {
      if ((busy >> i & 1) != 0) round = std::min(round, blocks[i] == lane[i].buffer ? 1 : lane[i].left / 64);
    }
    md5_lanes::compress(hs, blocks, round, lanes, busy);
    for (std::size_t i = 0; i < lanes; ++i) {
      if ((busy >> i & 1) == 0) continue;
      Lane& l = lane[i];
      if (blocks[i] == l.buffer) {
        l.buffered = 0;
      } else {
        l.next += 64 * round;
        l.left -= 64 * round;
        l.length += 64 * round;
      }
      set_busy(i);
    }
  }
}

}  // namespace vorn::core
