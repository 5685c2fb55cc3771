// How differences are printed, for `diff` and `show` alike: unified text
// (coloured on a terminal), --stat lines, and the JSON form, which has the
// keys of the server's repo.diff result. Plain functions, the main thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "context.hpp"
#include "vorn/core/repo/history.hpp"

namespace vorn::cli {

// The unified diff of every file, "a/NAME" against "b/NAME" ("/dev/null" for
// an absent side); binary and too-large files get one line saying so.
std::string unified_text(const Context& context, const std::vector<core::repo::FileDiff>& files);
// " NAME | COUNT +++--" per file and a summary line.
std::string stat_text(const Context& context, const std::vector<core::repo::FileDiff>& files);
// {"from","to","files":[...],"truncated"}; a null "from" or "to" is the working folder.
Json diff_json(const std::optional<std::string>& from, const std::optional<std::string>& to,
               const std::vector<core::repo::FileDiff>& files, bool truncated);

}  // namespace vorn::cli
