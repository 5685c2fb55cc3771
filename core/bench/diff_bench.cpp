// Line diff speed against dtl (an O(NP) shortest-edit-script library) on the
// same inputs, in one run. Both sides start from the raw texts: the time
// includes splitting into lines, and for us hunk building as well.
//
// Inputs are generated source-like text: a share of lines that recur
// everywhere (braces, blank lines, returns) among lines that are mostly
// unique, which is what makes unrelated files expensive for a diff.
//
// dtl builds its full edit script here, as we do; on large inputs it then
// records the path in bounded pieces, so its edit count can exceed the
// shortest one (its distance-only mode, used by the tests, stays exact).
#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <dtl/dtl.hpp>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/diff.hpp"

namespace {

namespace vd = vorn::core::diff;

constexpr std::size_t kLines = 20000;
constexpr int kOurRuns = 9;
constexpr int kDtlRuns = 5;

class SourceGenerator {
 public:
  explicit SourceGenerator(std::uint32_t seed) : rng_(seed) {}

  std::string line() {
    static constexpr std::string_view kCommon[] = {
        "}", "",         "  }", "    }", "  return 0;", "    break;", "  } else {", "#include <string>",
        "{", "    ++i;",
    };
    if (rng_() % 4 == 0) return std::string(kCommon[rng_() % std::size(kCommon)]);
    static constexpr std::string_view kTypes[] = {"int", "auto", "std::size_t", "double", "const char*"};
    return std::string(2 * (1 + rng_() % 3), ' ') + std::string(kTypes[rng_() % std::size(kTypes)]) + " v" +
           std::to_string(rng_() % 5000) + " = call_" + std::to_string(rng_() % 300) + "(" +
           std::to_string(rng_() % 100) + ");";
  }

  std::vector<std::string> lines(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(line());
    return out;
  }

  std::mt19937& rng() { return rng_; }

 private:
  std::mt19937 rng_;
};

std::string join(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text.append(line).push_back('\n');
  return text;
}

// Edits `percent` of the lines: a third rewritten, a third deleted, a third new.
std::vector<std::string> edit(std::vector<std::string> lines, double percent, SourceGenerator& gen) {
  const auto edits = static_cast<std::size_t>(static_cast<double>(lines.size()) * percent / 100);
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = gen.rng()() % lines.size();
    switch (e % 3) {
      case 0: lines[at] = gen.line(); break;
      case 1: lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at)); break;
      default: lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), gen.line()); break;
    }
  }
  return lines;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return lines;
}

// This thread's CPU time, not wall time: the machine is shared, and waiting
// for a core says nothing about either diff.
double thread_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double median_ms(int runs, const std::function<void()>& body) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const double start = thread_ms();
    body();
    times.push_back(thread_ms() - start);
  }
  std::nth_element(times.begin(), times.begin() + runs / 2, times.end());
  return times[runs / 2];
}

struct Case {
  const char* name;
  std::string old_text, new_text;
};

}  // namespace

int main() {
  // Keep freed memory in the process: otherwise whichever side happens to
  // shrink the heap pays the page faults of the next run, and the figures
  // measure the allocator rather than the diff.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  SourceGenerator gen(20240611);
  std::vector<Case> cases;
  {
    auto base = gen.lines(kLines);
    auto changed = edit(base, 1, gen);
    cases.push_back({"20k lines, 1% changed", join(base), join(changed)});
  }
  cases.push_back({"20k lines, unrelated", join(gen.lines(kLines)), join(gen.lines(kLines))});
  {
    auto base = gen.lines(kLines);
    auto moved = base;
    std::rotate(moved.begin() + 1000, moved.begin() + 6000, moved.begin() + 16000);
    cases.push_back({"20k lines, 5k-line block moved", join(base), join(moved)});
  }
  {
    std::vector<std::string> a, b;
    for (std::size_t i = 0; i < kLines; ++i) {
      a.push_back("old line " + std::to_string(i));
      b.push_back("new line " + std::to_string(i));
    }
    cases.push_back({"20k lines, unrelated, no line shared", join(a), join(b)});
  }

  std::printf("%-38s %10s %10s %8s %12s %12s %7s\n", "case", "ours ms", "dtl ms", "dtl/ours", "our edits",
              "dtl edits", "capped");
  for (const Case& c : cases) {
    vd::TextDiff ours;
    const double our_ms = median_ms(kOurRuns, [&] { ours = vd::diff_lines(c.old_text, c.new_text); });
    long long dtl_edits = 0;
    const double dtl_ms = median_ms(kDtlRuns, [&] {
      auto a = split(c.old_text);
      auto b = split(c.new_text);
      dtl::Diff<std::string_view, std::vector<std::string_view>> d(a, b);
      d.compose();
      dtl_edits = d.getEditDistance();
    });
    std::printf("%-38s %10.2f %10.2f %8.1f %12zu %12lld %7s\n", c.name, our_ms, dtl_ms, dtl_ms / our_ms,
                ours.added + ours.removed, dtl_edits, ours.capped ? "yes" : "no");
  }
  std::printf("median thread CPU time of %d runs (ours) and %d runs (dtl)\n", kOurRuns, kDtlRuns);
  return 0;
}
