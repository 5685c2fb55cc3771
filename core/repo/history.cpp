#include "vorn/core/repo/history.hpp"

#include <libdeflate.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/time.hpp"

namespace vorn::core::repo {

namespace {

template <typename T>
std::unexpected<VornCaldrexError> fail(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// From this many bytes on, contents are hashed on another thread beside the
// work done on them; smaller ones are hashed in less time than a thread
// takes to start.
constexpr std::size_t kHashBesideBytes = 256u << 10;

// How much of the database verify maps into memory: address space only.
constexpr std::int64_t kMapBytes = std::int64_t{1} << 40;

// Everything a CheckinInfo holds, in one statement so a page costs one index
// walk plus a few index probes per row. Tag names hold no control
// characters, so a line feed separates the aggregated lists safely. The lists
// come unordered: an ORDER BY in a correlated subquery builds and sorts a
// temporary b-tree for every row, most of a page's cost for lists that hold
// one entry or none. They are put in order as they are read.
constexpr std::string_view kInfoColumns =
    "SELECT b.uuid, e.objid, e.mtime, e.user, e.comment,"
    " (SELECT x.value FROM tagxref x WHERE x.rid = e.objid"
    "   AND x.tagid = (SELECT tagid FROM tag WHERE tagname = 'branch')),"
    " (SELECT group_concat(substr(t.tagname, 5), char(10)) FROM tagxref x"
    "   JOIN tag t ON t.tagid = x.tagid WHERE x.rid = e.objid AND x.tagtype = 1"
    "   AND t.tagname GLOB 'sym-*'),"
    " (SELECT group_concat(pb.uuid, char(10)) FROM plink p"
    "   JOIN blob pb ON pb.rid = p.pid WHERE p.cid = e.objid)"
    " FROM event e JOIN blob b ON b.rid = e.objid ";

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find('\n', start);
    out.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Result<CheckinInfo> read_info(Connection& conn, const Statement& stmt) {
  CheckinInfo info;
  info.hash = stmt.column_text(0);
  info.rid = stmt.column_int64(1);
  info.mtime = stmt.column_double(2);
  info.user = stmt.column_text(3);
  info.comment = stmt.column_text(4);
  info.branch = stmt.column_type(5) == SQLITE_TEXT ? std::string(stmt.column_text(5)) : std::string("trunk");
  info.tags = split_lines(stmt.column_text(6));
  std::sort(info.tags.begin(), info.tags.end());
  info.parents = split_lines(stmt.column_text(7));
  if (info.parents.size() > 1) {
    // A merge: primary parent first, then the others in the order linked.
    auto parents = conn.cached(
        "SELECT pb.uuid FROM plink p JOIN blob pb ON pb.rid = p.pid WHERE p.cid = ?1"
        " ORDER BY p.isprim DESC, p.rowid");
    if (!parents) return fail(parents);
    parents->bind(1, info.rid);
    info.parents.clear();
    for (;;) {
      auto row = parents->step();
      if (!row) return fail(row);
      if (!*row) break;
      info.parents.emplace_back(parents->column_text(0));
    }
  }
  return info;
}

Result<CheckinInfo> info_of(Connection& conn, std::int64_t rid) {
  auto stmt = conn.cached(std::string(kInfoColumns) + "WHERE e.objid = ?1");
  if (!stmt) return fail(stmt);
  auto row = stmt->bind(1, rid).step();
  if (!row) return fail(row);
  if (!*row) return std::unexpected(VornCaldrexError::artifact_not_found("rid " + std::to_string(rid)));
  return read_info(conn, *stmt);
}

// The rid of the check-in named by a full hash or unique prefix.
Result<std::int64_t> checkin_rid(const Repository& repo, std::string_view name) {
  auto rid = repo.database().get_rid_by_hash(name);
  if (!rid) return fail(rid);
  auto conn = repo.database().checkout();
  if (!conn) return fail(conn);
  auto stmt = conn->cached("SELECT 1 FROM event WHERE objid = ?1 AND type = 'ci'");
  if (!stmt) return fail(stmt);
  auto row = stmt->bind(1, *rid).step();
  if (!row) return fail(row);
  if (!*row) return std::unexpected(VornCaldrexError::artifact_not_found(std::string(name)));
  return *rid;
}

struct Position {
  double mtime = 0;
  std::int64_t rid = 0;
};

Result<Position> position_of(const Repository& repo, std::string_view name) {
  auto rid = checkin_rid(repo, name);
  if (!rid) return fail(rid);
  auto conn = repo.database().checkout();
  if (!conn) return fail(conn);
  auto stmt = conn->cached("SELECT mtime FROM event WHERE objid = ?1");
  if (!stmt) return fail(stmt);
  auto row = stmt->bind(1, *rid).step();
  if (!row) return fail(row);
  if (!*row) return std::unexpected(VornCaldrexError::artifact_not_found(std::string(name)));
  return Position{stmt->column_double(0), *rid};
}

bool is_tag_name(std::string_view name) {
  if (name.empty()) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

std::string hash_of_rid(Connection& conn, std::int64_t rid) {
  auto stmt = conn.cached("SELECT uuid FROM blob WHERE rid = ?1");
  if (!stmt) return {};
  auto row = stmt->bind(1, rid).step();
  if (!row || !*row) return {};
  return std::string(stmt->column_text(0));
}

// Memory for texts held to the end of a verify, in large blocks the kernel
// may back with huge pages: the heap's small pages cost a fault each, and
// for a verify's hundred megabytes of manifests the faults came to a tenth
// of its time. Thread-safe.
class TextArena {
 public:
  static constexpr std::size_t kBlock = 64u << 20;
  TextArena() = default;
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena() {
    for (char* block : blocks_) ::munmap(block, kBlock);
  }
  // Room for `n` bytes, or null when `n` is more than a block holds or no
  // memory can be had.
  char* allocate(std::size_t n) {
    if (n > kBlock) return nullptr;
    std::lock_guard lock(mu_);
    if (blocks_.empty() || kBlock - used_ < n) {
      void* p = ::mmap(nullptr, kBlock, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      (void)::madvise(p, kBlock, MADV_HUGEPAGE);  // a hint: without it, small pages
      blocks_.push_back(static_cast<char*>(p));
      used_ = 0;
    }
    char* out = blocks_.back() + used_;
    used_ += n;
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<char*> blocks_;
  std::size_t used_ = 0;  // of the last block
};

// The stored form inflated into `arena` when it is sound and inflates to
// exactly `size` bytes; nullopt otherwise, for artifact::decompress to
// inflate again and say what is wrong in its own words.
std::optional<std::string_view> inflate_into(TextArena& arena, std::string_view stored, std::int64_t size) {
  auto stated = artifact::stated_size(stored);
  if (!stated || *stated == 0 || static_cast<std::int64_t>(*stated) != size) return std::nullopt;
  thread_local std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> inflater(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (inflater == nullptr) return std::nullopt;
  char* out = arena.allocate(*stated);
  if (out == nullptr) return std::nullopt;
  const std::string_view stream = stored.substr(4);  // past the length prefix
  std::size_t consumed = 0, produced = 0;
  const auto rc = libdeflate_zlib_decompress_ex(inflater.get(), stream.data(), stream.size(), out, *stated,
                                                &consumed, &produced);
  if (rc != LIBDEFLATE_SUCCESS || produced != *stated || consumed != stream.size()) return std::nullopt;
  return std::string_view(out, produced);
}

// Runs fn(i) for i in [0, n) on every core.
template <typename Fn>
void parallel_for(std::size_t n, Fn&& fn) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (n < 2 || cores == 1) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::jthread> helpers;
  for (unsigned t = 1; t < cores; ++t) helpers.emplace_back(work);
  work();
}

}  // namespace

Result<LogPage> log(const Repository& repo, const LogQuery& query) {
  std::optional<Position> after;
  if (query.after) {
    auto pos = position_of(repo, *query.after);
    if (!pos) return fail(pos);
    after = *pos;
  }
  LogPage page;
  if (query.limit == 0) return page;

  std::string sql(kInfoColumns);
  if (query.branch) {
    // Membership by the branch's own propagating tag, probed per row on the
    // tagxref(rid, tagid) index while the walk stays on event(mtime): CROSS
    // JOIN keeps the planner from walking the tag's rows and sorting them.
    sql +=
        "CROSS JOIN tagxref bx ON bx.rid = e.objid AND bx.tagtype = 2"
        " AND bx.tagid = (SELECT tagid FROM tag WHERE tagname = 'sym-' || ?4) ";
  }
  sql += "WHERE e.type = 'ci' ";
  if (after) sql += "AND e.mtime <= ?1 AND (e.mtime < ?1 OR e.objid < ?2) ";
  sql += "ORDER BY e.mtime DESC, e.objid DESC LIMIT ?3";

  auto conn = repo.database().checkout();
  if (!conn) return fail(conn);
  auto stmt = conn->cached(sql);
  if (!stmt) return fail(stmt);
  if (after) stmt->bind(1, after->mtime).bind(2, after->rid);
  stmt->bind(3, static_cast<std::int64_t>(std::min<std::size_t>(query.limit, INT64_MAX - 1) + 1));
  if (query.branch) stmt->bind_text(4, *query.branch);
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row);
    if (!*row) break;
    if (page.checkins.size() == query.limit) {
      page.next = page.checkins.back().hash;
      break;
    }
    auto info = read_info(*conn, *stmt);
    if (!info) return fail(info);
    page.checkins.push_back(std::move(*info));
  }
  return page;
}

Result<std::optional<CheckinInfo>> latest_checkin(const Repository& repo,
                                                  std::optional<std::string_view> branch) {
  LogQuery query;
  query.limit = 1;
  if (branch) query.branch = std::string(*branch);
  auto page = log(repo, query);
  if (!page) return fail(page);
  if (page->checkins.empty()) return std::optional<CheckinInfo>();
  return std::optional<CheckinInfo>(std::move(page->checkins.front()));
}

Result<std::string> resolve_checkin(const Repository& repo, std::string_view name, bool symbolic) {
  if (symbolic) {
    auto conn = repo.database().checkout();
    if (!conn) return fail(conn);
    auto exact = conn->cached("SELECT 1 FROM blob WHERE uuid = ?1");
    if (!exact) return fail(exact);
    auto is_hash = exact->bind_text(1, name).step();
    if (!is_hash) return fail(is_hash);
    if (!*is_hash) {
      auto tag = conn->cached(
          "SELECT b.uuid FROM tag t JOIN tagxref x ON x.tagid = t.tagid AND x.tagtype = 1"
          " JOIN blob b ON b.rid = x.rid WHERE t.tagname = 'sym-' || ?1 ORDER BY x.mtime DESC LIMIT 1");
      if (!tag) return fail(tag);
      auto row = tag->bind_text(1, name).step();
      if (!row) return fail(row);
      if (*row) return std::string(tag->column_text(0));
      auto tip = conn->cached(
          "SELECT b.uuid FROM tagxref x JOIN blob b ON b.rid = x.rid"
          " WHERE x.tagid = (SELECT tagid FROM tag WHERE tagname = 'sym-' || ?1) AND x.tagtype = 2"
          " ORDER BY x.mtime DESC, x.rid DESC LIMIT 1");
      if (!tip) return fail(tip);
      row = tip->bind_text(1, name).step();
      if (!row) return fail(row);
      if (*row) return std::string(tip->column_text(0));
    }
  }
  auto rid = checkin_rid(repo, name);
  if (!rid) return fail(rid);
  auto conn = repo.database().checkout();
  if (!conn) return fail(conn);
  return hash_of_rid(*conn, *rid);
}

Result<CheckinDetails> checkin_details(const Repository& repo, std::string_view checkin, bool with_manifest) {
  auto rid = checkin_rid(repo, checkin);
  if (!rid) return fail(rid);
  CheckinDetails details;
  {
    auto conn = repo.database().checkout();
    if (!conn) return fail(conn);
    auto info = info_of(*conn, *rid);
    if (!info) return fail(info);
    details.info = std::move(*info);
    auto children = conn->cached(
        "SELECT b.uuid FROM plink p JOIN blob b ON b.rid = p.cid LEFT JOIN event e ON e.objid = p.cid"
        " WHERE p.pid = ?1 ORDER BY e.mtime, p.cid");
    if (!children) return fail(children);
    children->bind(1, *rid);
    for (;;) {
      auto row = children->step();
      if (!row) return fail(row);
      if (!*row) break;
      details.children.emplace_back(children->column_text(0));
    }
  }
  if (!with_manifest) return details;
  auto text = repo.read_artifact(details.info.hash);
  if (!text) return fail(text);
  auto manifest = artifact::parse_checkin_manifest(*text);
  if (!manifest) return fail(manifest);
  details.manifest = std::move(*manifest);
  return details;
}

Result<std::vector<BranchInfo>> branches(const Repository& repo) {
  auto conn = repo.database().checkout();
  if (!conn) return fail(conn);
  auto names = conn->cached(
      "SELECT t.tagid, substr(t.tagname, 5) FROM tag t WHERE t.tagname GLOB 'sym-*'"
      " AND EXISTS (SELECT 1 FROM tagxref x WHERE x.tagid = t.tagid AND x.tagtype = 2)"
      " ORDER BY t.tagname");
  if (!names) return fail(names);
  std::vector<std::pair<std::int64_t, std::string>> found;
  for (;;) {
    auto row = names->step();
    if (!row) return fail(row);
    if (!*row) break;
    found.emplace_back(names->column_int64(0), std::string(names->column_text(1)));
  }
  auto tip = conn->cached(
      "SELECT b.uuid, x.mtime FROM tagxref x JOIN blob b ON b.rid = x.rid"
      " WHERE x.tagid = ?1 AND x.tagtype = 2 ORDER BY x.mtime DESC, x.rid DESC LIMIT 1");
  if (!tip) return fail(tip);
  std::vector<BranchInfo> out;
  for (auto& [tagid, name] : found) {
    auto row = tip->bind(1, tagid).step();
    if (!row) return fail(row);
    if (*row) out.push_back({std::move(name), std::string(tip->column_text(0)), tip->column_double(1)});
    tip->reset();
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<TagInfo>> tags(const Repository& repo) {
  auto conn = repo.database().checkout();
  if (!conn) return fail(conn);
  auto stmt = conn->cached(
      "SELECT substr(t.tagname, 5), b.uuid, x.mtime FROM tag t"
      " JOIN tagxref x ON x.tagid = t.tagid AND x.tagtype = 1 JOIN blob b ON b.rid = x.rid"
      " WHERE t.tagname GLOB 'sym-*' ORDER BY t.tagname, x.mtime");
  if (!stmt) return fail(stmt);
  std::vector<TagInfo> out;
  for (;;) {
    auto row = stmt->step();
    if (!row) return fail(row);
    if (!*row) break;
    out.push_back(
        {std::string(stmt->column_text(0)), std::string(stmt->column_text(1)), stmt->column_double(2)});
  }
  return out;
}

Result<void> add_tag(const Repository& repo, std::string_view name, std::string_view checkin) {
  if (!is_tag_name(name)) {
    return std::unexpected(VornCaldrexError::invalid_artifact(
        "tag name must be non-empty and hold no spaces or control characters"));
  }
  auto rid = checkin_rid(repo, checkin);
  if (!rid) return fail(rid);
  auto tx = Transaction::begin(repo.database());
  if (!tx) return fail(tx);
  {
    auto uses = tx->connection().cached(
        "SELECT x.tagtype, x.rid FROM tagxref x JOIN tag t ON t.tagid = x.tagid"
        " WHERE t.tagname = 'sym-' || ?1 AND x.tagtype IN (1, 2) ORDER BY x.tagtype DESC LIMIT 1");
    if (!uses) return fail(uses);
    auto row = uses->bind_text(1, name).step();
    if (!row) return fail(row);
    if (*row) {
      if (uses->column_int64(0) == 2) {
        return std::unexpected(
            VornCaldrexError::invalid_artifact("tag name " + std::string(name) + " is a branch name"));
      }
      if (uses->column_int64(1) == *rid) return {};
      return std::unexpected(
          VornCaldrexError::invalid_artifact("tag " + std::string(name) + " already names check-in " +
                                             hash_of_rid(tx->connection(), uses->column_int64(1))));
    }
  }
  auto tagid = tx->get_or_create_tag("sym-" + std::string(name));
  if (!tagid) return fail(tagid);
  const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (auto r = tx->insert_tagxref(*tagid, 1, *rid, std::nullopt, julian_day_from_unix(now)); !r) return r;
  return tx->commit();
}

// Values by rid: filled in any order, then sorted once (stable, so the first
// row for a rid stays first) and searched by halving; no allocation per row.
template <typename V>
struct SortedByRid {
  std::vector<std::pair<std::int64_t, V>> rows;

  void sort() {
    const auto by_rid = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Rows read in rowid order come sorted already.
    if (!std::is_sorted(rows.begin(), rows.end(), by_rid)) std::stable_sort(rows.begin(), rows.end(), by_rid);
  }
  auto range(std::int64_t rid) const {
    return std::equal_range(rows.begin(), rows.end(), std::pair<std::int64_t, V>{rid, V{}},
                            [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  // The first value for `rid`, or null.
  const V* find(std::int64_t rid) const {
    auto [it, end] = range(rid);
    return it == end ? nullptr : &it->second;
  }
};

std::shared_ptr<const FileHistoryCache::Entry> FileHistoryCache::find(std::int64_t fnid) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(fnid);
  if (it == entries_.end()) return nullptr;
  it->second.used = ++clock_;
  return it->second.entry;
}

void FileHistoryCache::keep(std::int64_t fnid, std::shared_ptr<const Entry> entry) {
  if (!entry || rows(*entry) > max_rows_) return;
  std::lock_guard lock(mutex_);
  auto& kept = entries_[fnid];
  if (kept.entry) kept_ -= rows(*kept.entry);
  kept_ += rows(*entry);
  kept = {std::move(entry), ++clock_};
  // Few paths fit at once, so a scan for the oldest is cheaper than
  // keeping an order up to date on every lookup.
  while (kept_ > max_rows_) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& x, const auto& y) {
      return x.second.used < y.second.used;
    });
    kept_ -= rows(*oldest->second.entry);
    entries_.erase(oldest);
  }
}

namespace {

using Links = std::vector<FileHistoryCache::Link>;

// The file links of name `fnid` as (rowid, mid, fid), by rowid. With links
// kept from before, only the rowids come from the index and only rows not
// kept are fetched.
Result<Links> file_links(Connection& conn, std::int64_t fnid, const Links* kept) {
  Links links;
  auto read_all = [&]() -> Result<void> {
    auto stmt = conn.cached("SELECT rowid, mid, fid FROM mlink WHERE fnid = ?1 ORDER BY rowid");
    if (!stmt) return fail(stmt);
    stmt->bind(1, fnid);
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row);
      if (!*row) return {};
      links.push_back({stmt->column_int64(0), stmt->column_int64(1), stmt->column_int64(2)});
    }
  };
  if (kept == nullptr) {
    if (auto r = read_all(); !r) return fail(r);
    return links;
  }
  auto ids = conn.cached("SELECT rowid FROM mlink WHERE fnid = ?1 ORDER BY rowid");
  if (!ids) return fail(ids);
  ids->bind(1, fnid);
  std::size_t missing = 0;
  auto have = kept->begin();
  for (;;) {
    auto row = ids->step();
    if (!row) return fail(row);
    if (!*row) break;
    const std::int64_t rowid = ids->column_int64(0);
    while (have != kept->end() && have->rowid < rowid) ++have;
    if (have != kept->end() && have->rowid == rowid) {
      links.push_back(*have);
    } else {
      ++missing;
      links.push_back({rowid, 0, 0});
    }
  }
  if (missing * 8 > links.size()) {
    // Mostly new: one walk beats a probe per row.
    links.clear();
    if (auto r = read_all(); !r) return fail(r);
    return links;
  }
  if (missing == 0) return links;
  auto one = conn.cached("SELECT mid, fid FROM mlink WHERE rowid = ?1");
  if (!one) return fail(one);
  for (auto& link : links) {
    if (link.mid != 0) continue;
    auto row = one->bind(1, link.rowid).step();
    if (!row) return fail(row);
    if (*row) link = {link.rowid, one->column_int64(0), one->column_int64(1)};
    one->reset();
  }
  // A row gone between the two reads is left out.
  std::erase_if(links, [](const FileHistoryCache::Link& l) { return l.mid == 0; });
  return links;
}

// What tells whether anything file_history reads has changed: the database
// file and its write-ahead log as the file system sees them (any commit
// writes one of them), and the newest rows of the tables it reads (any new
// check-in adds to each, whatever the clock's resolution).
Result<std::string> history_stamp(const Repository& repo, Connection& conn) {
  std::string stamp;
  for (const std::string& file : {repo.database().path(), repo.database().path() + "-wal"}) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
      stamp += std::to_string(st.st_ino) + ':' + std::to_string(st.st_size) + ':' +
               std::to_string(st.st_mtim.tv_sec) + '.' + std::to_string(st.st_mtim.tv_nsec) + ';';
    } else {
      stamp += "-;";
    }
  }
  auto stmt = conn.cached(
      "SELECT (SELECT max(rowid) FROM mlink), (SELECT max(objid) FROM event), (SELECT count(*) FROM event),"
      " (SELECT max(rowid) FROM plink)");
  if (!stmt) return fail(stmt);
  auto row = stmt->step();
  if (!row) return fail(row);
  if (*row) {
    for (int i = 0; i < 4; ++i) stamp += std::to_string(stmt->column_int64(i)) + ';';
  }
  stmt->reset();
  return stamp;
}

// Every check-in holding the path, each compared in memory with its
// primary parent, and every primary child of a holder that does not hold it
// (a removal); newest first.
Result<std::vector<FileHistoryCache::Event>> path_events(Connection& conn, const Links& links) {
  // The times, primary parents and primary children of those check-ins:
  // when the path is in a good part of the history (a file present from the
  // start), one pass over the event and plink tables costs far less than a
  // few lookups per holder; otherwise the lookups, as they touch little.
  // Either way they land in vectors sorted by rid, searched by halving.
  struct EventRow {
    double mtime;
    bool checkin;
  };
  SortedByRid<EventRow> event_of;
  SortedByRid<std::int64_t> parent_of;    // child -> primary parent, first link only
  SortedByRid<std::int64_t> children_of;  // parent -> each primary child
  std::int64_t largest_objid = 0;
  {
    auto stmt = conn.cached("SELECT max(objid) FROM event");
    if (!stmt) return fail(stmt);
    auto row = stmt->step();
    if (!row) return fail(row);
    if (*row) largest_objid = stmt->column_int64(0);
  }
  auto read_rows = [&](Statement& stmt, auto&& take) -> Result<void> {
    for (;;) {
      auto row = stmt.step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return {};
      take(stmt);
    }
  };
  auto take_event = [&](Statement& stmt) {
    event_of.rows.push_back({stmt.column_int64(0), {stmt.column_double(1), stmt.column_int64(2) != 0}});
  };
  auto take_link = [&](Statement& stmt) {
    const std::int64_t cid = stmt.column_int64(0), pid = stmt.column_int64(1);
    parent_of.rows.push_back({cid, pid});
    children_of.rows.push_back({pid, cid});
  };
  if (static_cast<std::int64_t>(links.size()) * 32 >= largest_objid) {
    auto events = conn.cached("SELECT objid, mtime, type = 'ci' FROM event");
    if (!events) return fail(events);
    event_of.rows.reserve(static_cast<std::size_t>(largest_objid) / 4);
    if (auto r = read_rows(*events, take_event); !r) return fail(r);
    auto plinks = conn.cached("SELECT cid, pid FROM plink WHERE isprim ORDER BY rowid");
    if (!plinks) return fail(plinks);
    if (auto r = read_rows(*plinks, take_link); !r) return fail(r);
  } else {
    auto event = conn.cached("SELECT objid, mtime, type = 'ci' FROM event WHERE objid = ?1");
    if (!event) return fail(event);
    auto parents = conn.cached("SELECT cid, pid FROM plink WHERE cid = ?1 AND isprim ORDER BY rowid");
    if (!parents) return fail(parents);
    auto children = conn.cached("SELECT cid, pid FROM plink WHERE pid = ?1 AND isprim ORDER BY rowid");
    if (!children) return fail(children);
    std::unordered_set<std::int64_t> seen_events, seen_holders;
    auto look_up_event = [&](std::int64_t rid) -> Result<void> {
      if (!seen_events.insert(rid).second) return {};
      auto r = read_rows(event->bind(1, rid), take_event);
      event->reset();
      return r;
    };
    for (const auto& link : links) {
      if (!seen_holders.insert(link.mid).second) continue;
      if (auto r = look_up_event(link.mid); !r) return fail(r);
      if (auto r = read_rows(parents->bind(1, link.mid),
                             [&](Statement& stmt) {
                               parent_of.rows.push_back({stmt.column_int64(0), stmt.column_int64(1)});
                             });
          !r)
        return fail(r);
      parents->reset();
      const std::size_t first_child = children_of.rows.size();
      if (auto r = read_rows(children->bind(1, link.mid),
                             [&](Statement& stmt) {
                               children_of.rows.push_back({stmt.column_int64(1), stmt.column_int64(0)});
                             });
          !r)
        return fail(r);
      children->reset();
      for (std::size_t k = first_child; k < children_of.rows.size(); ++k) {
        if (auto r = look_up_event(children_of.rows[k].second); !r) return fail(r);
      }
    }
  }
  event_of.sort();
  parent_of.sort();
  children_of.sort();

  // The check-ins holding the path, by rid (the last link of a rid wins),
  // searched by halving: a path in every check-in has tens of thousands.
  struct Holder {
    std::int64_t mid;
    std::int64_t fid;
    double mtime;
    std::int64_t parent;
  };
  std::vector<Holder> holders;
  holders.reserve(links.size());
  for (const auto& link : links) {
    const EventRow* ev = event_of.find(link.mid);
    if (ev == nullptr || !ev->checkin) continue;
    const std::int64_t* parent = parent_of.find(link.mid);
    holders.push_back({link.mid, link.fid, ev->mtime, parent == nullptr ? 0 : *parent});
  }
  const auto by_mid = [](const Holder& a, const Holder& b) { return a.mid < b.mid; };
  if (!std::is_sorted(holders.begin(), holders.end(), by_mid))
    std::stable_sort(holders.begin(), holders.end(), by_mid);
  {
    // Keep the last of equal rids.
    auto kept = holders.begin();
    for (auto h = holders.begin(); h != holders.end(); ++h) {
      if (h + 1 != holders.end() && (h + 1)->mid == h->mid) continue;
      *kept++ = *h;
    }
    holders.erase(kept, holders.end());
  }
  const auto holder = [&](std::int64_t mid) -> const Holder* {
    auto it = std::lower_bound(holders.begin(), holders.end(), mid,
                               [](const Holder& h, std::int64_t m) { return h.mid < m; });
    return it != holders.end() && it->mid == mid ? &*it : nullptr;
  };
  using Event = FileHistoryCache::Event;
  std::vector<Event> events;
  for (const auto& h : holders) {
    const Holder* parent = h.parent == 0 ? nullptr : holder(h.parent);
    if (parent == nullptr) {
      events.push_back({h.mtime, h.mid, Change::Added, h.fid});
    } else if (parent->fid != h.fid) {
      events.push_back({h.mtime, h.mid, Change::Changed, h.fid});
    }
  }
  for (const auto& link : links) {
    for (auto [it, end] = children_of.range(link.mid); it != end; ++it) {
      const std::int64_t child = it->second;
      const EventRow* ev = event_of.find(child);
      if (ev != nullptr && holder(child) == nullptr) events.push_back({ev->mtime, child, Change::Removed, 0});
    }
  }
  std::sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.rid > b.rid;
  });
  return events;
}

}  // namespace

