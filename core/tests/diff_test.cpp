// The line diff is checked against two programs that did not come from here:
// dtl (shortest edit distance) and the system's `diff -u` (the exact bytes of
// unified output). Every diff is also applied back to the old text by an
// independent patcher, which must give the new text byte for byte.
#include "vorn/core/diff.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <dtl/dtl.hpp>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vd = vorn::core::diff;
namespace fs = std::filesystem;

namespace {

// Cuts after each '\n' and keeps the newline with its line. A last line without one is kept as is,
// and empty text gives no lines. For example, "a\nb" gives {"a\n", "b"}.
std::vector<std::string> split_keeping_newlines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// Patches `old_text` with the hunks, checking every context and removed line
// against the old text and every header against its lines; nullopt on any
// mismatch.
std::optional<std::string> patch(std::string_view old_text, const vd::TextDiff& diff) {
  const auto old_lines = split_keeping_newlines(old_text);
  std::string out;
  std::size_t next = 0;  // first old line not yet copied
  for (const vd::Hunk& hunk : diff.hunks) {
    // Headers give a 1-based start, except that a hunk with no old lines names the line it inserts
    // after. Both map to the 0-based index of the first old line touched: old_start 5 with count 2
    // gives 4, and old_start 0 with count 0 gives 0.
    const std::size_t begin = hunk.old_count == 0 ? hunk.old_start : hunk.old_start - 1;
    // Hunks must come in order without overlap, so a start behind next or past the end is
    // rejected.
    if (begin < next || begin > old_lines.size()) return std::nullopt;
    // Copies the unchanged old lines that lie between the previous hunk and this one.
    for (; next < begin; ++next) out += old_lines[next];
    std::size_t old_seen = 0, new_seen = 0;
    for (const vd::DiffLine& line : hunk.lines) {
      std::string text(line.text);
      // The diff gives line text without its newline, so the full line is rebuilt unless
      // missing_newline marks it as having none.
      if (!line.missing_newline) text += '\n';
      // Context and removed lines consume one old line, which must match exactly. Context and
      // added lines are written to the output.
      if (line.kind != vd::LineKind::Added) {
        if (next >= old_lines.size() || old_lines[next] != text) return std::nullopt;
        ++next, ++old_seen;
      }
      if (line.kind != vd::LineKind::Removed) out += text, ++new_seen;
    }
    // The lines walked must add up to the counts in the hunk header.
    if (old_seen != hunk.old_count || new_seen != hunk.new_count) return std::nullopt;
  }
  // Old lines after the last hunk are unchanged and are copied as they are.
  for (; next < old_lines.size(); ++next) out += old_lines[next];
  return out;
}

long long dtl_distance(std::string_view a, std::string_view b) {
  // Both texts use the same line split as patch, so "x" and "x\n" count as different lines. The
  // distance is the number of added plus removed lines.
  dtl::Diff<std::string, std::vector<std::string>> d(split_keeping_newlines(a), split_keeping_newlines(b));
  d.onOnlyEditDistance();
  d.compose();
  return d.getEditDistance();
}

// Hunk shape rules that hold for any correct diff: each hunk has a change,
// at most `context` unchanged lines at either end, and hunks far enough apart
// not to have been merged.
void expect_hunk_shape(const vd::TextDiff& diff, int context, const std::string& label) {
  std::size_t previous_old_end = 0, previous_trail = 0;
  for (std::size_t h = 0; h < diff.hunks.size(); ++h) {
    const vd::Hunk& hunk = diff.hunks[h];
    const auto& lines = hunk.lines;
    std::size_t lead = 0, trail = 0;
    while (lead < lines.size() && lines[lead].kind == vd::LineKind::Context) ++lead;
    while (trail < lines.size() && lines[lines.size() - 1 - trail].kind == vd::LineKind::Context) ++trail;
    ASSERT_LT(lead, lines.size()) << label << ": hunk " << h << " has no change";
    EXPECT_LE(lead, static_cast<std::size_t>(context)) << label;
    EXPECT_LE(trail, static_cast<std::size_t>(context)) << label;
    // Same start mapping as in patch.
    const std::size_t old_begin = hunk.old_count == 0 ? hunk.old_start : hunk.old_start - 1;
    if (h > 0) {
      // The unchanged lines between two hunks are the previous trailing context, the old lines
      // skipped between the hunks, and this leading context. With 2 * context or fewer the hunks
      // should have merged. For context 3, 3 + 1 + 3 = 7 > 6 is allowed.
      const std::size_t unchanged_between = previous_trail + (old_begin - previous_old_end) + lead;
      EXPECT_GT(unchanged_between, 2 * static_cast<std::size_t>(context)) << label << ": hunk " << h;
    }
    previous_old_end = old_begin + hunk.old_count;
    previous_trail = trail;
  }
}

// Used to check that TextDiff's added and removed totals agree with its actual lines.
std::size_t count(const vd::TextDiff& diff, vd::LineKind kind) {
  std::size_t n = 0;
  for (const auto& hunk : diff.hunks) {
    for (const auto& line : hunk.lines) n += line.kind == kind;
  }
  return n;
}

// A scratch directory removed with the fixture.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "diff_test.XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the writable buffer and creates the directory. The
    // buffer then holds the path.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // Errors go into ec, so the destructor never throws.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void write_file(const fs::path& path, std::string_view content) {
  // Binary mode writes "\r\n" and other bytes exactly as given.
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// `diff -U<context>` of the two texts from its first "@@" on (the lines
// before hold file names and times).
std::string system_diff(std::string_view old_text, std::string_view new_text, int context) {
  TempDir dir;
  write_file(dir.path() / "old", old_text);
  write_file(dir.path() / "new", new_text);
  // The paths are single-quoted for the shell that popen runs.
  const std::string command = "diff -U" + std::to_string(context) + " '" + (dir.path() / "old").string() +
                              "' '" + (dir.path() / "new").string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run diff");
  std::string out;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  const int status = pclose(pipe);
  // diff exits with 0 for equal files and 1 for differing ones. Any higher status, or an abnormal
  // end, is treated as failure.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) throw std::runtime_error("diff failed: " + command);
  const std::size_t at = out.find("@@");
  // Equal inputs produce no output, hence no "@@" and an empty result.
  return at == std::string::npos ? std::string() : out.substr(at);
}

std::string numbered(int from, int to, std::string_view prefix = "line ") {
  std::string text;
  for (int i = from; i <= to; ++i) text.append(prefix).append(std::to_string(i)).push_back('\n');
  return text;
}

// `numbered(1, count)` with the given lines replaced.
std::string numbered_with(int count, std::initializer_list<int> replaced) {
  std::string text;
  for (int i = 1; i <= count; ++i) {
    const bool changed = std::find(replaced.begin(), replaced.end(), i) != replaced.end();
    text.append(changed ? "changed " : "line ").append(std::to_string(i)).push_back('\n');
  }
  return text;
}

TEST(IsBinary, Table) {
  const std::string ascii_8k(8192, 'a');
  struct Case {
    const char* name;
    std::string content;
    bool binary;
  };
  const std::vector<Case> cases = {
      {"empty", "", false},
      {"ascii", "int main() {}\n", false},
      {"NUL first", std::string("\0abc", 4), true},
      {"NUL at 8191", ascii_8k.substr(0, 8191) + '\0', true},
      {"NUL at 8192", ascii_8k + '\0', false},
      {"two-byte", "caf\xC3\xA9", false},
      {"three-byte", "\xE2\x82\xAC 5", false},
      {"four-byte", "\xF0\x9D\x84\x9E", false},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", false},
      {"U+FFFF", "\xEF\xBF\xBF", false},
      {"U+0800 lowest three-byte", "\xE0\xA0\x80", false},
      {"multibyte after a full ascii word", "abcdefghi\xC3\xA9xyz", false},
      {"lone continuation", "a\x80", true},
      {"0xFF", "\xFF", true},
      {"0xF5 lead", "\xF5\x80\x80\x80", true},
      {"overlong C0", "\xC0\xAF", true},
      {"overlong C1", "\xC1\xBF", true},
      {"overlong three-byte", "\xE0\x80\xAF", true},
      {"overlong four-byte", "\xF0\x80\x80\xAF", true},
      {"surrogate D800", "\xED\xA0\x80", true},
      {"surrogate DFFF", "\xED\xBF\xBF", true},
      {"above U+10FFFF", "\xF4\x90\x80\x80", true},
      {"truncated at end", "abc\xE2\x82", true},
      {"truncated before ascii", "\xE2\x82z", true},
      {"continuation missing in four-byte", "\xF0\x9D\x84z", true},
      {"invalid far past 8 KiB", std::string(20000, 'a') + "\xFF" + "tail", true},
  };
  // The cases expect a NUL byte to count only within the first 8192 bytes: index 8191 makes the
  // text binary, 8192 does not. Invalid UTF-8 counts wherever it occurs, even past byte 20000.
  for (const Case& c : cases) EXPECT_EQ(vd::is_binary(c.content), c.binary) << c.name;
}

struct UnifiedCase {
  const char* name;
  std::string old_text, new_text;
  // Most cases leave context at 3, and the same value is passed to diff -U.
  int context = 3;
};

TEST(DiffLines, UnifiedOutputMatchesSystemDiff) {
  const std::vector<UnifiedCase> cases = {
      {"empty old", "", "a\nb\n"},
      {"empty new", "a\nb\n", ""},
      {"one line each", "a\n", "b\n"},
      {"old lacks final newline", "a\nb\nc", "a\nb\nc\n"},
      {"new lacks final newline", "a\nb\nc\n", "a\nb\nc"},
      {"both lack final newline, last line changed", "a\nb\nc", "a\nb\nd"},
      {"unchanged last line lacks newline", "a\nb\nc\nd", "a\nX\nc\nd"},
      {"only line lacks newline, to empty", "solo", ""},
      {"change at the very start", numbered(1, 12), numbered_with(12, {1})},
      {"change at the very end", numbered(1, 12), numbered_with(12, {12})},
      {"changes at both ends", numbered(1, 12), numbered_with(12, {1, 12})},
      {"six unchanged lines between: one hunk", numbered(1, 20), numbered_with(20, {5, 12})},
      {"seven unchanged lines between: two hunks", numbered(1, 20), numbered_with(20, {5, 13})},
      {"insert at top", numbered(1, 10), "new\n" + numbered(1, 10)},
      {"append at end", numbered(1, 10), numbered(1, 10) + "new\n"},
      {"delete middle block", numbered(1, 20), numbered(1, 8) + numbered(13, 20)},
      {"CRLF line changed", "a\r\nb\r\nc\r\n", "a\r\nB\r\nc\r\n"},
      {"only CR differs", "a\r\nb\n", "a\nb\n"},
      {"CRLF without final newline", "a\r\nb\r", "a\r\nc\r"},
      {"zero context: deletion", numbered(1, 10), numbered(1, 4) + numbered(6, 10), 0},
      {"zero context: insertion", numbered(1, 10), numbered(1, 4) + "x\ny\n" + numbered(5, 10), 0},
      {"zero context: replace at top", numbered(1, 3), "x\n" + numbered(2, 3), 0},
      {"one context line", numbered(1, 20), numbered_with(20, {5, 8}), 1},
      {"large context covers everything", numbered(1, 10), numbered_with(10, {5}), 50},
      {"duplicate line inserted into a run", "a\nb\nb\nc\n", "a\nb\nb\nb\nc\n"},
      {"duplicated block", "x\n}\n\nf\n}\n", "x\n}\n\ng\n}\n\nf\n}\n"},
      {"duplicate line removed from a run", "a\nb\nb\nb\nc\n", "a\nb\nb\nc\n"},
      {"block removed between equal blocks", "x\n}\n\ng\n}\n\nf\n}\n", "x\n}\n\nf\n}\n"},
      {"removal slides next to an insertion", "a\nb\na\nb\nc\n", "a\nb\nz\nc\n"},
      {"insertion slides next to a removal", "a\nb\nz\nc\n", "a\nb\na\nb\nc\n"},
      {"insertion slides down a run", "c\na\nc\n", "c\nc\nc\na\n"},
      {"removals gather before an insertion", "a\nb\nb\nb\nb\n", "c\nb\nc\n"},
      {"runs on both sides slide", "b\nb\nb\na\nc\n", "b\na\nb\na\na\n"},
      {"identical", numbered(1, 5), numbered(1, 5)},
  };
  for (const UnifiedCase& c : cases) {
    vd::DiffOptions options;
    options.context = c.context;
    const vd::TextDiff diff = vd::diff_lines(c.old_text, c.new_text, options);
    // Only the text from the first "@@" is compared, because the system diff's header lines carry
    // temporary file names and times. The file header is checked separately.
    const std::string ours = vd::format_unified(diff, "a/file", "b/file");
    const std::string expected = system_diff(c.old_text, c.new_text, c.context);
    // No system diff output means the texts are equal, and format_unified must then print nothing
    // at all.
    if (expected.empty()) {
      EXPECT_EQ(ours, "") << c.name;
      continue;
    }
    ASSERT_TRUE(ours.starts_with("--- a/file\n+++ b/file\n")) << c.name << "\n" << ours;
    EXPECT_EQ(ours.substr(ours.find("@@")), expected) << c.name;
  }
}

TEST(DiffLines, IdenticalTextsHaveNoHunks) {
  for (std::string_view text : {"", "a", "a\nb\n", "a\r\n"}) {
    const vd::TextDiff diff = vd::diff_lines(text, text);
    EXPECT_TRUE(diff.hunks.empty()) << text;
    EXPECT_EQ(diff.added + diff.removed, 0u);
    EXPECT_EQ(vd::format_unified(diff, "a", "b"), "");
  }
}

TEST(DiffLines, LinesViewTheCallersTextWithoutNewline) {
  const std::string old_text = "keep\r\nold\r\nend";
  const std::string new_text = "keep\r\nnew\r\nend\n";
  const vd::TextDiff diff = vd::diff_lines(old_text, new_text);
  ASSERT_EQ(diff.hunks.size(), 1u);
  // The pointer range check proves that each line views the caller's own string rather than a
  // copy.
  const auto inside = [](std::string_view view, const std::string& text) {
    return view.data() >= text.data() && view.data() + view.size() <= text.data() + text.size();
  };
  struct Expected {
    vd::LineKind kind;
    std::string_view text;
    bool missing_newline;
  };
  // Views drop the '\n' but keep '\r'. Within the hunk the removed lines precede the added ones,
  // and only the old "end" lacks a newline.
  const std::vector<Expected> expected = {
      {vd::LineKind::Context, "keep\r", false}, {vd::LineKind::Removed, "old\r", false},
      {vd::LineKind::Removed, "end", true},     {vd::LineKind::Added, "new\r", false},
      {vd::LineKind::Added, "end", false},
  };
  const auto& lines = diff.hunks[0].lines;
  ASSERT_EQ(lines.size(), expected.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].kind, expected[i].kind) << i;
    EXPECT_EQ(lines[i].text, expected[i].text) << i;
    EXPECT_EQ(lines[i].missing_newline, expected[i].missing_newline) << i;
    EXPECT_TRUE(inside(lines[i].text, lines[i].kind == vd::LineKind::Added ? new_text : old_text)) << i;
  }
  EXPECT_EQ(diff.added, 2u);
  EXPECT_EQ(diff.removed, 2u);
}

