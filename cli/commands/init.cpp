// caldrex init NAME [--description TEXT]: a new, empty repository under the
// data folder, laid out as the launcher lays out `core` (db.caldrex, webdav/,
// repo.toml). It is built in a hidden folder beside its final place and
// renamed there in one step, so an interrupted init leaves no half repository
// and two inits of one name cannot both win.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "command.hpp"
#include "location.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/repo/metadata.hpp"

namespace vorn::cli {

namespace {

namespace fs = std::filesystem;

struct Options {
  std::string name;
  std::optional<std::string> description;
};

Outcome<int> run(Context& context, const Options& options) {
  if (!valid_repository_name(options.name)) {
    return usage("not a repository name: '" + options.name +
                 "' (letters, digits, '.', '_' and '-', not starting with '.' or '-')");
  }
  auto root = data_folder();
  if (!root) return std::unexpected(std::move(root.error()));
  std::error_code ec;
  fs::create_directories(*root, ec);
  if (ec) return fail("cannot create " + root->string() + ": " + ec.message());
  const fs::path target = *root / options.name;
  if (fs::exists(fs::symlink_status(target, ec)))
    return fail("repository '" + options.name + "' already exists");

  std::string tmpl = (*root / ("." + options.name + ".init-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr)
    return fail("cannot create a folder in " + root->string() + ": " + std::strerror(errno));
  const fs::path staging = tmpl;
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  ::chmod(staging.c_str(), 0755);

  {
    auto repo = core::repo::Repository::init(staging / "db.caldrex");
    if (!repo) {
      cleanup();
      return fail(repo.error(), "cannot create the repository");
    }
  }
  fs::create_directory(staging / "webdav", ec);
  if (ec) {
    cleanup();
    return fail("cannot create webdav/: " + ec.message());
  }
  auto metadata = core::repo::RepoMetadata::create(options.name);
  metadata.description = options.description;
  if (auto written = core::repo::write_metadata(staging / "repo.toml", metadata); !written) {
    cleanup();
    return fail("cannot write repo.toml: " + written.error().message());
  }
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    cleanup();
    if (err == EEXIST) return fail("repository '" + options.name + "' already exists");
    return fail("cannot create " + target.string() + ": " + std::strerror(err));
  }
  context.line("Created repository '" + options.name + "' at " + (target / "db.caldrex").string());
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_option("name", options->name, "The new repository's name")->required();
  app.add_option("--description", options->description, "A line saying what the repository holds")
      ->type_name("TEXT");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command init_command() { return {"init", "Create a new, empty repository", &setup}; }

}  // namespace vorn::cli