Result<FileHistoryPage> file_history(const Repository& repo, std::string_view path, const LogQuery& query,
                                     FileHistoryCache* cache) {
  std::optional<Position> after;
  if (query.after) {
    auto pos = position_of(repo, *query.after);
    if (!pos) return fail(pos);
    after = *pos;
  }
  FileHistoryPage page;
  auto conn = repo.database().checkout();
  if (!conn) return fail(conn);
  // Hundreds of statements follow: they read one state of the repository,
  // and locking it once instead of around each cost a quarter as much.
  auto snapshot = ReadSnapshot::begin(*conn);
  if (!snapshot) return fail(snapshot);
  auto fnid_stmt = conn->cached("SELECT fnid FROM filename WHERE name = ?1");
  if (!fnid_stmt) return fail(fnid_stmt);
  auto fnid_row = fnid_stmt->bind_text(1, path).step();
  if (!fnid_row) return fail(fnid_row);
  if (!*fnid_row || query.limit == 0) return page;
  const std::int64_t fnid = fnid_stmt->column_int64(0);
  fnid_stmt->reset();

  std::shared_ptr<const FileHistoryCache::Entry> entry = cache ? cache->find(fnid) : nullptr;
  std::string stamp;
  if (cache) {
    // Taken before anything is read: a change after it only makes the
    // entry look older than it is.
    auto taken = history_stamp(repo, *conn);
    if (!taken) return fail(taken);
    stamp = std::move(*taken);
  }
  if (!entry || entry->stamp != stamp) {
    auto links = file_links(*conn, fnid, entry ? &entry->links : nullptr);
    if (!links) return fail(links);
    auto events = path_events(*conn, *links);
    if (!events) return fail(events);
    entry = std::make_shared<const FileHistoryCache::Entry>(
        FileHistoryCache::Entry{std::move(stamp), std::move(*links), std::move(*events)});
    if (cache) cache->keep(fnid, entry);
  }
  const auto& events = entry->events;
  using Event = FileHistoryCache::Event;
  auto it = events.begin();
  if (after) {
    it = std::find_if(events.begin(), events.end(), [&](const Event& e) {
      return e.mtime < after->mtime || (e.mtime == after->mtime && e.rid < after->rid);
    });
  }
  for (; it != events.end(); ++it) {
    if (page.events.size() == query.limit) {
      page.next = page.events.back().checkin.hash;
      break;
    }
    auto info = info_of(*conn, it->rid);
    if (!info) return fail(info);
    page.events.push_back(
        {std::move(*info), it->change, it->fid == 0 ? std::string() : hash_of_rid(*conn, it->fid)});
  }
  return page;
}

