#include "vorn/core/diff.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace vorn::core::diff {
namespace {

constexpr std::size_t kNulScanBytes = 8192;
constexpr std::size_t kMinCost = 256;
// Anchors must number at least 1/kAnchorShare of the shorter side's lines.
constexpr std::size_t kAnchorShare = 16;

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Source text is mostly ASCII: skip it a word at a time.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    int length;
    std::uint32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {  // 0xC0 and 0xC1 could only start overlong forms
      length = 2;
      code = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3;
      code = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      code = lead & 0x07;
    } else {
      return false;
    }
    if (end - p < length) return false;
    for (int k = 1; k < length; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (p[k] & 0x3F);
    }
    if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
    if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return false;
    p += length;
  }
  return true;
}

// Each line keeps its "\n", so a last line without one never equals a line with one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(text.size() / 16 + 1);
  std::size_t start = 0, pos = 0;
  // Lines are short, so a library search per line costs more than finding
  // every newline of a word at once.
  if constexpr (std::endian::native == std::endian::little) {
    constexpr std::uint64_t kNewlines = 0x0A0A0A0A0A0A0A0AULL, kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    for (; pos + 8 <= text.size(); pos += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      const std::uint64_t x = word ^ kNewlines;
      // High bit set exactly in the bytes of `x` that are zero.
      std::uint64_t found = ~(((x & kLow7) + kLow7) | x | kLow7);
      for (; found != 0; found &= found - 1) {
        const std::size_t end = pos + static_cast<std::size_t>(std::countr_zero(found) / 8) + 1;
        lines.push_back(text.substr(start, end - start));
        start = end;
      }
    }
  }
  for (; pos < text.size(); ++pos) {
    if (text[pos] == '\n') {
      lines.push_back(text.substr(start, pos + 1 - start));
      start = pos + 1;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Eight bytes per step, the last step overlapping the one before (the length
// is mixed in, and equal hashes are checked byte by byte anyway), then a full
// avalanche: the slot comes from the low bits and the tag from the high ones.
std::uint64_t hash_line(std::string_view line) {
  constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
  const auto mix = [](std::uint64_t h, std::uint64_t word) { return (std::rotl(h, 23) ^ word) * kMul; };
  const auto load = [&]<typename T>(std::size_t at, T) {
    T value;
    std::memcpy(&value, line.data() + at, sizeof value);
    return static_cast<std::uint64_t>(value);
  };
  const std::size_t n = line.size();
  std::uint64_t h = n * kMul;
  if (n >= 8) {
    for (std::size_t pos = 0; pos + 8 < n; pos += 8) h = mix(h, load(pos, std::uint64_t{}));
    h = mix(h, load(n - 8, std::uint64_t{}));
  } else if (n >= 4) {
    h = mix(h, load(0, std::uint32_t{}) << 32 | load(n - 4, std::uint32_t{}));
  } else if (n > 0) {
    h = mix(h,
            load(0, std::uint8_t{}) << 16 | load(n / 2, std::uint8_t{}) << 8 | load(n - 1, std::uint8_t{}));
  }
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ULL;
  return h ^ (h >> 33);
}

// Numbers distinct lines so the search compares integers, not bytes.
class Interner {
 public:
  explicit Interner(std::size_t max_lines)
      : slots_(std::bit_ceil(std::max<std::size_t>(16, max_lines + max_lines / 2))) {
    texts_.reserve(max_lines);
  }

  // Appends the id of each line to `ids`. The lines must stay where they are
  // while the interner is in use.
  void add(std::span<const std::string_view> lines, std::vector<std::uint32_t>& ids) {
    // Slots are hit at random: hash a batch ahead and prefetch its slots, so
    // the cache misses overlap instead of queueing.
    constexpr std::size_t kBatch = 16;
    std::uint64_t hashes[kBatch];
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t base = 0; base < lines.size(); base += kBatch) {
      const std::size_t count = std::min(kBatch, lines.size() - base);
      for (std::size_t k = 0; k < count; ++k) {
        hashes[k] = hash_line(lines[base + k]);
        __builtin_prefetch(&slots_[hashes[k] & mask]);
      }
      for (std::size_t k = 0; k < count; ++k) ids.push_back(id(lines[base + k], hashes[k]));
    }
  }

  std::size_t size() const { return texts_.size(); }

 private:
  std::uint32_t id(const std::string_view& line, std::uint64_t hash) {
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.id_plus_one == 0) {
        slot = {tag, static_cast<std::uint32_t>(texts_.size() + 1)};
        texts_.push_back(&line);
        return slot.id_plus_one - 1;
      }
      if (slot.tag == tag && *texts_[slot.id_plus_one - 1] == line) return slot.id_plus_one - 1;
    }
  }

  // Small slots keep the table in cache; the tag is the hash's high half,
  // the low half having picked the slot.
  struct Slot {
    std::uint32_t tag = 0;
    std::uint32_t id_plus_one = 0;
  };
  std::vector<Slot> slots_;
  std::vector<const std::string_view*> texts_;
};

