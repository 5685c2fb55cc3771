#include "vorn/core/repo/builders/commit.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>
#include <unordered_map>

#include "vorn/core/artifact/blob.hpp"
#include "vorn/core/artifact/manifest.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/time.hpp"

namespace vorn::core::repo {

namespace detail {

// Below this many bytes the work is done on the committing thread: starting
// threads would cost more than it saves.
constexpr std::size_t kParallelBytes = 256 * 1024;

ContentPreparer::ContentPreparer() = default;

ContentPreparer::~ContentPreparer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  workers_.clear();  // joins
}

void ContentPreparer::add(std::string_view content) {
  {
    std::lock_guard lock(mu_);
    items_.emplace_back().content = content;
    pending_bytes_ += content.size();
  }
  if (workers_.empty() && pending_bytes_ >= kParallelBytes) start_workers();
  work_cv_.notify_one();
}

void ContentPreparer::add_stored(std::string_view hash) {
  std::lock_guard lock(mu_);
  PreparedContent& item = items_.emplace_back();
  item.hash = hash;
  item.already_stored = true;
  item.ready.store(true, std::memory_order_release);
}

void ContentPreparer::start_workers() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < cores; ++i) workers_.emplace_back([this] { work(); });
}

PreparedContent& ContentPreparer::get(std::size_t index) {
  PreparedContent& item = items_[index];
  if (workers_.empty()) {
    if (!item.ready.load(std::memory_order_relaxed)) prepare(item);
    return item;
  }
  item.ready.wait(false, std::memory_order_acquire);
  return item;
}

void ContentPreparer::work() {
  for (;;) {
    PreparedContent* item = nullptr;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return stopping_ || next_ < items_.size(); });
      if (stopping_) return;
      item = &items_[next_++];
    }
    if (item->already_stored) continue;
    prepare(*item);
    item->ready.notify_all();
  }
}

void ContentPreparer::prepare(PreparedContent& item) {
  item.hash = sha3_256_hex(item.content);
  if (auto stored = artifact::compress(item.content)) {
    item.stored = std::move(*stored);
  } else {
    item.error = std::move(stored.error());
  }
  item.ready.store(true, std::memory_order_release);
}

}  // namespace detail

CommitBuilder CommitBuilder::message(std::string text) && {
  message_ = std::move(text);
  return std::move(*this);
}

CommitBuilder CommitBuilder::author(std::string text) && {
  author_ = std::move(text);
  return std::move(*this);
}

CommitBuilder CommitBuilder::parent(std::string hash) && {
  parent_ = std::move(hash);
  return std::move(*this);
}

CommitBuilder CommitBuilder::branch(std::string name) && {
  branch_ = std::move(name);
  return std::move(*this);
}

CommitBuilder CommitBuilder::file(std::string name, std::string content) && {
  File& added = files_.emplace_back(File{std::move(name), std::move(content), {}});
  added.content = added.owned;
  prepared_->add(added.content);
  return std::move(*this);
}

CommitBuilder CommitBuilder::file_view(std::string name, std::string_view content) && {
  files_.push_back(File{std::move(name), {}, content});
  prepared_->add(content);
  return std::move(*this);
}

CommitBuilder CommitBuilder::stored_file(std::string name, std::string hash) && {
  File& added = files_.emplace_back(File{std::move(name), std::move(hash), {}, true});
  prepared_->add_stored(added.owned);
  return std::move(*this);
}

CommitBuilder::CommitBuilder(const Repository& repository)
    : repository_(&repository), prepared_(std::make_unique<detail::ContentPreparer>()) {}
CommitBuilder::CommitBuilder(CommitBuilder&&) noexcept = default;
CommitBuilder& CommitBuilder::operator=(CommitBuilder&&) noexcept = default;
CommitBuilder::~CommitBuilder() = default;

