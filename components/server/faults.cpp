/*
 * Turns the store's error kinds into the server's RPC faults. The four-argument from_store handles
 * the kinds that depend on one artifact: missing, ambiguous prefix, too large or unreadable. It
 * hands every other kind to the two-argument overload, which judges the repository as a whole and
 * sorts database errors by their SQLite primary code.
 */
#include "faults.hpp"

#include <sqlite3.h>

namespace vorn::server {

using core::ErrorKind;

RpcFault invalid_params(std::string why) { return RpcFault::invalid_params(std::move(why)); }
RpcFault not_found(std::string what) { return RpcFault{kNotFound, std::move(what)}; }
RpcFault internal(std::string what) { return RpcFault{kInternal, std::move(what)}; }

RpcFault from_store(const core::VornCaldrexError& error, std::string_view repo, std::string_view artifact,
                    std::string_view missing) {
  switch (error.kind()) {
    case ErrorKind::ArtifactNotFound: return not_found(std::string(missing));
    case ErrorKind::AmbiguousHash: return invalid_params("ambiguous hash prefix '" + error.detail() + "'");
    case ErrorKind::TooLarge:
      return RpcFault{kTooLarge, "artifact " + std::string(artifact) + " is too large: " + error.message()};
    case ErrorKind::InvalidArtifact:
    case ErrorKind::Decompression:
    case ErrorKind::Delta:
    case ErrorKind::HashMismatch:
      return RpcFault{kCorrupt, "corrupt artifact " + std::string(artifact) + ": " + error.message()};
    // Kinds with no artifact meaning, such as NotARepository or Database, are judged at repository
    // level with the artifact and missing text dropped.
    default: return from_store(error, repo);
  }
}

RpcFault from_store(const core::VornCaldrexError& error, std::string_view repo) {
  const std::string name(repo);
  switch (error.kind()) {
    case ErrorKind::NotARepository:
      return RpcFault{kCorrupt, "corrupt repository '" + name + "': " + error.message()};
    case ErrorKind::InvalidArtifact:
    case ErrorKind::Decompression:
    case ErrorKind::Delta:
    case ErrorKind::HashMismatch:
      return RpcFault{kCorrupt, "corrupt repository '" + name + "': " + error.message()};
    case ErrorKind::Database:
      // The low byte of an extended SQLite result code is its primary code, so
      // SQLITE_BUSY_SNAPSHOT (517 = 2<<8 | 5) is matched here as SQLITE_BUSY (5).
      switch (error.sqlite_code() & 0xff) {
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB:
          return RpcFault{kCorrupt, "corrupt repository '" + name + "': " + error.message()};
        case SQLITE_BUSY:
        case SQLITE_LOCKED:
          return internal("repository '" + name + "' is locked by another process; try again later");
        default: break;
      }
      // Any other database code gets the generic internal fault, as do kinds this switch does not
      // list.
      [[fallthrough]];
    default: return internal("cannot read repository '" + name + "': " + error.message());
  }
}

}  // namespace vorn::server
