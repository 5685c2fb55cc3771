// Writing stored files into a folder: contents are read from the repository
// (inflated and checked against their names) on worker threads a little ahead
// of the caller's thread, which checks them in order and records each in the
// stat cache. Into an existing folder the caller's thread writes them, in
// order, through a FolderWriter; into a new one the workers write them too.
// Called from one thread.
#pragma once

#include <filesystem>
#include <vector>

#include "context.hpp"
#include "vorn/core/artifact/manifest.hpp"
#include "vorn/core/repo.hpp"
#include "workdir.hpp"

namespace vorn::cli {

// Writes `files` (names already checked with unsafe_names). On failure some
// files may have been written: callers that need all-or-nothing write into a
// staging folder. When `content_md5` is given, the contents' MD5 in manifest
// order must equal it (the manifest's R card).
Outcome<void> write_stored_files(const core::repo::Repository& repo,
                                 const std::vector<core::artifact::ManifestFile>& files, FolderWriter& writer,
                                 StatCache& cache, Progress& progress,
                                 const std::optional<std::string>& content_md5);

// The same into `top`, a folder this process has just made and nobody else
// writes in (a staging folder): each file is created in place, with no
// temporary name to rename, by the worker that read it.
Outcome<void> write_stored_files_fresh(const core::repo::Repository& repo,
                                       const std::vector<core::artifact::ManifestFile>& files,
                                       const std::filesystem::path& top, StatCache& cache, Progress& progress,
                                       const std::optional<std::string>& content_md5);

}  // namespace vorn::cli