Result<std::string> CommitBuilder::commit() && {
  if (!message_) return std::unexpected(VornCaldrexError::invalid_artifact("commit message is required"));
  if (!author_) return std::unexpected(VornCaldrexError::invalid_artifact("commit author is required"));
  std::vector<FileRef> files;
  files.reserve(files_.size());
  for (const auto& f : files_) {
    files.push_back(f.stored ? FileRef{f.name, {}, f.owned} : FileRef{f.name, f.content});
  }
  const std::optional<std::string_view> parent =
      parent_ ? std::optional<std::string_view>(*parent_) : std::nullopt;
  const std::optional<std::string_view> branch =
      branch_ ? std::optional<std::string_view>(*branch_) : std::nullopt;
  return repository_->commit_internal(files, *message_, *author_, parent, branch, *prepared_);
}

namespace {

bool has_line_feed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

VornCaldrexError not_stored(std::string_view hash) {
  return VornCaldrexError::artifact_not_found(std::string(hash) + " (no content stored)");
}

// The content of a blob a file refers to by hash, for the R card. Its name is
// not checked again: the blob was verified when it was written.
Result<std::string> stored_content(Connection& conn, std::string_view hash) {
  auto select = conn.cached("SELECT size, content FROM blob WHERE uuid = ?1 AND content IS NOT NULL");
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->bind_text(1, hash).step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(not_stored(hash));
  const std::int64_t size = select->column_int64(0);
  auto content = artifact::decompress(select->column_blob(1));
  if (!content) return std::unexpected(std::move(content.error()));
  if (static_cast<std::int64_t>(content->size()) != size) {
    return std::unexpected(VornCaldrexError::decompression("artifact " + std::string(hash) + " holds " +
                                                           std::to_string(content->size()) +
                                                           " bytes, its row states " + std::to_string(size)));
  }
  return content;
}

// Everything a check-in needs that does not touch the database: the file
// order, the contents' hashes and stored forms (from the workers), the
// content checksum and the manifest. Done before the write lock is taken,
// so other writers wait only for the inserts.
struct PreparedCheckin {
  std::vector<std::size_t> order;  // indices into files, by name
  artifact::CheckinManifest manifest;
  std::string text;
  std::string hash;
  std::string stored;
  ManifestTime time;
};

Result<PreparedCheckin> prepare_checkin(const Database& db, std::span<const FileRef> files,
                                        std::string_view message, std::string_view author,
                                        std::optional<std::string_view> parent,
                                        std::optional<std::string_view> branch,
                                        detail::ContentPreparer& prepared) {
  PreparedCheckin out;
  out.time = manifest_time(std::chrono::system_clock::now());
  out.order.resize(files.size());
  std::iota(out.order.begin(), out.order.end(), std::size_t{0});
  std::stable_sort(out.order.begin(), out.order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].name < files[b].name; });
  artifact::CheckinManifest& manifest = out.manifest;
  manifest.files.reserve(files.size());
  Md5 content_md5;
  std::optional<Connection> conn;  // only when a file refers to a stored blob
  for (const std::size_t i : out.order) {
    detail::PreparedContent& item = prepared.get(i);
    if (item.error) return std::unexpected(std::move(*item.error));
    if (item.already_stored) {
      if (!conn) {
        auto c = db.checkout();
        if (!c) return std::unexpected(std::move(c.error()));
        conn.emplace(std::move(*c));
      }
      auto content = stored_content(*conn, item.hash);
      if (!content) return std::unexpected(std::move(content.error()));
      content_md5.update(*content);
    } else {
      content_md5.update(files[i].content);
    }
    manifest.files.push_back({std::string(files[i].name), item.hash});
  }
  manifest.content_md5 = content_md5.finish_hex();
  manifest.comment = message;
  manifest.timestamp = out.time.timestamp;
  if (parent) manifest.parent = std::string(*parent);
  if (branch || !parent) manifest.branch = std::string(branch.value_or("trunk"));
  manifest.user = author;
  out.text = artifact::build_checkin_manifest(manifest);
  out.hash = sha3_256_hex(out.text);
  auto stored = artifact::compress(out.text);
  if (!stored) return std::unexpected(std::move(stored.error()));
  out.stored = std::move(*stored);
  return out;
}