// Linear-space Myers search over two id sequences, marking the elements that
// are not part of the common subsequence it finds. Each split searches at most
// `max_cost` edit steps from both ends; past that it splits at the furthest
// point reached, which keeps the result a valid edit script at bounded cost.
class Myers {
 public:
  Myers(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b, std::size_t max_cost)
      : a_(a), b_(b), max_cost_(max_cost), changed_a_(a.size()), changed_b_(b.size()) {
    // Diagonal k = x - y ranges over [-|b|, |a|]; one spare slot each side for
    // sentinels. Left uninitialised: a search writes a diagonal before reading
    // it, and most diagonals of a near-equal pair are never touched at all.
    const std::size_t diagonals = a.size() + b.size() + 3;
    forward_ = std::make_unique_for_overwrite<Index[]>(diagonals);
    backward_ = std::make_unique_for_overwrite<Index[]>(diagonals);
    fd_ = forward_.get() + b.size() + 1;
    bd_ = backward_.get() + b.size() + 1;
  }

  void run() { compare(0, std::ssize(a_), 0, std::ssize(b_)); }

  // The same search between pairs of positions known to match, in order.
  void run(const std::vector<std::pair<std::size_t, std::size_t>>& anchors) {
    Index x = 0, y = 0;
    for (const auto& [i, j] : anchors) {
      compare(x, static_cast<Index>(i), y, static_cast<Index>(j));
      x = static_cast<Index>(i) + 1;
      y = static_cast<Index>(j) + 1;
    }
    compare(x, std::ssize(a_), y, std::ssize(b_));
  }

  std::size_t edits() const {
    return static_cast<std::size_t>(std::count(changed_a_.begin(), changed_a_.end(), 1) +
                                    std::count(changed_b_.begin(), changed_b_.end(), 1));
  }

  const std::vector<char>& changed_a() const { return changed_a_; }
  const std::vector<char>& changed_b() const { return changed_b_; }
  bool capped() const { return capped_; }

 private:
  using Index = std::ptrdiff_t;
  struct Point {
    Index x, y;
  };

  void compare(Index xoff, Index xlim, Index yoff, Index ylim) {
    for (;;) {
      while (xoff < xlim && yoff < ylim && a_[xoff] == b_[yoff]) ++xoff, ++yoff;
      while (xoff < xlim && yoff < ylim && a_[xlim - 1] == b_[ylim - 1]) --xlim, --ylim;
      if (xoff == xlim) {
        std::fill(changed_b_.begin() + yoff, changed_b_.begin() + ylim, 1);
        return;
      }
      if (yoff == ylim) {
        std::fill(changed_a_.begin() + xoff, changed_a_.begin() + xlim, 1);
        return;
      }
      // Recurse into the smaller half and loop on the other, so the stack
      // stays logarithmic even when capped splits are lopsided.
      const Point mid = split(xoff, xlim, yoff, ylim);
      if ((mid.x - xoff) + (mid.y - yoff) <= (xlim - mid.x) + (ylim - mid.y)) {
        compare(xoff, mid.x, yoff, mid.y);
        xoff = mid.x;
        yoff = mid.y;
      } else {
        compare(mid.x, xlim, mid.y, ylim);
        xlim = mid.x;
        ylim = mid.y;
      }
    }
  }

