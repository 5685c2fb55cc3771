/*
 * Renders a list of FileDiff in three forms. unified_text writes a header for each file, then one
 * of three bodies: a one-line note for a binary or too-large file, a bare ---/+++ pair for a file
 * with no hunks, or the formatted diff coloured line by line by paint_unified. stat_text measures
 * every file first, for column widths and bar scaling, then prints one bar per file and a totals
 * line. diff_json carries the same fields into ordered JSON.
 */
#include "diff_output.hpp"

#include <algorithm>

#include "vorn/core/diff.hpp"

namespace vorn::cli {

namespace {

std::string_view change_name(core::repo::Change change) {
  switch (change) {
    case core::repo::Change::Added: return "added";
    case core::repo::Change::Changed: return "changed";
    case core::repo::Change::Removed: return "removed";
  }
  // Reached only for a value outside the three enumerators, since the switch covers each named
  // one.
  return "changed";
}

// Colours a finished unified diff line by line, by each line's first character.
std::string paint_unified(const Context& context, std::string_view text) {
  if (!context.colour()) return std::string(text);
  std::string out;
  // Reserves an extra eighth for the escape codes that colouring adds.
  out.reserve(text.size() + text.size() / 8);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    // The header tests come before the single '+' and '-' tests; otherwise "+++" and "---" lines
    // would be coloured as added and removed lines.
    if (line.starts_with("+++") || line.starts_with("---")) {
      out += context.paint(line, Colour::Bold);
    } else if (line.starts_with("@@")) {
      out += context.paint(line, Colour::Cyan);
    } else if (line.starts_with('+')) {
      out += context.paint(line, Colour::Green);
    } else if (line.starts_with('-')) {
      out += context.paint(line, Colour::Red);
    } else {
      out += line;
    }
    out += '\n';
    // A last line without a newline still gets one, so non-empty output always ends in '\n'.
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string unified_text(const Context& context, const std::vector<core::repo::FileDiff>& files) {
  std::string out;
  for (const auto& f : files) {
    const std::string old_label = f.change == core::repo::Change::Added ? "/dev/null" : "a/" + f.name;
    const std::string new_label = f.change == core::repo::Change::Removed ? "/dev/null" : "b/" + f.name;
    // The header always names both the a/ and b/ sides, even for an added or removed file; only
    // the labels used below switch to /dev/null.
    out += context.paint("diff " + display_path("a/" + f.name) + " " + display_path("b/" + f.name),
                         Colour::Bold) +
           "\n";
    if (f.binary) {
      out += "Binary files " + old_label + " and " + new_label + " differ\n";
      continue;
    }
    if (f.too_large) {
      out += "Files " + old_label + " and " + new_label +
             " differ (too large to compare: " + std::to_string(std::max(f.old_size, f.new_size)) +
             " bytes)\n";
      continue;
    }
    if (f.text.hunks.empty()) {
      // An empty file added or removed has no lines to show.
      out += "--- " + old_label + "\n+++ " + new_label + "\n";
      continue;
    }
    out += paint_unified(context, core::diff::format_unified(f.text, old_label, new_label));
  }
  return out;
}

std::string stat_text(const Context& context, const std::vector<core::repo::FileDiff>& files) {
  std::size_t width = 0, count_width = 1, most = 0;
  std::size_t added = 0, removed = 0;
  for (const auto& f : files) {
    // The width counts the displayed, possibly quoted, name, so the padding matches what is
    // printed.
    width = std::max(width, display_path(f.name).size());
    const std::size_t n = f.text.added + f.text.removed;
    most = std::max(most, n);
    // count_width is the number of digits in the largest per-file total; a total of 1234, for
    // example, gives 4, and smaller counts are right-aligned to it.
    count_width = std::max(count_width, std::to_string(n).size());
    added += f.text.added;
    removed += f.text.removed;
  }
  constexpr std::size_t kBar = 50;
  std::string out;
  for (const auto& f : files) {
    std::string name = display_path(f.name);
    name.resize(width, ' ');
    out += " " + name + " | ";
    // A binary or too-large file shows its sizes in place of a bar, while its added and removed
    // counts still go into the totals.
    if (f.binary || f.too_large) {
      out += "Bin " + std::to_string(f.old_size) + " -> " + std::to_string(f.new_size) + " bytes\n";
      continue;
    }
    const std::size_t n = f.text.added + f.text.removed;
    std::string count = std::to_string(n);
    count.insert(0, count_width - count.size(), ' ');
    std::size_t plus = f.text.added, minus = f.text.removed;
    // Bars are scaled only when some file has more than 50 changed lines, and they round up so any
    // nonzero count keeps at least one mark. With most = 200, 30 added lines give (1500 + 199) /
    // 200 = 8 plus signs.
    if (most > kBar) {
      plus = (plus * kBar + most - 1) / most;
      minus = (minus * kBar + most - 1) / most;
    }
    out += count + " " + context.paint(std::string(plus, '+'), Colour::Green) +
           context.paint(std::string(minus, '-'), Colour::Red) + "\n";
  }
  const auto counted = [](std::size_t n, std::string_view one) {
    // Adds "s" to every count except 1, so an empty list reads "0 files".
    return std::to_string(n) + " " + std::string(one) + (n == 1 ? "" : "s");
  };
  out += " " + counted(files.size(), "file") + " changed, " + counted(added, "insertion") + "(+), " +
         counted(removed, "deletion") + "(-)\n";
  return out;
}

Json diff_json(const std::optional<std::string>& from, const std::optional<std::string>& to,
               const std::vector<core::repo::FileDiff>& files, bool truncated) {
  Json list = Json::array();
  for (const auto& f : files) {
    Json hunks = Json::array();
    for (const auto& h : f.text.hunks) {
      Json lines = Json::array();
      for (const auto& l : h.lines) {
        // Each entry is the line's kind character followed by its text; a line that lacks a final
        // newline is followed by a separate marker entry.
        lines.push_back(std::string(1, static_cast<char>(l.kind)) + std::string(l.text));
        if (l.missing_newline) lines.push_back("\\ No newline at end of file");
      }
      hunks.push_back(Json{{"old_start", h.old_start},
                           {"old_count", h.old_count},
                           {"new_start", h.new_start},
                           {"new_count", h.new_count},
                           {"lines", lines}});
    }
    list.push_back(Json{{"name", f.name},
                        {"status", change_name(f.change)},
                        {"old_hash", f.old_hash},
                        {"new_hash", f.new_hash},
                        {"old_size", f.old_size},
                        {"new_size", f.new_size},
                        {"binary", f.binary},
                        {"too_large", f.too_large},
                        {"added", f.text.added},
                        {"removed", f.text.removed},
                        {"hunks", hunks}});
  }
  return Json{{"from", from ? Json(*from) : Json(nullptr)},
              {"to", to ? Json(*to) : Json(nullptr)},
              {"files", list},
              {"truncated", truncated}};
}

}  // namespace vorn::cli
