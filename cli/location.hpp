// Where repositories live and how a command finds the one it works on: by
// name under the data folder ($HOME/vorn/var/caldrex/NAME/db.caldrex, beside
// the launcher's own `core`), by path (-R with a "/"), or from the working
// folder the command runs in. Plain functions, any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "context.hpp"
#include "vorn/core/repo.hpp"
#include "workdir.hpp"

namespace vorn::cli {

// $HOME/vorn/var/caldrex; a failure when HOME is unset.
Outcome<std::filesystem::path> data_folder();

// Whether NAME may name a repository folder: letters, digits, ".", "_", "-",
// not starting with "." or "-", at most 100 characters.
bool valid_repository_name(std::string_view name);

// The database that -R means: a name under the data folder, or a path (a
// db.caldrex file or a folder holding one) when it holds a "/".
Outcome<std::filesystem::path> repository_database(const std::string& selector);

// The folder the command works from: -C DIR, else the current folder.
std::filesystem::path start_folder(const GlobalOptions& options);

// Which file a repository's database is; fails as open_repository does when
// nothing or no regular file is at the path.
Outcome<DatabaseId> database_file(const std::filesystem::path& database);

// A repository opened for reading, writing; with a message naming the path on failure.
Outcome<core::repo::Repository> open_repository(const std::filesystem::path& database, bool writable);

// A repository's display name: its folder's name when the file is db.caldrex.
std::string repository_label(const std::filesystem::path& database);

}  // namespace vorn::cli