  // A point on a shortest path through the box, or past the cost cap a point
  // strictly inside it reached from one of its corners.
  Point split(Index xoff, Index xlim, Index yoff, Index ylim) {
    const Index dmin = xoff - ylim, dmax = xlim - yoff;
    const Index fmid = xoff - yoff, bmid = xlim - ylim;
    const bool odd = ((fmid - bmid) & 1) != 0;
    Index* fd = fd_;
    Index* bd = bd_;
    fd[fmid] = xoff;
    bd[bmid] = xlim;
    Index fmin = fmid, fmax = fmid, bmin = bmid, bmax = bmid;
    for (std::size_t cost = 1;; ++cost) {
      // One more step from the top-left corner, on every other diagonal.
      if (fmin > dmin) {
        fd[--fmin - 1] = -1;
      } else {
        ++fmin;
      }
      if (fmax < dmax) {
        fd[++fmax + 1] = -1;
      } else {
        --fmax;
      }
      for (Index d = fmax; d >= fmin; d -= 2) {
        const Index lo = fd[d - 1], hi = fd[d + 1];
        Index x = lo < hi ? hi : lo + 1;
        Index y = x - d;
        while (x < xlim && y < ylim && a_[x] == b_[y]) ++x, ++y;
        fd[d] = x;
        if (odd && bmin <= d && d <= bmax && bd[d] <= x) return {x, y};
      }
      // And one from the bottom-right corner.
      if (bmin > dmin) {
        bd[--bmin - 1] = std::numeric_limits<Index>::max();
      } else {
        ++bmin;
      }
      if (bmax < dmax) {
        bd[++bmax + 1] = std::numeric_limits<Index>::max();
      } else {
        --bmax;
      }
      for (Index d = bmax; d >= bmin; d -= 2) {
        const Index lo = bd[d - 1], hi = bd[d + 1];
        Index x = lo < hi ? lo : hi - 1;
        Index y = x - d;
        while (x > xoff && y > yoff && a_[x - 1] == b_[y - 1]) --x, --y;
        bd[d] = x;
        if (!odd && fmin <= d && d <= fmax && x <= fd[d]) return {x, y};
      }
      if (cost >= max_cost_) {
        capped_ = true;
        return furthest(xoff, xlim, yoff, ylim, fmin, fmax, bmin, bmax);
      }
    }
  }

  // Of the two frontiers, the point that got furthest from its own corner.
  Point furthest(Index xoff, Index xlim, Index yoff, Index ylim, Index fmin, Index fmax, Index bmin,
                 Index bmax) const {
    Point forward{xoff, yoff}, backward{xlim, ylim};
    for (Index d = fmax; d >= fmin; d -= 2) {
      Index x = std::min(fd_[d], xlim), y = x - d;
      if (y > ylim) x = ylim + d, y = ylim;
      if (x + y > forward.x + forward.y) forward = {x, y};
    }
    for (Index d = bmax; d >= bmin; d -= 2) {
      Index x = std::max(bd_[d], xoff), y = x - d;
      if (y < yoff) x = yoff + d, y = yoff;
      if (x + y < backward.x + backward.y) backward = {x, y};
    }
    const bool forward_is_better =
        forward.x + forward.y - xoff - yoff > xlim + ylim - backward.x - backward.y;
    Point best = forward_is_better ? forward : backward;
    // A corner would hand the whole box back to the caller. A full round in
    // each direction rules that out, but the search must end regardless.
    if ((best.x == xoff && best.y == yoff) || (best.x == xlim && best.y == ylim)) best = {xoff + 1, yoff};
    return best;
  }