std::string CheckedContents::key(std::string_view name, std::string_view stored_sha256) {
  std::string k;
  k.reserve(name.size() + 1 + stored_sha256.size());
  k.append(name).push_back(' ');
  k.append(stored_sha256);
  return k;
}

bool CheckedContents::holds(std::string_view name, std::string_view stored_sha256) const {
  // An empty fingerprint is what a failed digest gives: it proves nothing.
  if (stored_sha256.empty()) return false;
  const std::string k = key(name, stored_sha256);
  std::lock_guard lock(mutex_);
  return keys_.contains(k);
}

void CheckedContents::keep(std::string_view name, std::string_view stored_sha256) {
  if (stored_sha256.empty() || max_entries_ == 0) return;
  std::string k = key(name, stored_sha256);
  std::lock_guard lock(mutex_);
  if (keys_.size() >= max_entries_) keys_.clear();
  keys_.insert(std::move(k));
}

Result<void> read_artifact_checked_beside(const Repository& repo, std::string_view hash,
                                          std::uint64_t max_size,
                                          const std::function<void(std::string_view)>& use,
                                          CheckedContents* checked) {
  if (auto ready = digests_ready(); !ready) return fail(ready);
  auto read = repo.read_artifact_unchecked(hash, max_size, checked != nullptr);
  if (!read) return fail(read);
  const std::string& content = read->content;
  const bool large = content.size() >= kHashBesideBytes;
  // Small contents hash faster than a lookup is worth remembering.
  const bool memo = checked != nullptr && large;
  if (memo && checked->holds(read->name, read->stored_sha256)) {
    use(content);
    return {};
  }
  std::string got;
  {
    std::jthread checker;
    if (large) {
      checker = std::jthread([&] { got = sha3_256_hex(content); });
    } else {
      got = sha3_256_hex(content);
    }
    use(content);
  }
  if (got != read->name) return std::unexpected(VornCaldrexError::hash_mismatch(read->name, std::move(got)));
  if (memo) checked->keep(read->name, read->stored_sha256);
  return {};
}