TEST(FormatHunkHeader, CountOfOneIsLeftOut) {
  struct Case {
    vd::Hunk hunk;
    const char* header;
  };
  // Fields are old_start, old_count, new_start, new_count and lines. A count of 1 is left out of
  // the header, while a count of 0 is printed.
  const std::vector<Case> cases = {
      {{1, 1, 1, 1, {}}, "@@ -1 +1 @@"},
      {{0, 0, 1, 3, {}}, "@@ -0,0 +1,3 @@"},
      {{5, 1, 4, 0, {}}, "@@ -5 +4,0 @@"},
      {{12, 7, 12, 9, {}}, "@@ -12,7 +12,9 @@"},
  };
  for (const Case& c : cases) EXPECT_EQ(vd::format_hunk_header(c.hunk), c.header);
}

// Small alphabets make many equal lines, which is where a diff search goes
// wrong; endings vary so that "x", "x\n" and "x\r\n" all meet, and bytes one
// bit away from "\n" (0x0B, 0x8A) sit next to real newlines.
std::string random_text(std::mt19937& rng, int alphabet, int max_lines) {
  static constexpr std::string_view kLines[] = {"a", "b", "c", "d", "", "a\r", "\x0B", "\x8A\x0B", "e", "f"};
  // Gives between 0 and max_lines lines inclusive.
  const int lines = static_cast<int>(rng() % static_cast<unsigned>(max_lines + 1));
  std::string text;
  for (int i = 0; i < lines; ++i) {
    text += kLines[rng() % static_cast<unsigned>(alphabet)];
    // Every line but the last ends in '\n'. The last gets one two times in three, so texts with
    // and without a final newline both occur.
    if (i + 1 < lines || rng() % 3 != 0) text += '\n';
  }
  return text;
}

