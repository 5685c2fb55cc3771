#include "vorn/core/repo/builders/commit.hpp"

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
  for (const auto& f : files_) files.push_back({f.name, f.content});
  const std::optional<std::string_view> parent =
      parent_ ? std::optional<std::string_view>(*parent_) : std::nullopt;
  const std::optional<std::string_view> branch =
      branch_ ? std::optional<std::string_view>(*branch_) : std::nullopt;
  return repository_->commit_internal(files, *message_, *author_, parent, branch, *prepared_);
}

namespace {

bool has_line_feed(std::string_view s) { return s.find('\n') != std::string_view::npos; }

// Steps 2-12 of a commit, inside the transaction the caller opened.
Result<std::string> write_checkin(const Database& db, std::span<const FileRef> files,
                                  std::string_view message, std::string_view author,
                                  std::optional<std::string_view> parent,
                                  std::optional<std::string_view> branch, detail::ContentPreparer& prepared) {
  const ManifestTime time = manifest_time(std::chrono::system_clock::now());

  std::vector<std::size_t> order(files.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return files[a].name < files[b].name; });

  artifact::CheckinManifest manifest;
  manifest.files.reserve(files.size());
  std::unordered_map<std::string, std::int64_t> blob_rids;
  {
    // The contents went to worker threads as they were added; this thread
    // takes the results in sorted order and writes the rows exactly as a
    // sequential run would.
    Md5 content_md5;
    auto conn = db.checkout();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto insert = conn->cached("INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    for (std::size_t i = 0; i < order.size(); ++i) {
      const FileRef& file = files[order[i]];
      detail::PreparedContent& item = prepared.get(order[i]);
      if (item.error) return std::unexpected(std::move(*item.error));
      content_md5.update(file.content);
      insert->bind_text(1, item.hash)
          .bind(2, static_cast<std::int64_t>(file.content.size()))
          .bind_blob(3, item.stored);
      if (auto r = insert->run(); !r) return std::unexpected(std::move(r.error()));
      std::string().swap(item.stored);  // the row holds it now
      manifest.files.push_back({std::string(file.name), std::move(item.hash)});
    }
    manifest.content_md5 = content_md5.finish_hex();

    auto select = conn->cached("SELECT rid FROM blob WHERE uuid = ?1");
    if (!select) return std::unexpected(std::move(select.error()));
    blob_rids.reserve(manifest.files.size());
    for (const auto& f : manifest.files) {
      auto row = select->bind_text(1, f.hash).step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (*row) blob_rids.emplace(f.hash, select->column_int64(0));
      select->reset();
    }
  }

  manifest.comment = message;
  manifest.timestamp = time.timestamp;
  if (parent) manifest.parent = std::string(*parent);
  const std::string_view branch_name = branch.value_or("trunk");
  if (branch || !parent) manifest.branch = std::string(branch_name);
  manifest.user = author;
  const std::string text = artifact::build_checkin_manifest(manifest);
  const std::string manifest_hash = sha3_256_hex(text);
  auto stored = artifact::compress(text);
  if (!stored) return std::unexpected(std::move(stored.error()));

  std::int64_t manifest_rid = 0;
  {
    auto conn = db.checkout();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto insert = conn->cached("INSERT OR IGNORE INTO blob(uuid, size, content) VALUES (?1, ?2, ?3)");
    if (!insert) return std::unexpected(std::move(insert.error()));
    insert->bind_text(1, manifest_hash).bind(2, static_cast<std::int64_t>(text.size())).bind_blob(3, *stored);
    if (auto r = insert->run(); !r) return std::unexpected(std::move(r.error()));
    auto select = conn->prepare("SELECT rid FROM blob WHERE uuid = ?1");
    if (!select) return std::unexpected(std::move(select.error()));
    auto row = select->bind_text(1, manifest_hash).step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return std::unexpected(no_rows_error());
    manifest_rid = select->column_int64(0);
  }
  {
    auto conn = db.checkout();
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto event =
        conn->prepare("INSERT INTO event(type, objid, mtime, user, comment) VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!event) return std::unexpected(std::move(event.error()));
    event->bind_text(1, "ci")
        .bind(2, manifest_rid)
        .bind(3, time.julian_day)
        .bind_text(4, author)
        .bind_text(5, message);
    if (auto r = event->run(); !r) return std::unexpected(std::move(r.error()));
  }

  if (parent) {
    auto parent_rid = db.get_rid_by_hash(*parent);
    if (!parent_rid) return std::unexpected(std::move(parent_rid.error()));
    if (auto r = db.insert_plink(*parent_rid, manifest_rid, time.julian_day); !r)
      return std::unexpected(std::move(r.error()));
  } else if (auto r = db.insert_leaf(manifest_rid); !r) {
    return std::unexpected(std::move(r.error()));
  }

  auto tag_branch = db.get_or_create_tag("branch");
  if (!tag_branch) return std::unexpected(std::move(tag_branch.error()));
  if (auto r = db.insert_tagxref(*tag_branch, 2, manifest_rid, branch_name, time.julian_day); !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto tag_sym = db.get_or_create_tag("sym-" + std::string(branch_name));
  if (!tag_sym) return std::unexpected(std::move(tag_sym.error()));
  if (auto r = db.insert_tagxref(*tag_sym, 2, manifest_rid, std::nullopt, time.julian_day); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (parent && branch) {
    auto parent_rid = db.get_rid_by_hash(*parent);
    if (!parent_rid) return std::unexpected(std::move(parent_rid.error()));
    auto parent_branch = db.get_checkin_branch(*parent_rid);
    if (!parent_branch) return std::unexpected(std::move(parent_branch.error()));
    if (*parent_branch != branch_name) {
      auto tag_old = db.get_or_create_tag("sym-" + *parent_branch);
      if (!tag_old) return std::unexpected(std::move(tag_old.error()));
      if (auto r = db.insert_tagxref(*tag_old, 0, manifest_rid, std::nullopt, time.julian_day); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
  }

  std::vector<std::string_view> names;
  names.reserve(manifest.files.size());
  for (const auto& f : manifest.files) names.push_back(f.name);
  auto fnids = db.get_or_create_filenames(names);
  if (!fnids) return std::unexpected(std::move(fnids.error()));
  std::vector<std::pair<std::int64_t, std::int64_t>> links;
  links.reserve(manifest.files.size());
  for (const auto& f : manifest.files) {
    const auto fid = blob_rids.find(f.hash);
    const auto fnid = fnids->find(f.name);
    links.emplace_back(fid == blob_rids.end() ? 0 : fid->second, fnid == fnids->end() ? 0 : fnid->second);
  }
  if (auto r = db.insert_mlinks(manifest_rid, links); !r) return std::unexpected(std::move(r.error()));
  return manifest_hash;
}

}  // namespace

Result<std::string> Repository::commit_internal(std::span<const FileRef> files, std::string_view message,
                                                std::string_view author,
                                                std::optional<std::string_view> parent,
                                                std::optional<std::string_view> branch) const {
  detail::ContentPreparer prepared;
  for (const auto& f : files) prepared.add(f.content);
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

  if (auto r = db_.begin_transaction(); !r) return std::unexpected(std::move(r.error()));
  auto hash = write_checkin(db_, files, message, author, parent, branch, prepared);
  if (!hash) {
    if (auto r = db_.rollback_transaction(); !r) return std::unexpected(std::move(r.error()));
    return hash;
  }
  if (auto r = db_.commit_transaction(); !r) return std::unexpected(std::move(r.error()));
  return hash;
}

}  // namespace vorn::core::repo