  const std::vector<std::uint32_t>& a_;
  const std::vector<std::uint32_t>& b_;
  std::size_t max_cost_;
  std::vector<char> changed_a_, changed_b_;
  std::unique_ptr<Index[]> forward_, backward_;
  Index* fd_;
  Index* bd_;
  bool capped_ = false;
};

// Moves each run of changed lines in `lines` to where it reads best: merged
// with neighbouring runs where sliding allows, then as far down as it goes,
// unless an earlier position lines it up with a change on the other side.
// Sliding over equal lines keeps the unchanged lines the same sequence, so the
// diff stays valid and its size does not change.
void slide_runs(const std::vector<std::string_view>& lines, std::vector<char>& changed,
                const std::vector<char>& other) {
  const std::size_t n = changed.size(), m = other.size();
  // `j` tracks the line in `other` paired with line `i` when `i` is unchanged.
  std::size_t i = 0, j = 0;
  const auto other_change_ends_at = [&](std::size_t jj) { return jj > 0 && other[jj - 1]; };
  for (;;) {
    while (i < n && !changed[i]) {
      while (j < m && other[j]) ++j;
      ++i, ++j;
    }
    if (i == n) return;
    std::size_t start = i;
    while (i < n && changed[i]) ++i;
    while (j < m && other[j]) ++j;

    std::size_t aligned;  // run end at the last position matching a change in `other`; n if none
    std::size_t length;
    do {
      length = i - start;
      while (start > 0 && lines[start - 1] == lines[i - 1]) {
        changed[--start] = 1;
        changed[--i] = 0;
        while (start > 0 && changed[start - 1]) --start;
        do --j;
        while (other[j]);
      }
      aligned = other_change_ends_at(j) ? i : n;
      while (i < n && lines[start] == lines[i]) {
        changed[start++] = 0;
        changed[i++] = 1;
        while (i < n && changed[i]) ++i;
        ++j;
        while (j < m && other[j]) ++j;
        if (other_change_ends_at(j)) aligned = i;
      }
    } while (length != i - start);

    while (aligned < i) {
      changed[--start] = 1;
      changed[--i] = 0;
      do --j;
      while (other[j]);
    }
  }
}

// Lines found exactly once on each side, paired up, keeping the longest chain
// of pairs in the same order on both sides. Such lines are almost always
// where the two versions really line up, which a cost-capped search can miss
// when a large block has moved.
std::vector<std::pair<std::size_t, std::size_t>> unique_anchors(const std::vector<std::uint32_t>& a,
                                                                const std::vector<std::uint32_t>& b,
                                                                std::size_t distinct) {
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max(), kMany = kNone - 1;
  std::vector<std::size_t> in_a(distinct, kNone), in_b(distinct, kNone);
  for (std::size_t i = 0; i < a.size(); ++i) in_a[a[i]] = in_a[a[i]] == kNone ? i : kMany;
  for (std::size_t j = 0; j < b.size(); ++j) in_b[b[j]] = in_b[b[j]] == kNone ? j : kMany;
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (in_a[a[i]] == i && in_b[a[i]] < kMany) pairs.emplace_back(i, in_b[a[i]]);
  }
  // Longest increasing run of new positions, by patience sorting.
  std::vector<std::size_t> tails, previous(pairs.size(), kNone);
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto pos = std::partition_point(tails.begin(), tails.end(),
                                          [&](std::size_t t) { return pairs[t].second < pairs[k].second; });
    if (pos != tails.begin()) previous[k] = *(pos - 1);
    if (pos == tails.end()) {
      tails.push_back(k);
    } else {
      *pos = k;
    }
  }
  std::vector<std::pair<std::size_t, std::size_t>> chain;
  for (std::size_t k = tails.empty() ? kNone : tails.back(); k != kNone; k = previous[k])
    chain.push_back(pairs[k]);
  std::reverse(chain.begin(), chain.end());
  return chain;
}

std::size_t auto_cost(std::size_t lines) {
  std::size_t root = 1;
  while (root * root < lines) root *= 2;
  return std::max(kMinCost, root);
}