FileDiff diff_contents(std::string name, std::shared_ptr<const std::string> old_content,
                       std::shared_ptr<const std::string> new_content, const DiffQuery& query) {
  FileDiff fd;
  fd.name = std::move(name);
  fd.change = !old_content ? Change::Added : !new_content ? Change::Removed : Change::Changed;
  fd.old_size = old_content ? old_content->size() : 0;
  fd.new_size = new_content ? new_content->size() : 0;
  fd.old_content = std::move(old_content);
  fd.new_content = std::move(new_content);
  // Hashing both sides costs more than diffing them: large ones are hashed
  // on another thread while the lines are compared here.
  const auto hash_both = [&fd] {
    if (fd.old_content) fd.old_hash = sha3_256_hex(*fd.old_content);
    if (fd.new_content) fd.new_hash = sha3_256_hex(*fd.new_content);
  };
  std::jthread hasher;
  if (fd.old_size + fd.new_size >= kHashBesideBytes) {
    hasher = std::jthread(hash_both);
  } else {
    hash_both();
  }
  const auto compare = [&fd, &query] {
    if (fd.old_size > query.max_file_bytes || fd.new_size > query.max_file_bytes ||
        fd.old_size + fd.new_size > query.max_total_bytes) {
      fd.too_large = true;
      return;
    }
    const std::string_view old_text = fd.old_content ? std::string_view(*fd.old_content) : std::string_view();
    const std::string_view new_text = fd.new_content ? std::string_view(*fd.new_content) : std::string_view();
    if (diff::is_binary(old_text) || diff::is_binary(new_text)) {
      fd.binary = true;
      return;
    }
    diff::DiffOptions options;
    options.context = query.context;
    fd.text = diff::diff_lines(old_text, new_text, options);
  };
  compare();
  if (hasher.joinable()) hasher.join();  // before fd is handed back
  return fd;
}

