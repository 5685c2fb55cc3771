// Line diffs between two versions of a text file, as the store, the server's
// JSON hunks, the command line's unified output and the web view's hunk
// rendering all see them. The diff is a Myers shortest edit script with a cost
// cap, so a pair of unrelated large files still costs milliseconds: past the
// cap the result stays a correct diff but may be longer than the shortest one.
//
// Every function is pure and thread-safe. A TextDiff holds views into the two
// texts it was computed from: they must outlive it and stay unmodified.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::core::diff {

// True when `content` is not to be diffed as text: a NUL byte in its first
// 8 KiB, or anywhere not well-formed UTF-8 (overlong forms, surrogates and
// code points past U+10FFFF count as malformed).
bool is_binary(std::string_view content);

// The character a line carries in unified output.
enum class LineKind : char { Context = ' ', Removed = '-', Added = '+' };

struct DiffLine {
  LineKind kind;
  // The line's bytes without its "\n" (a "\r" before it is kept); points into
  // the text passed to diff_lines.
  std::string_view text;
  // The last line of a text that does not end in "\n".
  bool missing_newline = false;
};

// A run of changes with its surrounding context. Starts and counts are those
// of the "@@ -old_start,old_count +new_start,new_count @@" header: 1-based,
// and for an empty side the start is the line before the hunk (0 at the top).
struct Hunk {
  std::size_t old_start = 0, old_count = 0, new_start = 0, new_count = 0;
  std::vector<DiffLine> lines;
};

struct TextDiff {
  std::vector<Hunk> hunks;  // empty when the texts are equal
  std::size_t added = 0, removed = 0;
  // The cost cap cut the search short somewhere: the diff is correct but may
  // not be the shortest.
  bool capped = false;
};

struct DiffOptions {
  // Unchanged lines shown around each change; changes closer than twice
  // this share a hunk. Negative counts as 0.
  int context = 3;
  // The most edit steps searched for one split of the problem before taking
  // the best split found so far. 0 picks one from the input size (at least
  // 256); SIZE_MAX asks for a shortest diff whatever it costs.
  std::size_t max_cost = 0;
};

// The line diff turning `old_text` into `new_text`. Lines end at "\n"; a
// final line without one differs from the same text with one.
TextDiff diff_lines(std::string_view old_text, std::string_view new_text, const DiffOptions& options = {});

// "@@ -a,b +c,d @@" with no newline; a count of 1 is left out, as diff -u does.
std::string format_hunk_header(const Hunk& hunk);

// The unified diff: "--- <old_label>\n+++ <new_label>\n" then every hunk,
// with "\ No newline at end of file" after a line that lacks one. Empty when
// the diff has no hunks.
std::string format_unified(const TextDiff& diff, std::string_view old_label, std::string_view new_label);

}  // namespace vorn::core::diff
