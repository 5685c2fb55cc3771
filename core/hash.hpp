// Digests used by the repository: SHA3-256 names every artifact, MD5 checks
// a manifest's content and its own bytes. All functions are pure and thread-safe;
// an Md5 object belongs to one thread at a time.
//
// The digests come from OpenSSL's libcrypto.so.3, loaded on first use. Whoever
// hashes must first have digests_ready() succeed (creating or opening a
// repository for writing does, and so does every read that checks a content
// against its name); without the library the digest functions return empty
// text, which never matches a stored name.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"

namespace vorn::core {

// Loads libcrypto on the first call; MissingLibrary when it or a function of
// it cannot be had. Cheap after the first call.
[[nodiscard]] Result<void> digests_ready();

// The FIPS 202 SHA3-256 digest of `data` as 64 lowercase hexadecimal digits.
std::string sha3_256_hex(std::string_view data);

// sha3_256_hex of each text, in order. Up to eight texts are hashed at once
// in vector lanes where the CPU has AVX-512, several times the speed of one
// after another; `lanes` 1 hashes them one after another (same digests).
std::vector<std::string> sha3_256_hex_each(std::span<const std::string_view> texts, std::size_t lanes = 0);

// The FIPS 180-4 SHA-256 digest of `data` as 64 lowercase hexadecimal digits:
// not a name of anything stored, but several times faster than SHA3-256 where
// the processor has instructions for it, for fingerprints of stored bytes.
std::string sha256_hex(std::string_view data);

// Incremental MD5 (RFC 1321).
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void update(std::string_view data);
  // The digest of everything fed so far, as 32 lowercase hexadecimal digits.
  // The object must not be updated afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Md5Value;

// One stream of md5_streams(): called with the stream's state, first a fresh
// one, then each time the piece it gave last has been fed in. It may copy the
// state (the digest after that piece) or replace it (to go on from another
// point), and gives the next piece, which must stay readable until the next
// call, or returns false when the stream is done.
using Md5Feeder = std::function<bool(Md5Value& state, std::string_view& piece)>;

// Runs every stream to its end. The streams are independent, so up to
// `lanes` of them advance at once in vector lanes: 0 means as many as this
// CPU allows (16 with AVX-512, 8 with AVX2), 1 one stream after another.
// Same digests either way; the feeders are called on this thread only.
void md5_streams(std::span<const Md5Feeder> feeders, std::size_t lanes = 0);

// How many streams md5_streams() advances at once on this CPU by default.
std::size_t md5_stream_lanes();

// MD5 as a plain value: a copy is a snapshot of the digest so far, so
// digests of texts that share a prefix can share the work of hashing it.
class Md5Value {
 public:
  Md5Value();
  void update(std::string_view data);
  // The digest of everything fed so far; the value can go on being fed.
  std::string hex() const;

 private:
  friend void md5_streams(std::span<const Md5Feeder>, std::size_t);
  static constexpr std::size_t kStateSize = 96;  // OpenSSL's MD5_CTX
  alignas(8) unsigned char state_[kStateSize];
  bool failed_;
};

std::string md5_hex(std::string_view data);

// Incremental SHA3-256, for contents too large to hash in one call; the same
// digest as sha3_256_hex over everything fed.
class Sha3_256 {
 public:
  Sha3_256();
  ~Sha3_256();
  Sha3_256(Sha3_256&&) noexcept;
  Sha3_256& operator=(Sha3_256&&) noexcept;

  void update(std::string_view data);
  // Everything fed so far, as 64 lowercase hexadecimal digits. The object
  // must not be updated afterwards.
  std::string finish_hex();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lowercase hexadecimal form of raw bytes, high nibble first.
std::string to_hex(std::string_view bytes);

}  // namespace vorn::core
