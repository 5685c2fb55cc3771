/*
 * Builds the benchmark's history twice from one seeded random sequence. build() writes each
 * check-in's rows straight into a new repository inside one transaction per thousand check-ins,
 * appends the same changes to a fast-import stream, and then has git import that stream. Both
 * sides list their commit hashes oldest first, in checkins.txt and commits.txt. make_history()
 * builds only when the cached folder lacks its "complete" marker, then links the repository and
 * git folders in and reads the two lists back.
 */
#include "history_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

#include "testing/run_program.hpp"
#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/artifact/manifest.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/repo.hpp"
#include "vorn/core/time.hpp"

namespace vorn::server_bench {

namespace fs = std::filesystem;

namespace {

// Names the layout of the cached fixture: changed whenever what build()
// writes changes, so a stale cache is never used.
constexpr std::string_view kFixtureVersion = "history-v5";

// The folder is the index modulo 40 and the number is zero-padded. For example, i = 123 gives
// "src/mod03/file0123.c".
std::string file_name(int i) {
  char name[64];
  std::snprintf(name, sizeof name, "src/mod%02d/file%04d.c", i % 40, i);
  return name;
}

std::string line(std::mt19937& rng, int file, int n) {
  static const char* kWords[] = {"value",  "count", "next",   "buffer", "index", "state", "result",
                                 "return", "size",  "offset", "node",   "table", "entry", "flags"};
  std::string out = "  /* " + std::to_string(file) + ":" + std::to_string(n) + " */ ";
  for (int w = 0; w < 6; ++w) out += std::string(kWords[rng() % 14]) + (w % 2 ? " = " : " ");
  return out + ";\n";
}

// Ends the whole process with status 1, so every caller treats it as not returning.
void fail(const std::string& what) {
  std::fprintf(stderr, "fixture: %s\n", what.c_str());
  std::exit(1);
}

// A missing or unreadable file gives an empty list rather than an error.
std::vector<std::string> read_lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The rows of one blob; its rid.
std::int64_t store_blob(core::repo::Connection& conn, std::string_view content, const std::string& hash) {
  // The row keeps the uncompressed size beside the compressed bytes.
  auto stored = core::artifact::compress(content);
  if (!stored) fail(stored.error().message());
  // INSERT OR IGNORE leaves an existing row with the same hash alone. The SELECT then finds the
  // rid in either case, so storing identical content twice yields one row.
  auto insert = conn.cached("INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)");
  if (!insert) fail(insert.error().message());
  insert->bind_text(1, hash).bind(2, static_cast<std::int64_t>(content.size())).bind_blob(3, *stored);
  if (auto r = insert->run(); !r) fail(r.error().message());
  auto select = conn.cached("SELECT rid FROM blob WHERE uuid = ?1");
  if (!select) fail(select.error().message());
  auto row = select->bind_text(1, hash).step();
  if (!row || !*row) fail("blob row missing");
  return select->column_int64(0);
}

void big_cache(core::repo::Connection& conn) {
  // A negative cache_size is in KiB, so this asks SQLite for a 256 MiB page cache on this
  // connection.
  if (auto r = conn.execute("PRAGMA cache_size=-262144"); !r) fail(r.error().message());
}

template <typename T>
T must(core::Result<T> r) {
  if (!r) fail(r.error().message());
  return std::move(*r);
}

// The rows the committer writes for a check-in, written directly: the
// committer takes every file's content for every check-in, which makes ten
// thousand check-ins of two thousand files take most of an hour, while here
// only the changed files are hashed and compressed. The rows are the
// committer's own (blob, event, plink or leaf, the branch tags, mlink); the
// times are one second apart, as in the git history.
void build(const fs::path& dir, int checkins, int files) {
  // Anything left by an interrupted build is wiped. "complete" is written only at the very end, so
  // a partial folder is never taken as finished.
  fs::remove_all(dir);
  fs::create_directories(dir / "repo");
  // The fixed seed makes every build of the same size produce the same contents and hashes.
  std::mt19937 rng(42);
  std::vector<std::vector<std::string>> lines(files);
  std::vector<std::string> contents(files);
  auto render = [&](int f) {
    contents[f].clear();
    for (const auto& l : lines[f]) contents[f] += l;
  };
  for (int f = 0; f < files; ++f) {
    for (int n = 0; n < 8; ++n) lines[f].push_back(line(rng, f, n));
    render(f);
  }
  // Manifest order: by name.
  std::vector<int> order(files);
  for (int f = 0; f < files; ++f) order[f] = f;
  // Sorting by name groups files by folder. mod00 holds files 0, 40, 80 and so on, so manifest
  // order is not index order.
  std::sort(order.begin(), order.end(), [](int a, int b) { return file_name(a) < file_name(b); });

  auto repo = core::repo::Repository::init(dir / "repo" / "db.caldrex");
  if (!repo) fail(repo.error().message());
  const auto& db = repo->database();
  std::vector<std::pair<std::string, std::string>> link_indexes;  // name, CREATE statement
  {
    auto conn = must(db.checkout());
    if (auto r = conn.execute("PRAGMA synchronous=OFF; PRAGMA journal_mode=MEMORY"); !r)
      fail(r.error().message());
    // Every check-in links all of its files: twenty million rows, whose
    // by-file and by-content indexes take them in random order. Kept up row
    // by row they cost most of the build in page misses; made at the end
    // they are one sort each.
    {
      auto indexes =
          must(conn.prepare("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = 'mlink' "
                            "AND sql IS NOT NULL"));
      while (must(indexes.step())) link_indexes.emplace_back(indexes.column_text(0), indexes.column_text(1));
    }
    // The dropped CREATE statements are kept in link_indexes and replayed just before the final
    // commit.
    for (const auto& [name, sql] : link_indexes) {
      if (auto r = conn.execute("DROP INDEX " + name); !r) fail(r.error().message());
    }
  }
  std::vector<std::string> names(files);
  std::vector<std::string_view> name_views;
  for (int f = 0; f < files; ++f) names[f] = file_name(f);
  for (const auto& n : names) name_views.push_back(n);
  // Held in an optional so that it can be committed, reset and begun again every thousand
  // check-ins.
  std::optional<core::repo::Transaction> tx(must(core::repo::Transaction::begin(db)));
  big_cache(tx->connection());
  const auto fnids = must(tx->get_or_create_filenames(name_views));
  const std::int64_t tag_branch = must(tx->get_or_create_tag("branch"));
  const std::int64_t tag_trunk = must(tx->get_or_create_tag("sym-trunk"));
  std::vector<std::string> hashes(files);
  std::vector<std::int64_t> rids(files);
  // Each file's "F" card, rebuilt only when the file changes, so unchanged files reuse last
  // check-in's card.
  std::vector<std::string> file_cards(files);

  std::ofstream import(dir / "import.txt", std::ios::binary);
  std::ofstream hash_list(dir / "checkins.txt");
  std::string parent;
  std::int64_t parent_rid = 0;
  // Check-in c is dated base_time + c seconds, and the git committer time uses the same value.
  const long base_time = 1700000000;
  std::vector<int> changed;
  for (int c = 0; c < checkins; ++c) {
    changed.clear();
    if (c == 0) {
      // The first check-in writes every file.
      for (int f = 0; f < files; ++f) changed.push_back(f);
    } else {
      const int n = 1 + static_cast<int>(rng() % 3);
      // Picks one to three random files from 1 to files - 1, so file 0 changes only through the
      // tenth-check-in rule below. This needs files of at least 2, or the modulo divides by zero.
      // A file picked twice is edited twice.
      for (int k = 0; k < n; ++k) changed.push_back(1 + static_cast<int>(rng() % (files - 1)));
      if (c % 10 == 0) changed.push_back(0);
      for (int f : changed) {
        auto& l = lines[f];
        // Appends a line one time in three, or when fewer than four lines remain; otherwise it
        // rewrites a random line.
        if (rng() % 3 == 0 || l.size() < 4) {
          l.push_back(line(rng, f, static_cast<int>(l.size())));
        } else {
          l[rng() % l.size()] = line(rng, f, static_cast<int>(rng() % 1000));
        }
        render(f);
      }
    }
    for (int f : changed) {
      hashes[f] = core::sha3_256_hex(contents[f]);
      rids[f] = store_blob(tx->connection(), contents[f], hashes[f]);
    }
    const std::string message = "change " + std::to_string(c);
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(base_time + c));
    const auto time = core::manifest_time(when);
    core::Md5 md5;
    // The R card's MD5 covers every file's content in manifest order, not only the changed files.
    for (int f : order) md5.update(contents[f]);
    const std::string content_md5 = md5.finish_hex();
    for (int f : changed)
      file_cards[f] = "F " + core::artifact::encode_manifest_string(names[f]) + ' ' + hashes[f] + '\n';
    // The manifest's text, put together from each file's card as it was last
    // written rather than re-encoded for every check-in; the first and every
    // thousandth are checked against the store's own writer.
    std::string text =
        "C " + core::artifact::encode_manifest_string(message) + "\nD " + time.timestamp + '\n';
    // Room for about 100 bytes per file card plus the other cards.
    text.reserve(text.size() + files * 100 + 256);
    for (int f : order) text += file_cards[f];
    // Cards go in the order C, D, F, P, R, T, U, Z. The branch tags appear only on the first
    // check-in, and Z is the MD5 of all the text before it.
    if (c > 0) text += "P " + parent + '\n';
    text += "R " + content_md5 + '\n';
    if (c == 0) text += "T *branch * trunk\nT *sym-trunk *\n";
    text += "U bench\n";
    text += "Z " + core::md5_hex(text) + '\n';
    // Check-ins 0, 1000, 2000 and so on are compared with build_checkin_manifest(); any difference
    // aborts the build.
    if (c % 1000 == 0) {
      core::artifact::CheckinManifest manifest;
      manifest.comment = message;
      manifest.timestamp = time.timestamp;
      manifest.user = "bench";
      for (int f : order) manifest.files.push_back({names[f], hashes[f]});
      manifest.content_md5 = content_md5;
      if (c > 0) {
        manifest.parent = parent;
      } else {
        manifest.branch = "trunk";
      }
      if (text != core::artifact::build_checkin_manifest(manifest))
        fail("manifest text differs from the store's");
    }
    const std::string hash = core::sha3_256_hex(text);
    // The manifest is stored as a blob like any content, and its rid identifies the check-in in
    // the event, link and tag rows.
    const std::int64_t rid = store_blob(tx->connection(), text, hash);
    {
      auto& conn = tx->connection();
      auto event = must(
          conn.cached("INSERT INTO event(type, objid, mtime, user, comment) VALUES ('ci', ?1, ?2, ?3, ?4)"));
      event.bind(1, rid).bind(2, time.julian_day).bind_text(3, "bench").bind_text(4, message);
      if (auto r = event.run(); !r) fail(r.error().message());
    }
    // Each later check-in is linked to its parent; only the first gets an explicit leaf row.
    if (c > 0) {
      if (auto r = tx->insert_plink(parent_rid, rid, time.julian_day); !r) fail(r.error().message());
    } else if (auto r = tx->insert_leaf(rid); !r) {
      fail(r.error().message());
    }
    // Both branch tags are attached to every check-in, each timestamped like the check-in itself.
    if (auto r = tx->insert_tagxref(tag_branch, 2, rid, "trunk", time.julian_day); !r)
      fail(r.error().message());
    if (auto r = tx->insert_tagxref(tag_trunk, 2, rid, std::nullopt, time.julian_day); !r)
      fail(r.error().message());
    std::vector<std::pair<std::int64_t, std::int64_t>> links;
    links.reserve(files);
    // Every file is linked on every check-in, using the rid of the content it last got.
    for (int f : order) links.emplace_back(rids[f], fnids.at(names[f]));
    if (auto r = tx->insert_mlinks(rid, links); !r) fail(r.error().message());
    parent = hash;
    parent_rid = rid;
    hash_list << hash << "\n";

    import << "commit refs/heads/master\nmark :" << c + 1 << "\ncommitter bench <b@e> " << base_time + c
           << " +0000\ndata " << message.size() << "\n"
           << message << "\n";
    if (c > 0) import << "from :" << c << "\n";
    for (int f : changed) {
      import << "M 100644 inline " << names[f] << "\ndata " << contents[f].size() << "\n"
             << contents[f] << "\n";
    }
    if ((c + 1) % 1000 == 0) {
      if (auto r = tx->commit(); !r) fail(r.error().message());
      tx.reset();
      tx.emplace(must(core::repo::Transaction::begin(db)));
      big_cache(tx->connection());
      std::printf("  %d check-ins\n", c + 1);
      std::fflush(stdout);
    }
  }
  // Runs in the last transaction, after all link rows exist, so each index is built in one pass.
  for (const auto& [name, sql] : link_indexes) {
    if (auto r = tx->connection().execute(sql); !r) fail(r.error().message());
  }
  if (auto r = tx->commit(); !r) fail(r.error().message());
  import.close();
  hash_list.close();
  auto init = testing::run_program("/usr/bin/git", {"init", "-q", (dir / "git").string()}, {});
  if (init.status != 0) fail("git init: " + init.err);
  // rev-list --reverse lists the commits oldest first, in the same order as checkins.txt, so line
  // i of each file names the same change.
  auto imported = testing::run_program(
      "/bin/sh",
      {"-c", "cd '" + (dir / "git").string() +
                 "' && git fast-import --quiet < ../import.txt && "
                 "git checkout -q master && git gc -q && git rev-list --reverse master > ../commits.txt"},
      {});
  if (imported.status != 0) fail("git fast-import: " + imported.err);
  fs::remove(dir / "import.txt");
  std::ofstream(dir / "complete") << "ok\n";
}

}  // namespace

HistoryFixture make_history(const fs::path& cache, const fs::path& repo_dir, const fs::path& git_dir,
                            int checkins, int files) {
  // For example, 10000 check-ins over 2000 files are cached in "history-v5-10000x2000".
  const fs::path dir =
      cache / (std::string(kFixtureVersion) + "-" + std::to_string(checkins) + "x" + std::to_string(files));
  if (!fs::exists(dir / "complete")) build(dir, checkins, files);
  // These overloads throw filesystem_error on failure, including when repo_dir or git_dir already
  // exists.
  fs::create_directory_symlink(dir / "repo", repo_dir);
  fs::create_directory_symlink(dir / "git", git_dir);
  HistoryFixture out;
  out.checkins = read_lines(dir / "checkins.txt");
  out.git_commits = read_lines(dir / "commits.txt");
  if (out.checkins.size() != out.git_commits.size()) fail("the two histories differ in length");
  // With 2000 files this is "src/mod00/file1000.c", which changes only when randomly picked. File
  // 0 is the one changed on every tenth check-in.
  out.small_file = file_name(files / 2);
  out.busy_file = file_name(0);
  return out;
}

}  // namespace vorn::server_bench
