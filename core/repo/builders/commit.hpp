// CommitBuilder: describes one check-in (files, message, author, optional
// parent and branch) and writes it with Repository::commit_internal. Setters
// take the builder by value and return it, so calls chain; commit() consumes
// it. A builder belongs to one thread; it borrows its Repository, which must
// outlive it.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/repo.hpp"

namespace vorn::caldrex::repo {

class CommitBuilder {
 public:
  explicit CommitBuilder(const Repository& repository) : repository_(&repository) {}

  CommitBuilder message(std::string text) &&;
  CommitBuilder author(std::string text) &&;
  // The parent check-in's hash, or a unique prefix of it.
  CommitBuilder parent(std::string hash) &&;
  CommitBuilder branch(std::string name) &&;
  // Appends a file; pass the content as an rvalue to hand it over without a copy.
  CommitBuilder file(std::string name, std::string content) &&;

  // Writes the check-in and returns its manifest hash. InvalidArtifact
  // "commit message is required" / "commit author is required" when unset
  // (empty texts count as set); otherwise what commit_internal returns.
  [[nodiscard]] Result<std::string> commit() &&;

 private:
  const Repository* repository_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::optional<std::string> message_;
  std::optional<std::string> author_;
  std::optional<std::string> parent_;
  std::optional<std::string> branch_;
};

}  // namespace vorn::caldrex::repo
