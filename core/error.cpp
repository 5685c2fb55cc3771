/*
 * Builds each kind of repository error and gives its text form. Each factory fills the kind and
 * its detail text, plus the extra field its kind carries; message() then adds the kind's fixed
 * prefix to that detail.
 */
#include "vorn/core/error.hpp"

namespace vorn::core {

VornCaldrexError VornCaldrexError::database(int sqlite_code, std::string text) {
  VornCaldrexError e(ErrorKind::Database, std::move(text));
  // Only Database errors set this code; every other factory leaves it 0, the value sqlite_code()
  // reports for them.
  e.sqlite_code_ = sqlite_code;
  return e;
}

VornCaldrexError VornCaldrexError::pool(std::string sentence) {
  // Returning a brace list calls the private constructor, so got_, sqlite_code_ and io_code_ keep
  // their defaults.
  return {ErrorKind::Pool, std::move(sentence)};
}

VornCaldrexError VornCaldrexError::io(std::error_code code) {
  // The system's text for the code becomes the detail; the code itself is kept too, for io_code().
  VornCaldrexError e(ErrorKind::Io, code.message());
  e.io_code_ = code;
  return e;
}

VornCaldrexError VornCaldrexError::artifact_not_found(std::string hash) {
  return {ErrorKind::ArtifactNotFound, std::move(hash)};
}

VornCaldrexError VornCaldrexError::invalid_artifact(std::string text) {
  return {ErrorKind::InvalidArtifact, std::move(text)};
}

VornCaldrexError VornCaldrexError::decompression(std::string text) {
  return {ErrorKind::Decompression, std::move(text)};
}

VornCaldrexError VornCaldrexError::delta(std::string text) { return {ErrorKind::Delta, std::move(text)}; }

VornCaldrexError VornCaldrexError::hash_mismatch(std::string expected, std::string got) {
  // The expected hash goes in detail_ and the found one in got_; message() joins both.
  VornCaldrexError e(ErrorKind::HashMismatch, std::move(expected));
  e.got_ = std::move(got);
  return e;
}

// Empty detail, because message() prints a fixed sentence for this kind.
VornCaldrexError VornCaldrexError::not_a_repository() { return {ErrorKind::NotARepository, {}}; }

VornCaldrexError VornCaldrexError::ambiguous_hash(std::string prefix) {
  return {ErrorKind::AmbiguousHash, std::move(prefix)};
}

VornCaldrexError VornCaldrexError::sync(std::string text) { return {ErrorKind::Sync, std::move(text)}; }

VornCaldrexError VornCaldrexError::too_large(std::string text) {
  return {ErrorKind::TooLarge, std::move(text)};
}

std::string VornCaldrexError::message() const {
  switch (kind_) {
    case ErrorKind::Database: return "Database error: " + detail_;
    case ErrorKind::Pool: return "Connection pool error: " + detail_;
    case ErrorKind::Io: return "IO error: " + detail_;
    case ErrorKind::ArtifactNotFound: return "Artifact not found: " + detail_;
    case ErrorKind::InvalidArtifact: return "Invalid artifact format: " + detail_;
    case ErrorKind::Decompression: return "Decompression failed: " + detail_;
    case ErrorKind::Delta: return "Delta application failed: " + detail_;
    case ErrorKind::HashMismatch: return "Hash mismatch: expected " + detail_ + ", got " + got_;
    case ErrorKind::NotARepository: return "Not a vorn_caldrex repository";
    case ErrorKind::AmbiguousHash: return "Ambiguous hash prefix: " + detail_;
    case ErrorKind::Sync: return "Sync error: " + detail_;
    case ErrorKind::TooLarge: return "Content too large: " + detail_;
  }
  // Reached only when kind_ holds a value outside the enumerators, since every named kind returns
  // above.
  return detail_;
}

}  // namespace vorn::core