TEST(DiffLines, RandomPairsApplyAndAreShortestAsDtl) {
  std::mt19937 rng(20240611);
  int capped = 0;
  for (int round = 0; round < 600; ++round) {
    const int alphabet = 1 + static_cast<int>(rng() % 10);
    const std::string old_text = random_text(rng, alphabet, 24);
    const std::string new_text = random_text(rng, alphabet, 24);
    vd::DiffOptions options;
    options.context = static_cast<int>(rng() % 5);
    // Every third pair gets a tiny cost cap, to check that a cut-short search still gives a valid diff.
    if (round % 3 == 0) options.max_cost = 1 + rng() % 2;
    const vd::TextDiff diff = vd::diff_lines(old_text, new_text, options);
    const std::string label = "round " + std::to_string(round);

    // Each round requires that the diff applies, that its hunks are well shaped and that its
    // totals match its lines. Uncapped results must be exactly as short as dtl's.
    EXPECT_EQ(patch(old_text, diff), new_text) << label;
    expect_hunk_shape(diff, options.context, label);
    EXPECT_EQ(diff.added, count(diff, vd::LineKind::Added)) << label;
    EXPECT_EQ(diff.removed, count(diff, vd::LineKind::Removed)) << label;
    // A capped result is accepted only where this round set a cap, since the inputs are at most 24
    // lines.
    if (diff.capped) {
      ++capped;
      EXPECT_NE(options.max_cost, 0u) << label << ": default cap hit on a tiny input";
    } else {
      EXPECT_EQ(static_cast<long long>(diff.added + diff.removed), dtl_distance(old_text, new_text)) << label;
    }
  }
  // More than 20 of the 200 rounds that set a cap must actually hit it.
  EXPECT_GT(capped, 20) << "the cost cap was never exercised";
}