std::string_view without_newline(std::string_view line) {
  return line.ends_with('\n') ? line.substr(0, line.size() - 1) : line;
}

// Marks the changed lines of two line runs; true when the cost cap was hit.
bool search(std::span<const std::string_view> old_lines, std::span<const std::string_view> new_lines,
            std::span<char> old_changed, std::span<char> new_changed, std::size_t max_cost) {
  Interner interner(old_lines.size() + new_lines.size());
  std::vector<std::uint32_t> old_ids, new_ids;
  old_ids.reserve(old_lines.size());
  new_ids.reserve(new_lines.size());
  interner.add(old_lines, old_ids);
  interner.add(new_lines, new_ids);

  // A line missing from the other side is changed in every diff; leaving it
  // out of the search keeps the result minimal and makes unrelated files cheap.
  std::vector<char> in_old(interner.size()), in_new(interner.size());
  for (auto id : old_ids) in_old[id] = 1;
  for (auto id : new_ids) in_new[id] = 1;
  const auto keep_shared = [](std::vector<std::uint32_t>& ids, const std::vector<char>& in_other,
                              std::span<char> changed) {
    std::size_t kept = 0;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (in_other[ids[k]]) {
        ids[kept++] = ids[k];
      } else {
        changed[k] = 1;
      }
    }
    ids.resize(kept);
  };
  keep_shared(old_ids, in_new, old_changed);
  keep_shared(new_ids, in_old, new_changed);

  const std::size_t cost = max_cost != 0 ? max_cost : auto_cost(old_ids.size() + new_ids.size());
  Myers myers(old_ids, new_ids, cost);
  myers.run();
  const Myers* best = &myers;
  // The capped search may have gone astray, typically around a moved block.
  // A second search pinned to the lines unique on both sides then does much
  // better; it is worth its cost only when such lines chain up over a fair
  // part of the text, not in unrelated files where a few match by chance.
  std::optional<Myers> anchored;
  if (myers.capped()) {
    const auto anchors = unique_anchors(old_ids, new_ids, interner.size());
    if (anchors.size() * kAnchorShare >= std::min(old_ids.size(), new_ids.size())) {
      anchored.emplace(old_ids, new_ids, cost);
      anchored->run(anchors);
      if (anchored->edits() < myers.edits()) best = &*anchored;
    }
  }
  // The kept lines are, in order, the ones not marked yet.
  const auto mark = [](const std::vector<char>& found, std::span<char> changed) {
    std::size_t kept = 0;
    for (char& flag : changed) {
      if (!flag) flag = found[kept++];
    }
  };
  mark(best->changed_a(), old_changed);
  mark(best->changed_b(), new_changed);
  return myers.capped();
}

}  // namespace

bool is_binary(std::string_view content) {
  if (content.substr(0, kNulScanBytes).find('\0') != std::string_view::npos) return true;
  return !is_utf8(content);
}