Result<CheckinDiff> diff_checkins(const Repository& repo, std::string_view from, std::string_view to,
                                  const DiffQuery& query) {
  CheckinDiff out;
  std::map<std::string, std::string> old_files, new_files;
  for (auto [name, hash, files] :
       {std::tuple{from, &out.from, &old_files}, std::tuple{to, &out.to, &new_files}}) {
    auto resolved = resolve_checkin(repo, name, false);
    if (!resolved) return fail(resolved);
    *hash = std::move(*resolved);
    auto text = repo.read_artifact(*hash);
    if (!text) return fail(text);
    auto manifest = artifact::parse_checkin_manifest(*text);
    if (!manifest) return fail(manifest);
    for (auto& f : manifest->files) (*files)[std::move(f.name)] = std::move(f.hash);
  }
  std::vector<std::string> names;
  for (const auto& [name, hash] : old_files) {
    auto other = new_files.find(name);
    if (other == new_files.end() || other->second != hash) names.push_back(name);
  }
  for (const auto& [name, hash] : new_files) {
    if (!old_files.contains(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());

  std::uint64_t total = 0;
  for (const auto& name : names) {
    if (out.files.size() == query.max_files) {
      out.truncated = true;
      break;
    }
    FileDiff fd;
    fd.name = name;
    const auto old_it = old_files.find(name);
    const auto new_it = new_files.find(name);
    if (old_it != old_files.end()) {
      fd.old_hash = old_it->second;
      auto size = repo.artifact_size(fd.old_hash);
      if (!size) return fail(size);
      fd.old_size = *size;
    }
    if (new_it != new_files.end()) {
      fd.new_hash = new_it->second;
      auto size = repo.artifact_size(fd.new_hash);
      if (!size) return fail(size);
      fd.new_size = *size;
    }
    fd.change = old_it == old_files.end()   ? Change::Added
                : new_it == new_files.end() ? Change::Removed
                                            : Change::Changed;
    if (fd.old_size > query.max_file_bytes || fd.new_size > query.max_file_bytes ||
        total + fd.old_size + fd.new_size > query.max_total_bytes) {
      fd.too_large = true;
      out.files.push_back(std::move(fd));
      continue;
    }
    total += fd.old_size + fd.new_size;
    for (auto [hash, content] :
         {std::pair{&fd.old_hash, &fd.old_content}, std::pair{&fd.new_hash, &fd.new_content}}) {
      if (hash->empty()) continue;
      auto text = repo.read_artifact(*hash, query.max_file_bytes);
      if (!text) return fail(text);
      *content = std::make_shared<const std::string>(std::move(*text));
    }
    const std::string_view old_text = fd.old_content ? std::string_view(*fd.old_content) : std::string_view();
    const std::string_view new_text = fd.new_content ? std::string_view(*fd.new_content) : std::string_view();
    if (diff::is_binary(old_text) || diff::is_binary(new_text)) {
      fd.binary = true;
    } else {
      diff::DiffOptions options;
      options.context = query.context;
      fd.text = diff::diff_lines(old_text, new_text, options);
    }
    out.files.push_back(std::move(fd));
  }
  return out;
}

Result<std::vector<Problem>> verify(const Repository& repo) {
  if (auto ready = digests_ready(); !ready) return fail(ready);
  std::vector<Problem> problems;
  std::mutex problems_mu;
  auto report = [&](std::string artifact, std::string what) {
    std::lock_guard lock(problems_mu);
    problems.push_back({std::move(artifact), std::move(what)});
  };
  auto conn = repo.database().checkout();
  if (!conn) return fail(conn);
  // Every page is read once: mapped, they are read without a system call
  // and a copy each. The connection goes back to its pool as it came.
  std::int64_t mapped_before = 0;
  {
    auto stmt = conn->prepare("PRAGMA mmap_size");
    if (!stmt) return fail(stmt);
    auto row = stmt->step();
    if (!row) return fail(row);
    if (*row) mapped_before = stmt->column_int64(0);
  }
  struct Unmap {
    Connection& conn;
    std::int64_t size;
    ~Unmap() { (void)conn.execute("PRAGMA mmap_size=" + std::to_string(size)); }
  };
  if (auto mapped = conn->execute("PRAGMA mmap_size=" + std::to_string(kMapBytes)); !mapped)
    return fail(mapped);
  const Unmap unmap{*conn, mapped_before};
  // One state of the repository throughout: a check-in landing meanwhile
  // must not look like an index row pointing at nothing.
  auto snapshot = ReadSnapshot::begin(*conn);
  if (!snapshot) return fail(snapshot);

  std::unordered_set<std::int64_t> manifest_rids;
  {
    auto stmt = conn->prepare("SELECT objid FROM event WHERE type = 'ci'");
    if (!stmt) return fail(stmt);
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row);
      if (!*row) break;
      manifest_rids.insert(stmt->column_int64(0));
    }
  }

  // File names by id, for the F cards.
  std::unordered_map<std::string, std::int64_t> fnid_of;
  {
    auto stmt = conn->prepare("SELECT fnid, name FROM filename");
    if (!stmt) return fail(stmt);
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row);
      if (!*row) break;
      fnid_of.emplace(stmt->column_text(1), stmt->column_int64(0));
    }
  }

  // Blobs, read in batches on this thread and inflated and hashed, each
  // once, on every core. Reading is the lighter part, so this thread goes
  // on to the index tables while the batches are checked, and then checks
  // what is left alongside. File contents are kept (within a budget) for
  // the R card checks, which would otherwise inflate every file once per
  // check-in holding it.
  constexpr std::size_t kBatchBytes = 1u << 20;
  constexpr std::size_t kAheadBytes = 64u << 20;  // read but not yet checked
  constexpr std::size_t kKeepBudget = 256u << 20;
  struct Item {
    std::int64_t rid;
    std::string uuid;
    std::int64_t size;
    bool null_content;
    std::string stored;
    std::shared_ptr<const std::string> content;  // when sound
    std::string_view text;                       // when sound and kept, in `arena`
  };
  struct Batch {
    std::vector<Item> items;
    std::size_t bytes = 0;
  };
  std::unordered_map<std::int64_t, std::string> name_of;
  std::unordered_map<std::string, std::int64_t> rid_of;
  std::unordered_set<std::int64_t> sound;                   // inflated to its length and hashed to its name
  std::unordered_map<std::int64_t, std::string_view> kept;  // file contents, in `arena`
  // Manifest texts, in rid order: in the arena, or (when too large for it)
  // in `owned`.
  TextArena arena;
  std::vector<std::pair<std::int64_t, std::string_view>> manifests;
  std::vector<std::shared_ptr<const std::string>> owned;
  // File contents take their room in the arena when they are checked, in
  // about rid order; those past the budget are dropped and read again.
  std::atomic<std::size_t> kept_bytes{0};
  // A batch is inflated first and then hashed all at once, several
  // contents side by side in vector lanes.
  auto check_blobs = [&](std::vector<Item>& items) {
    std::vector<std::string> contents(items.size());
    std::vector<std::string_view> hashed;
    std::vector<std::size_t> hashed_item;
    for (std::size_t i = 0; i < items.size(); ++i) {
      Item& item = items[i];
      if (item.null_content) {
        report(item.uuid, "no content stored");
        continue;
      }
      const bool manifest = manifest_rids.contains(item.rid);
      const auto size = static_cast<std::size_t>(std::max<std::int64_t>(item.size, 0));
      bool keep = manifest;
      if (!manifest && kept_bytes.fetch_add(size) + size <= kKeepBudget) {
        keep = true;
      } else if (!manifest) {
        kept_bytes.fetch_sub(size);
      }
      if (keep) {
        if (auto text = inflate_into(arena, item.stored, item.size)) {
          std::string().swap(item.stored);
          item.text = *text;
          hashed.push_back(*text);
          hashed_item.push_back(i);
          continue;
        }
      }
      auto content = artifact::decompress(item.stored);
      std::string().swap(item.stored);
      if (!content) {
        report(item.uuid, content.error().message());
        continue;
      }
      if (static_cast<std::int64_t>(content->size()) != item.size) {
        report(item.uuid, "inflates to " + std::to_string(content->size()) + " bytes, its row states " +
                              std::to_string(item.size));
        continue;
      }
      contents[i] = std::move(*content);
      hashed.push_back(contents[i]);
      hashed_item.push_back(i);
    }
    const auto digests = sha3_256_hex_each(hashed);
    for (std::size_t k = 0; k < hashed_item.size(); ++k) {
      Item& item = items[hashed_item[k]];
      if (digests[k] != item.uuid) {
        report(item.uuid, "content hashes to " + digests[k]);
        item.text = {};
        continue;
      }
      if (item.text.data() == nullptr) {
        item.content = std::make_shared<const std::string>(std::move(contents[hashed_item[k]]));
      }
    }
  };
  // Batches are handed out in order; a deque keeps those taken in place
  // while more are added.
  std::deque<Batch> batches;
  std::mutex batch_mu;
  std::condition_variable batch_cv;
  std::size_t taken = 0;    // batches a checker has started
  std::size_t checked = 0;  // and finished
  std::size_t ahead = 0;    // stored bytes queued and not yet checked
  bool read_all = false;    // no more batches will come
  bool stopping = false;    // an error: leave the rest unchecked
  // Checks batches until none is left, or until no more can come when `wait`.
  auto check_batches = [&](bool wait) {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(batch_mu);
        if (wait) batch_cv.wait(lock, [&] { return stopping || read_all || taken < batches.size(); });
        if (stopping || taken == batches.size()) return;
        batch = &batches[taken++];
      }
      check_blobs(batch->items);
      {
        std::lock_guard lock(batch_mu);
        ahead -= batch->bytes;
        ++checked;
      }
      batch_cv.notify_all();
    }
  };
  std::atomic<bool> abandoned{false};  // an error: the manifests are left unhashed
  // Manifests: well-formed with a correct Z card, an R card matching the
  // files' content, and file links in the index matching the F cards. They
  // are hashed once every blob is checked, while this thread loads the
  // index tables; the file links are compared with the F cards after that.
  //
  // The R card is one MD5 over the files' content in manifest order, so a
  // check-in costs the hashing of its whole tree, and nothing can be taken
  // over from the last one past the first file that differs. What can be
  // taken over is the digest up to there: each worker walks a run of
  // check-ins in rid order, where neighbours are mostly parent and child,
  // keeping the digest state after every file of the last one.
  std::mutex conn_mu;  // for contents over the keep budget, read again
  auto content_of = [&](std::int64_t rid) -> std::shared_ptr<const std::string> {
    std::lock_guard lock(conn_mu);
    auto stmt = conn->cached("SELECT content FROM blob WHERE rid = ?1");
    if (!stmt) return nullptr;
    auto row = stmt->bind(1, rid).step();
    if (!row || !*row) return nullptr;
    auto content = artifact::decompress(stmt->column_blob(0));
    stmt->reset();
    if (!content) return nullptr;
    return std::make_shared<const std::string>(std::move(*content));
  };
  // What a run carries from one check-in to the next: its F cards with
  // their name and blob ids (neighbours share most of them, so most lookups
  // become a comparison), and the digest state after each file.
  struct Carried {
    std::vector<artifact::ManifestFileView> files;           // views into the manifest texts, kept throughout
    std::vector<std::pair<std::int64_t, std::int64_t>> ids;  // fnid, rid; 0 when unknown
    // Each file's content when kept: taken over with the ids, so a file
    // carried along costs no lookup in tables too large for the caches.
    std::vector<std::string_view> held;        // data() is null when not kept
    std::vector<Md5Value> states{Md5Value()};  // states[i]: after the first i files
  };
  // The F cards of a check-in whose Z card holds, as (name id, blob id)
  // pairs to compare with the index later; `last` is left with its files,
  // with states up to the first file whose digest must be worked out, and
  // the R card to compare with is returned.
  std::vector<std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>>> carded_of;  // by manifest
  auto check_manifest = [&](std::size_t index, artifact::CheckinManifestView& manifest, Carried& last) {
    auto& files = manifest.files;
    std::vector<std::pair<std::int64_t, std::int64_t>> ids(files.size());
    std::vector<std::string_view> held(files.size());
    std::size_t shared = 0;  // leading files whose digest state carries over
    for (std::size_t i = 0, j = 0; i < files.size(); ++i) {
      // F cards are sorted by name: walk the last check-in's alongside.
      // (Escaped names may sort otherwise than the names: a pair missed
      // that way is only looked up anew.)
      while (j < last.files.size() && last.files[j].encoded_name < files[i].encoded_name) ++j;
      if (j < last.files.size() && last.files[j].encoded_name == files[i].encoded_name &&
          last.files[j].hash == files[i].hash) {
        ids[i] = last.ids[j];
        held[i] = last.held[j];
        if (shared == i && j == i) ++shared;
        continue;
      }
      const auto fnid =
          fnid_of.find(artifact::decode_manifest_string(files[i].encoded_name).value_or(std::string()));
      const auto rid = rid_of.find(std::string(files[i].hash));
      ids[i] = {fnid == fnid_of.end() ? 0 : fnid->second, rid == rid_of.end() ? 0 : rid->second};
      if (auto it = kept.find(ids[i].second); it != kept.end()) held[i] = it->second;
    }
    shared = std::min(shared, last.states.size() - 1);  // states end early past an unreadable file
    last.states.resize(shared + 1);
    last.states.reserve(files.size() + 1);
    auto& carded = carded_of[index].emplace(ids);
    std::sort(carded.begin(), carded.end());
    last.files = std::move(files);
    last.ids = std::move(ids);
    last.held = std::move(held);
    return manifest.content_md5;
  };
  // A run of check-ins in rid order, where neighbours are mostly parent and
  // child, as one stream of texts to hash: each check-in's signed text for
  // its Z card, then its files past those it shares with the last one, from
  // the state after those.
  struct Run {
    std::size_t next, end;  // check-ins of `manifests` still to take
    Carried last;
    std::int64_t mid = 0;                                  // the check-in being hashed
    std::size_t index = 0;                                 // and its place in `manifests`
    std::optional<artifact::CheckinManifestView> signing;  // while its signed text is hashed
    std::string_view r_card;
    bool hashing = false;
    bool fed = false;                           // a file of it is being hashed
    std::shared_ptr<const std::string> reread;  // a file's content over the keep budget
  };
  auto feed = [&](Run& run, Md5Value& state, std::string_view& piece) {
    Carried& last = run.last;
    if (run.fed) {
      last.states.push_back(state);
      run.fed = false;
    }
    if (run.signing) {
      if (auto z = state.hex(); z != run.signing->checksum) {
        report(name_of.find(run.mid)->second, artifact::z_card_mismatch(run.signing->checksum, z).message());
      } else {
        run.r_card = check_manifest(run.index, *run.signing, last);
        run.hashing = true;
        state = last.states.back();
      }
      run.signing.reset();
    }
    for (;;) {
      if (run.hashing) {
        const std::size_t i = last.states.size() - 1;
        if (i < last.files.size()) {
          const std::int64_t rid = last.ids[i].second;
          piece = last.held[i];
          if (piece.data() == nullptr && rid != 0 && sound.contains(rid)) {
            run.reread = content_of(rid);
            if (run.reread) piece = *run.reread;
          }
          if (piece.data() != nullptr) {
            run.fed = true;
            return true;
          }
          report(name_of.find(run.mid)->second,
                 "file " +
                     artifact::decode_manifest_string(last.files[i].encoded_name).value_or(std::string()) +
                     " (" + std::string(last.files[i].hash) + ") cannot be read");
        } else if (auto r = last.states.back().hex(); r != run.r_card) {
          report(name_of.find(run.mid)->second,
                 "R card " + std::string(run.r_card) + " does not match its files' content (" + r + ")");
        }
        run.hashing = false;
        run.reread = nullptr;
      }
      if (run.next == run.end || abandoned.load(std::memory_order_relaxed)) return false;
      run.index = run.next;
      run.mid = manifests[run.next].first;
      const std::string_view text = manifests[run.next].second;
      ++run.next;
      auto manifest = artifact::parse_checkin_manifest_view(text);
      if (!manifest) {
        report(name_of.find(run.mid)->second, manifest.error().message());
        continue;
      }
      run.signing = std::move(*manifest);
      state = Md5Value();
      piece = artifact::signed_text(text);
      return true;
    }
  };
  auto hash_manifests = [&] {
    // Runs are cut short enough that each core has a stream for every lane,
    // and no shorter: a run's first check-in hashes its whole tree.
    constexpr std::size_t kRun = 64;
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t want_runs = cores * md5_stream_lanes();
    const std::size_t runs =
        std::min(manifests.size(), std::max((manifests.size() + kRun - 1) / kRun, want_runs));
    std::vector<Run> all(runs);
    for (std::size_t r = 0; r < runs; ++r) {
      all[r].next = manifests.size() * r / runs;
      all[r].end = manifests.size() * (r + 1) / runs;
    }
    const std::size_t groups = std::min(cores, runs);
    parallel_for(groups, [&](std::size_t g) {
      std::vector<Md5Feeder> feeders;
      for (std::size_t r = runs * g / groups; r < runs * (g + 1) / groups; ++r) {
        feeders.emplace_back([&feed, &run = all[r]](Md5Value& state, std::string_view& piece) {
          return feed(run, state, piece);
        });
      }
      md5_streams(feeders);
    });
  };

  // Once every batch is checked, the blobs are taken in rid order.
  auto collect = [&] {
    for (auto& batch : batches) {
      for (auto& item : batch.items) {
        if (!item.content && item.text.data() == nullptr) continue;
        sound.insert(item.rid);
        if (manifest_rids.contains(item.rid)) {
          if (item.text.data() != nullptr) {
            manifests.emplace_back(item.rid, item.text);
          } else {
            manifests.emplace_back(item.rid, *item.content);
            owned.push_back(std::move(item.content));
          }
        } else if (item.text.data() != nullptr) {
          kept.emplace(item.rid, item.text);
        }
      }
    }
    carded_of.resize(manifests.size());
  };
  std::vector<std::jthread> checkers;
  // Declared after the checkers, so it stops them before they are joined,
  // whichever way this function returns.
  struct StopCheckers {
    std::mutex& mu;
    std::condition_variable& cv;
    bool& stopping;
    std::atomic<bool>& abandoned;
    ~StopCheckers() {
      {
        std::lock_guard lock(mu);
        stopping = true;
      }
      abandoned = true;
      cv.notify_all();
    }
  };
  // The first checker goes on to hash the manifests.
  checkers.emplace_back([&] {
    check_batches(true);
    {
      std::unique_lock lock(batch_mu);
      batch_cv.wait(lock, [&] { return stopping || (read_all && checked == batches.size()); });
      if (stopping) return;
    }
    collect();
    hash_manifests();
  });
  for (unsigned t = 1; t < std::max(1u, std::thread::hardware_concurrency()); ++t) {
    checkers.emplace_back([&] { check_batches(true); });
  }
  const StopCheckers stop_checkers{batch_mu, batch_cv, stopping, abandoned};
  // This thread has the connection until the index tables are loaded;
  // the manifest hashing reads from it only for contents over the budget.
  std::unique_lock conn_lock(conn_mu);
  {
    Batch reading;
    auto hand_over = [&] {
      {
        std::unique_lock lock(batch_mu);
        batch_cv.wait(lock, [&] { return ahead < kAheadBytes; });
        ahead += reading.bytes;
        batches.push_back(std::move(reading));
      }
      batch_cv.notify_all();
      reading = Batch();
    };
    auto stmt = conn->prepare("SELECT rid, uuid, size, content IS NULL, content FROM blob ORDER BY rid");
    if (!stmt) return fail(stmt);
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row);
      if (!*row) break;
      Item item{stmt->column_int64(0),      std::string(stmt->column_text(1)), stmt->column_int64(2),
                stmt->column_int64(3) != 0, std::string(stmt->column_blob(4)), nullptr};
      rid_of.emplace(item.uuid, item.rid);
      name_of.emplace(item.rid, item.uuid);
      reading.bytes += item.stored.size();
      reading.items.push_back(std::move(item));
      if (reading.bytes >= kBatchBytes) hand_over();
    }
    hand_over();
    {
      std::lock_guard lock(batch_mu);
      read_all = true;
    }
    batch_cv.notify_all();
  }

  // The file links of the index, by check-in, as (name id, blob id) pairs:
  // one pass over the table instead of a query per check-in.
  std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, std::int64_t>>> links_of;
  {
    auto links = conn->prepare("SELECT mid, fnid, fid FROM mlink");
    if (!links) return fail(links);
    for (;;) {
      auto row = links->step();
      if (!row) return fail(row);
      if (!*row) break;
      links_of[links->column_int64(0)].emplace_back(links->column_int64(1), links->column_int64(2));
    }
  }
  // File links are checked on the copy in memory: a query would probe three
  // indexes for each of a million rows.
  {
    std::unordered_set<std::int64_t> fnids;
    for (const auto& [n, fnid] : fnid_of) fnids.insert(fnid);
    for (const auto& [mid, links] : links_of) {
      for (const auto& [fnid, fid] : links) {
        if (name_of.contains(mid) && name_of.contains(fid) && fnids.contains(fnid)) continue;
        const auto name = name_of.find(mid);
        report(name == name_of.end() ? "rid " + std::to_string(mid) : name->second,
               "file link names a missing blob or file name");
      }
    }
  }
  // Index rows that point at rows that do not exist.
  struct Dangling {
    const char* sql;
    const char* what;
  };
  static constexpr Dangling kDangling[] = {
      {"SELECT e.objid FROM event e WHERE NOT EXISTS (SELECT 1 FROM blob b WHERE b.rid = e.objid)",
       "event row names a missing blob"},
      {"SELECT p.cid FROM plink p WHERE NOT EXISTS (SELECT 1 FROM blob b WHERE b.rid = p.pid)"
       " OR NOT EXISTS (SELECT 1 FROM blob b WHERE b.rid = p.cid)",
       "parent link names a missing blob"},
      {"SELECT x.rid FROM tagxref x WHERE NOT EXISTS (SELECT 1 FROM blob b WHERE b.rid = x.rid)"
       " OR NOT EXISTS (SELECT 1 FROM tag t WHERE t.tagid = x.tagid)",
       "tag reference names a missing blob or tag"},
      {"SELECT l.rid FROM leaf l WHERE NOT EXISTS (SELECT 1 FROM blob b WHERE b.rid = l.rid)",
       "leaf names a missing blob"},
  };
  for (const auto& d : kDangling) {
    auto stmt = conn->prepare(d.sql);
    if (!stmt) return fail(stmt);
    for (;;) {
      auto row = stmt->step();
      if (!row) return fail(row);
      if (!*row) break;
      const std::int64_t rid = stmt->column_int64(0);
      const auto name = name_of.find(rid);
      report(name == name_of.end() ? "rid " + std::to_string(rid) : name->second, d.what);
    }
  }
  conn_lock.unlock();
  check_batches(false);
  checkers.clear();

  for (std::size_t i = 0; i < manifests.size(); ++i) {
    if (!carded_of[i]) continue;  // its Z card did not hold
    const std::int64_t mid = manifests[i].first;
    std::vector<std::pair<std::int64_t, std::int64_t>> indexed;
    if (auto it = links_of.find(mid); it != links_of.end()) indexed = std::move(it->second);
    std::sort(indexed.begin(), indexed.end());
    if (indexed != *carded_of[i])
      report(name_of.find(mid)->second, "file links in the index do not match its F cards");
  }

  std::sort(problems.begin(), problems.end(), [](const Problem& a, const Problem& b) {
    return std::tie(a.artifact, a.what) < std::tie(b.artifact, b.what);
  });
  return problems;
}

}  // namespace vorn::core::repo