// Source-like text: recurring lines (braces, blanks) among mostly unique ones.
std::string source_like(std::mt19937& rng, int lines) {
  // About one line in three is one of these recurring lines. The rest vary over 400 names and 20
  // arguments, so repeats still occur.
  static constexpr std::string_view kCommon[] = {"}", "", "  return 0;", "{", "  } else {"};
  std::string text;
  for (int i = 0; i < lines; ++i) {
    if (rng() % 3 == 0) {
      text += kCommon[rng() % std::size(kCommon)];
    } else {
      text += "  int v" + std::to_string(rng() % 400) + " = f(" + std::to_string(rng() % 20) + ");";
    }
    text += '\n';
  }
  return text;
}

TEST(DiffLines, UnrelatedFilesHitTheCapAndStillApply) {
  std::mt19937 rng(7);
  // Two independently generated 5000-line texts share little, so the default cap is expected to
  // trigger. The result must still apply and stay within 1.2 times the shortest edit.
  const std::string old_text = source_like(rng, 5000);
  const std::string new_text = source_like(rng, 5000);
  const vd::TextDiff diff = vd::diff_lines(old_text, new_text);
  EXPECT_TRUE(diff.capped);
  EXPECT_EQ(patch(old_text, diff), new_text);
  expect_hunk_shape(diff, 3, "unrelated");
  // Past the cap the diff may be longer than the shortest, but not wildly so.
  const long long shortest = dtl_distance(old_text, new_text);
  EXPECT_LE(static_cast<double>(diff.added + diff.removed), 1.2 * static_cast<double>(shortest));
}