TextDiff diff_lines(std::string_view old_text, std::string_view new_text, const DiffOptions& options) {
  const std::vector<std::string_view> old_lines = split_lines(old_text);
  const std::vector<std::string_view> new_lines = split_lines(new_text);
  const std::size_t n = old_lines.size(), m = new_lines.size();
  std::vector<char> old_changed(n), new_changed(m);
  TextDiff result;

  std::size_t prefix = 0;
  while (prefix < n && prefix < m && old_lines[prefix] == new_lines[prefix]) ++prefix;
  std::size_t suffix = 0;
  while (suffix < n - prefix && suffix < m - prefix &&
         old_lines[n - 1 - suffix] == new_lines[m - 1 - suffix]) {
    ++suffix;
  }
  const std::size_t old_end = n - suffix, new_end = m - suffix;

  if (prefix == old_end || prefix == new_end) {
    std::fill(old_changed.begin() + prefix, old_changed.begin() + old_end, 1);
    std::fill(new_changed.begin() + prefix, new_changed.begin() + new_end, 1);
  } else {
    result.capped = search(std::span(old_lines).subspan(prefix, old_end - prefix),
                           std::span(new_lines).subspan(prefix, new_end - prefix),
                           std::span(old_changed).subspan(prefix, old_end - prefix),
                           std::span(new_changed).subspan(prefix, new_end - prefix), options.max_cost);
    slide_runs(old_lines, old_changed, new_changed);
    slide_runs(new_lines, new_changed, old_changed);
  }

  // Change groups: old [i0, i1) replaced by new [j0, j1).
  struct Change {
    std::size_t i0, i1, j0, j1;
  };
  std::vector<Change> changes;
  for (std::size_t i = 0, j = 0; i < n || j < m;) {
    if ((i < n && old_changed[i]) || (j < m && new_changed[j])) {
      Change change{i, i, j, j};
      while (i < n && old_changed[i]) ++i;
      while (j < m && new_changed[j]) ++j;
      change.i1 = i;
      change.j1 = j;
      changes.push_back(change);
      result.removed += change.i1 - change.i0;
      result.added += change.j1 - change.j0;
    } else {
      ++i, ++j;
    }
  }

  const std::size_t context = static_cast<std::size_t>(std::max(options.context, 0));
  const auto diff_line = [](LineKind kind, std::string_view line) {
    return DiffLine{kind, without_newline(line), !line.ends_with('\n')};
  };
  for (std::size_t first = 0; first < changes.size();) {
    std::size_t last = first;
    while (last + 1 < changes.size() && changes[last + 1].i0 - changes[last].i1 <= 2 * context) ++last;

    // Unchanged lines pair up in order, so context before and after has the
    // same length on both sides.
    const std::size_t lead = std::min(context, changes[first].i0);
    const std::size_t trail = std::min(context, n - changes[last].i1);
    Hunk hunk;
    const std::size_t old_lo = changes[first].i0 - lead, new_lo = changes[first].j0 - lead;
    hunk.old_count = changes[last].i1 + trail - old_lo;
    hunk.new_count = changes[last].j1 + trail - new_lo;
    hunk.old_start = hunk.old_count == 0 ? old_lo : old_lo + 1;
    hunk.new_start = hunk.new_count == 0 ? new_lo : new_lo + 1;

    std::size_t i = old_lo;
    for (std::size_t c = first; c <= last; ++c) {
      for (; i < changes[c].i0; ++i) hunk.lines.push_back(diff_line(LineKind::Context, old_lines[i]));
      for (; i < changes[c].i1; ++i) hunk.lines.push_back(diff_line(LineKind::Removed, old_lines[i]));
      for (std::size_t j = changes[c].j0; j < changes[c].j1; ++j) {
        hunk.lines.push_back(diff_line(LineKind::Added, new_lines[j]));
      }
    }
    for (; i < changes[last].i1 + trail; ++i)
      hunk.lines.push_back(diff_line(LineKind::Context, old_lines[i]));
    result.hunks.push_back(std::move(hunk));
    first = last + 1;
  }
  return result;
}

std::string format_hunk_header(const Hunk& hunk) {
  const auto range = [](std::size_t start, std::size_t count) {
    std::string text = std::to_string(start);
    if (count != 1) text += "," + std::to_string(count);
    return text;
  };
  return "@@ -" + range(hunk.old_start, hunk.old_count) + " +" + range(hunk.new_start, hunk.new_count) +
         " @@";
}

std::string format_unified(const TextDiff& diff, std::string_view old_label, std::string_view new_label) {
  if (diff.hunks.empty()) return {};
  std::string out;
  out.append("--- ").append(old_label).append("\n+++ ").append(new_label).append("\n");
  for (const Hunk& hunk : diff.hunks) {
    out.append(format_hunk_header(hunk)).push_back('\n');
    for (const DiffLine& line : hunk.lines) {
      out.push_back(static_cast<char>(line.kind));
      out.append(line.text).push_back('\n');
      if (line.missing_newline) out.append("\\ No newline at end of file\n");
    }
  }
  return out;
}

}  // namespace vorn::core::diff
