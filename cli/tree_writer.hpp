// Writing stored files into a folder: contents are read from the repository
// (inflated and checked against their names) on worker threads a little ahead
// of the caller's thread, which writes them in order through a FolderWriter
// and records each in the stat cache. Called from one thread.
#pragma once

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

}  // namespace vorn::cli
