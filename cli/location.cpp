/*
 * Finds where a repository's database file is and opens it. repository_database turns a -R
 * selector into a path, using data_folder as the root for plain names. database_file checks that
 * the path holds a regular file and returns its device and inode. open_repository runs that same
 * check before opening the database.
 */
#include "location.hpp"

#include <sys/stat.h>

#include <cstdlib>

namespace vorn::cli {

namespace fs = std::filesystem;

Outcome<fs::path> data_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail("HOME is not set: cannot find the repositories");
  return fs::path(home) / "vorn" / "var" / "caldrex";
}

bool valid_repository_name(std::string_view name) {
  // For example, "my-repo.1" passes, while ".git", "-x" and "a b" fail.
  if (name.empty() || name.size() > 100 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Outcome<fs::path> repository_database(const std::string& selector) {
  // Any "/" makes the selector a path. A directory means the db.caldrex inside it; anything else,
  // even a path that does not exist, is taken as the database file itself and made absolute.
  if (selector.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(selector.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      return fs::absolute(fs::path(selector) / "db.caldrex");
    return fs::absolute(selector);
  }
  if (!valid_repository_name(selector)) return usage("not a repository name: '" + selector + "'");
  auto root = data_folder();
  if (!root) return std::unexpected(std::move(root.error()));
  return *root / selector / "db.caldrex";
}

fs::path start_folder(const GlobalOptions& options) {
  std::error_code ec;
  fs::path here = options.directory.empty() ? fs::current_path(ec) : fs::absolute(options.directory, ec);
  return here;
}

Outcome<DatabaseId> database_file(const fs::path& database) {
  struct stat st {};
  if (::stat(database.c_str(), &st) != 0) return fail("no repository at " + database.string());
  if (!S_ISREG(st.st_mode)) return fail("not a repository: " + database.string());
  // Device and inode identify the file regardless of which path was used to reach it.
  return DatabaseId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Outcome<core::repo::Repository> open_repository(const fs::path& database, bool writable) {
  if (auto file = database_file(database); !file) return std::unexpected(std::move(file.error()));
  if (writable) {
    // For writing, a read-only open is made first, and its failure is reported before the writable
    // open is tried.
    auto repo = core::repo::Repository::open_readonly(database);
    if (!repo) return fail(repo.error(), database.string());
    auto rw = core::repo::Repository::open(database);
    if (!rw) return fail(rw.error(), database.string());
    return std::move(*rw);
  }
  auto repo = core::repo::Repository::open_readonly(database);
  if (!repo) return fail(repo.error(), database.string());
  return std::move(*repo);
}

std::string repository_label(const fs::path& database) {
  // For example, /x/projects/db.caldrex shows as "projects"; a file with any other name shows as
  // its full path.
  if (database.filename() == "db.caldrex" && database.has_parent_path()) {
    return database.parent_path().filename().string();
  }
  return database.string();
}

}  // namespace vorn::cli