// The rid of a blob this transaction just inserted, or of the existing row
// an INSERT OR IGNORE left alone.
Result<std::int64_t> blob_rid(Connection& conn, std::string_view hash) {
  if (sqlite3_changes(conn.handle()) == 1) return conn.last_insert_rowid();
  auto select = conn.cached("SELECT rid FROM blob WHERE uuid = ?1");
  if (!select) return std::unexpected(std::move(select.error()));
  auto row = select->bind_text(1, hash).step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(no_rows_error());
  return select->column_int64(0);
}

// Everything a check-in writes, inside the caller's transaction: the file
// contents as blobs, the manifest naming them as one more blob, then the rows
// that index it (its timeline event, its parent link or leaf mark, its branch
// tags, one file link per file). Rows are written in the same order as
// always, so rids come out the same; any failure returns before the caller
// commits, so a check-in lands whole or not at all.
Result<std::string> write_checkin(Transaction& tx, std::span<const FileRef> files,
                                  std::optional<std::string_view> parent,
                                  std::optional<std::string_view> branch, std::string_view author,
                                  std::string_view message, detail::ContentPreparer& prepared,
                                  PreparedCheckin& ci) {
  Connection& conn = tx.connection();
  std::vector<std::int64_t> file_rids;
  file_rids.reserve(ci.order.size());
  {
    auto insert = conn.cached("INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (std::size_t k = 0; k < ci.order.size(); ++k) {
      const std::size_t i = ci.order[k];
      detail::PreparedContent& item = prepared.get(i);
      if (item.already_stored) {
        // Checked again under the write lock: the rid must be of a blob
        // that holds content now, not when the R card was computed.
        auto select = conn.cached("SELECT rid FROM blob WHERE uuid = ?1 AND content IS NOT NULL");
        if (!select) return std::unexpected(std::move(select.error()));
        auto row = select->bind_text(1, item.hash).step();
        if (!row) return std::unexpected(std::move(row.error()));
        if (!*row) return std::unexpected(not_stored(item.hash));
        file_rids.push_back(select->column_int64(0));
        continue;
      }
      insert->bind_text(1, item.hash)
          .bind(2, static_cast<std::int64_t>(files[i].content.size()))
          .bind_blob(3, item.stored);
      if (auto r = insert->run(); !r) return std::unexpected(std::move(r.error()));
      auto rid = blob_rid(conn, item.hash);
      if (!rid) return std::unexpected(std::move(rid.error()));
      file_rids.push_back(*rid);
      std::string().swap(item.stored);  // the row holds it now
    }
  }

  std::int64_t manifest_rid = 0;
  {
    auto insert = conn.cached("INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    insert->bind_text(1, ci.hash).bind(2, static_cast<std::int64_t>(ci.text.size())).bind_blob(3, ci.stored);
    if (auto r = insert->run(); !r) return std::unexpected(std::move(r.error()));
    auto rid = blob_rid(conn, ci.hash);
    if (!rid) return std::unexpected(std::move(rid.error()));
    manifest_rid = *rid;
  }
  const double mtime = ci.time.julian_day;
  {
    auto event =
        conn.cached("INSERT INTO event(type, objid, mtime, user, comment) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!event) return std::unexpected(std::move(event.error()));
    event->bind_text(1, "ci").bind(2, manifest_rid).bind(3, mtime).bind_text(4, author).bind_text(5, message);
    if (auto r = event->run(); !r) return std::unexpected(std::move(r.error()));
  }

  std::optional<std::int64_t> parent_rid;
  if (parent) {
    auto rid = tx.get_rid_by_hash(*parent);
    if (!rid) return std::unexpected(std::move(rid.error()));
    parent_rid = *rid;
    if (auto r = tx.insert_plink(*parent_rid, manifest_rid, mtime); !r)
      return std::unexpected(std::move(r.error()));
  } else if (auto r = tx.insert_leaf(manifest_rid); !r) {
    return std::unexpected(std::move(r.error()));
  }

  const std::string_view branch_name = branch.value_or("trunk");
  auto tag_branch = tx.get_or_create_tag("branch");
  if (!tag_branch) return std::unexpected(std::move(tag_branch.error()));
  if (auto r = tx.insert_tagxref(*tag_branch, 2, manifest_rid, branch_name, mtime); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto tag_sym = tx.get_or_create_tag("sym-" + std::string(branch_name));
  if (!tag_sym) return std::unexpected(std::move(tag_sym.error()));
  if (auto r = tx.insert_tagxref(*tag_sym, 2, manifest_rid, std::nullopt, mtime); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (parent && branch) {
    auto parent_branch = tx.get_checkin_branch(*parent_rid);
    if (!parent_branch) return std::unexpected(std::move(parent_branch.error()));
    if (*parent_branch != branch_name) {
      auto tag_old = tx.get_or_create_tag("sym-" + *parent_branch);
      if (!tag_old) return std::unexpected(std::move(tag_old.error()));
      if (auto r = tx.insert_tagxref(*tag_old, 0, manifest_rid, std::nullopt, mtime); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }

  std::vector<std::string_view> names;
  names.reserve(ci.manifest.files.size());
  for (const auto& f : ci.manifest.files) names.push_back(f.name);
  auto fnids = tx.get_or_create_filenames(names);
  if (!fnids) return std::unexpected(std::move(fnids.error()));
  std::vector<std::pair<std::int64_t, std::int64_t>> links;
  links.reserve(ci.manifest.files.size());
  for (std::size_t k = 0; k < ci.manifest.files.size(); ++k) {
    const auto fnid = fnids->find(ci.manifest.files[k].name);
    if (fnid == fnids->end()) return std::unexpected(no_rows_error());
    links.emplace_back(file_rids[k], fnid->second);
  }
  if (auto r = tx.insert_mlinks(manifest_rid, links); !r) return std::unexpected(std::move(r.error()));
  return ci.hash;
}

}  // namespace

Result<std::string> Repository::commit_internal(std::span<const FileRef> files, std::string_view message,
                                                std::string_view author,
                                                std::optional<std::string_view> parent,
                                                std::optional<std::string_view> branch) const {
  detail::ContentPreparer prepared;
  for (const auto& f : files) {
    if (f.stored_hash.empty()) {
      prepared.add(f.content);
    } else {
      prepared.add_stored(f.stored_hash);
    }
  }
  return commit_internal(files, message, author, parent, branch, prepared);
}

Result<std::string> Repository::commit_internal(std::span<const FileRef> files, std::string_view message,
                                                std::string_view author,
                                                std::optional<std::string_view> parent,
                                                std::optional<std::string_view> branch,
                                                detail::ContentPreparer& prepared) const {
  // These are written into single manifest lines unescaped; a line feed would
  // split a card and leave a check-in no reader can parse.
  if (has_line_feed(author))
    return std::unexpected(VornCaldrexError::invalid_artifact("commit author must not contain a line feed"));
  if (parent && has_line_feed(*parent)) {
    return std::unexpected(VornCaldrexError::invalid_artifact("commit parent must not contain a line feed"));
  }
  if (branch && has_line_feed(*branch)) {
    return std::unexpected(VornCaldrexError::invalid_artifact("commit branch must not contain a line feed"));
  }

  auto ci = prepare_checkin(db_, files, message, author, parent, branch, prepared);
  if (!ci) return std::unexpected(std::move(ci.error()));
  auto tx = Transaction::begin(db_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto hash = write_checkin(*tx, files, parent, branch, author, message, prepared, *ci);
  if (!hash) {
    // The write's error is the one to report; a failed ROLLBACK is handled
    // by the transaction (its connection is closed, which rolls back).
    (void)tx->rollback();
    return hash;
  }
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return hash;
}

}  // namespace vorn::core::repo
