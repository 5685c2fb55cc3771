// Repository: the handle on one repository database. It owns its Database
// (and so the one pooled connection) and nothing else; the write side makes
// new repositories and check-ins, the read side reads artifacts and check-ins
// back and verifies them. Safe to share between threads, which take turns on
// the connection.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/artifact/manifest.hpp"
#include "vorn/core/error.hpp"
#include "vorn/core/repo/database.hpp"

namespace vorn::core::repo {

namespace detail {
class ContentPreparer;
}
class ArtifactReader;

// One file of a check-in as the committer hands it over.
struct FileRef {
  std::string_view name;
  std::string_view content;
  // When set, the file's content is the blob already stored under this
  // artifact hash and `content` is not read; the blob must be in the
  // repository with its content, else ArtifactNotFound.
  std::string_view stored_hash = {};
};

// A check-in as listed by the read side, newest first.
struct CheckinSummary {
  std::string hash;  // the manifest's name
  std::int64_t rid = 0;
  double mtime = 0;  // Julian day
  std::string user;
  std::string comment;
};

class Repository {
 public:
  // Creates the database at `path` with the full schema, the config rows and
  // the three users in one transaction, then opens it through the pool. The
  // repository appears whole or not at all (see create). Meant for a path
  // that holds no repository: over an existing one it fails on the config
  // rows (Database) and leaves the file as it was.
  [[nodiscard]] static Result<Repository> init(const std::filesystem::path& path,
                                               const PoolSettings& settings = {});
  // Creates a repository at `path` as init does and runs `fill` on it (a
  // first check-in, say) before anyone can see it: it is built under a
  // temporary name in the same folder, synced, and only then linked into
  // place, so a crash or failure at any point leaves either nothing at
  // `path` or the repository with everything `fill` wrote. When `fill` fails
  // nothing is left behind and its error is returned. When `path` exists
  // already it behaves as init over an existing file. A crash can leave the
  // temporary behind; create and open remove such leftovers of `path` once
  // no creator holds them.
  [[nodiscard]] static Result<void> create(const std::filesystem::path& path,
                                           const std::function<Result<void>(const Repository&)>& fill,
                                           const PoolSettings& settings = {});
  // Opens an existing repository for reading and writing, first removing
  // temporaries that crashed creators of `path` left behind.
  [[nodiscard]] static Result<Repository> open(const std::filesystem::path& path,
                                               const PoolSettings& settings = {});
  // Opens an existing repository read-only; NotARepository when the file is
  // not an SQLite database or lacks the repository tables. The digest library
  // is not needed until a content is read: MissingLibrary comes from there.
  [[nodiscard]] static Result<Repository> open_readonly(const std::filesystem::path& path,
                                                        const PoolSettings& settings = {});

  const Database& database() const { return db_; }

  // Writes one check-in in a single transaction and returns its manifest hash.
  // Usually reached through CommitBuilder. Defined in repo/builders/commit.cpp.
  [[nodiscard]] Result<std::string> commit_internal(std::span<const FileRef> files, std::string_view message,
                                                    std::string_view author,
                                                    std::optional<std::string_view> parent,
                                                    std::optional<std::string_view> branch) const;
  // The same, with contents already handed to `prepared` in the order of `files`.
  [[nodiscard]] Result<std::string> commit_internal(std::span<const FileRef> files, std::string_view message,
                                                    std::string_view author,
                                                    std::optional<std::string_view> parent,
                                                    std::optional<std::string_view> branch,
                                                    detail::ContentPreparer& prepared) const;

  // The content of the artifact named by `hash` (or a unique prefix of it),
  // checked against its stored size and its name: Decompression or HashMismatch
  // when they disagree, ArtifactNotFound / AmbiguousHash for the name.
  [[nodiscard]] Result<std::string> read_artifact(std::string_view hash) const;
  // The same, refused with TooLarge before anything is read or inflated when
  // the stored size exceeds `max_size`.
  [[nodiscard]] Result<std::string> read_artifact(std::string_view hash, std::uint64_t max_size) const;
  // The same without the check of the content against its name, which is
  // left to the caller (who may run it beside other work on the content):
  // the artifact's full name and its content, checked against the stored size.
  // With `fingerprint`, also the SHA-256 of the stored (compressed) bytes,
  // which tells whether they are the very bytes an earlier read checked.
  struct Unchecked {
    std::string name;
    std::string content;
    std::string stored_sha256;
  };
  [[nodiscard]] Result<Unchecked> read_artifact_unchecked(std::string_view hash, std::uint64_t max_size,
                                                          bool fingerprint = false) const;
  // Reads many artifacts through one connection in one read snapshot; see ArtifactReader.
  [[nodiscard]] Result<ArtifactReader> artifact_reader() const;
  // The content size recorded for the artifact (not checked against the content).
  [[nodiscard]] Result<std::uint64_t> artifact_size(std::string_view hash) const;
  // The check-in named by `hash` (or a unique prefix), its Z card checked, and
  // its R card checked against the files' content. InvalidArtifact when the
  // artifact is no well-formed manifest or a checksum disagrees.
  [[nodiscard]] Result<artifact::CheckinManifest> read_checkin(std::string_view hash) const;
  // Every check-in, newest first.
  [[nodiscard]] Result<std::vector<CheckinSummary>> list_checkins() const;

 private:
  explicit Repository(Database db) : db_(std::move(db)) {}

  Database db_;
};

// Reads artifacts as Repository::read_artifact does, with the same checks
// and errors, through one pooled connection held in one read snapshot: a run
// of reads (a checkout's files, say) sees one state of the repository, and
// SQLite takes its locks once instead of around each of the three queries
// of every artifact. It holds a pooled connection until it dies, so its
// thread must not wait meanwhile for another connection to the same
// repository. Not for sharing between threads: one per thread.
class ArtifactReader {
 public:
  ArtifactReader(ArtifactReader&&) noexcept = default;
  ArtifactReader& operator=(ArtifactReader&&) = delete;

  [[nodiscard]] Result<std::string> read_artifact(std::string_view hash);

 private:
  friend class Repository;
  ArtifactReader(std::unique_ptr<Connection> conn, ReadSnapshot snapshot)
      : conn_(std::move(conn)), snapshot_(std::move(snapshot)) {}

  std::unique_ptr<Connection> conn_;  // on the heap: the snapshot points at it
  ReadSnapshot snapshot_;             // ends before conn_ goes back to the pool
};

}  // namespace vorn::core::repo