TEST(DiffLines, MovedBlockPastTheCapIsStillShortest) {
  // Unique lines with the usual recurring ones between them.
  std::vector<std::string> lines;
  for (int i = 0; i < 4000; ++i) lines.push_back(i % 3 == 0 ? "}\n" : "line " + std::to_string(i) + "\n");
  const auto join = [](const std::vector<std::string>& v) {
    std::string t;
    for (const auto& l : v) t += l;
    return t;
  };
  const std::string old_text = join(lines);
  std::rotate(lines.begin() + 500, lines.begin() + 1500, lines.begin() + 3500);  // 1000 lines move down 2000
  const std::string new_text = join(lines);
  const vd::TextDiff diff = vd::diff_lines(old_text, new_text);
  EXPECT_TRUE(diff.capped);
  EXPECT_EQ(patch(old_text, diff), new_text);
  EXPECT_EQ(diff.added + diff.removed, 2000u);
}

TEST(DiffLines, UnlimitedCostGivesTheShortestDiff) {
  std::mt19937 rng(11);
  const std::string old_text = source_like(rng, 1500);
  const std::string new_text = source_like(rng, 1500);
  vd::DiffOptions options;
  // With no effective cost limit the search must run to completion, never report capped, and match
  // dtl's distance.
  options.max_cost = std::numeric_limits<std::size_t>::max();
  const vd::TextDiff diff = vd::diff_lines(old_text, new_text, options);
  EXPECT_FALSE(diff.capped);
  EXPECT_EQ(patch(old_text, diff), new_text);
  EXPECT_EQ(static_cast<long long>(diff.added + diff.removed), dtl_distance(old_text, new_text));
}

TEST(DiffLines, ScatteredEditsInALargeFileAreShortest) {
  std::mt19937 rng(3);
  auto lines = split_keeping_newlines(source_like(rng, 20000));
  const std::string old_text = [&] {
    std::string t;
    for (const auto& l : lines) t += l;
    return t;
  }();
  // 200 edits alternate between deleting a random line and inserting "}" at a random place. The
  // test expects these scattered edits to stay under the default cap and give the shortest diff.
  for (int e = 0; e < 200; ++e) {
    const std::size_t at = rng() % lines.size();
    if (e % 2 == 0) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), "}\n");
    }
  }
  std::string new_text;
  for (const auto& l : lines) new_text += l;
  const vd::TextDiff diff = vd::diff_lines(old_text, new_text);
  EXPECT_FALSE(diff.capped);
  EXPECT_EQ(patch(old_text, diff), new_text);
  EXPECT_EQ(static_cast<long long>(diff.added + diff.removed), dtl_distance(old_text, new_text));
}

}  // namespace
