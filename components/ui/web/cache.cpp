/*
 * Keeps copies of answers named by full hashes, so the same file list, file or diff goes to the
 * inner Source only once while it stays in budget. find() and keep() run a least-recently-used
 * store over order_, index_ and held_, with sizes estimated by cost_of. files, cat and diff look
 * up a key_of key, return a copy on a hit and keep only successful answers on a miss. Every other
 * call, and any call naming a prefix, goes straight through.
 */
#include "web/cache.hpp"

#include "web/render.hpp"

namespace vorn::ui {
namespace {

// Rough heap and object cost: close enough to keep the budget honest.
std::size_t cost_of(const std::string& s) {
  // Strings of up to 15 characters count as the object alone. Longer ones add capacity plus one
  // for the terminator, so a 20-character string with capacity 20 costs sizeof(std::string) + 21.
  return sizeof(std::string) + (s.size() > 15 ? s.capacity() + 1 : 0);
}

std::size_t cost_of(const FileList& l) {
  std::size_t n = sizeof(FileList) + cost_of(l.checkin) + l.files.capacity() * sizeof(FileEntry);
  // The vector's capacity already counts each entry's string objects, so only their heap part is
  // added here.
  for (const auto& f : l.files) n += cost_of(f.name) + cost_of(f.hash) - 2 * sizeof(std::string);
  return n;
}

std::size_t cost_of(const FileContent& f) {
  return sizeof(FileContent) + cost_of(f.checkin) + cost_of(f.name) + cost_of(f.hash) + cost_of(f.bytes);
}

std::size_t cost_of(const Diff& d) {
  std::size_t n = sizeof(Diff) + cost_of(d.from) + cost_of(d.to) + d.files.capacity() * sizeof(FileDiff);
  for (const auto& f : d.files) {
    n += cost_of(f.name) + cost_of(f.status) + cost_of(f.old_hash) + cost_of(f.new_hash) +
         f.hunks.capacity() * sizeof(Hunk);
    for (const auto& h : f.hunks) {
      n += h.lines.capacity() * sizeof(std::string);
      for (const auto& line : h.lines) n += cost_of(line) - sizeof(std::string);
    }
  }
  return n;
}

// Parts are joined with NUL bytes, so ("a","bc") and ("ab","c") give different keys unless a part
// holds a NUL itself.
std::string key_of(std::string_view kind, std::initializer_list<std::string_view> parts) {
  std::string key(kind);
  for (auto p : parts) {
    key += '\0';
    key += p;
  }
  return key;
}

}  // namespace

const CachedSource::Value* CachedSource::find(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return nullptr;
  // A hit moves its node to the front. splice keeps the node, and the iterator in index_, valid.
  // The pointer returned stays good until keep() drops that entry.
  order_.splice(order_.begin(), order_, it->second);
  return &it->second->value;
}

void CachedSource::keep(std::string key, Value value) {
  const std::size_t cost =
      key.size() + 2 * sizeof(void*) * 4 + std::visit([](const auto& v) { return cost_of(v); }, value);
  // One answer may take at most a quarter of the budget, so a single large
  // file cannot push out everything else.
  if (cost > budget_ / 4) return;
  // A key already held is dropped first, so replacing it never counts it twice.
  if (auto it = index_.find(key); it != index_.end()) {
    held_ -= it->second->cost;
    order_.erase(it->second);
    index_.erase(it);
  }
  // Evicts from the back, the least recently used, until the new entry fits. With a budget of 1
  // MiB, any answer over 256 KiB was refused above, and a zero budget keeps nothing.
  while (!order_.empty() && held_ + cost > budget_) {
    held_ -= order_.back().cost;
    index_.erase(order_.back().key);
    order_.pop_back();
  }
  order_.push_front(Entry{key, std::move(value), cost});
  index_.emplace(std::move(key), order_.begin());
  held_ += cost;
}

asio::awaitable<SourceResult<std::vector<RepoEntry>>> CachedSource::repositories() {
  co_return co_await inner_.repositories();
}

asio::awaitable<SourceResult<LogPage>> CachedSource::log(std::string repo, LogQuery query) {
  co_return co_await inner_.log(std::move(repo), std::move(query));
}

asio::awaitable<SourceResult<CheckinPage>> CachedSource::checkin(std::string repo, std::string checkin) {
  // Its children and tags still change.
  co_return co_await inner_.checkin(std::move(repo), std::move(checkin));
}

asio::awaitable<SourceResult<FileList>> CachedSource::files(std::string repo, std::string checkin) {
  if (!is_full_hash(checkin)) co_return co_await inner_.files(std::move(repo), std::move(checkin));
  // The key is built before repo and checkin are moved into the inner call.
  std::string key = key_of("files", {repo, checkin});
  if (const Value* v = find(key)) co_return std::get<FileList>(*v);
  auto answer = co_await inner_.files(std::move(repo), std::move(checkin));
  if (answer) keep(std::move(key), *answer);
  co_return answer;
}

asio::awaitable<SourceResult<FileContent>> CachedSource::cat(std::string repo, std::string file,
                                                             std::string checkin) {
  if (!is_full_hash(checkin))
    co_return co_await inner_.cat(std::move(repo), std::move(file), std::move(checkin));
  std::string key = key_of("cat", {repo, checkin, file});
  if (const Value* v = find(key)) co_return std::get<FileContent>(*v);
  auto answer = co_await inner_.cat(std::move(repo), std::move(file), std::move(checkin));
  if (answer) keep(std::move(key), *answer);
  co_return answer;
}

asio::awaitable<SourceResult<HistoryPage>> CachedSource::history(std::string repo, std::string file,
                                                                 LogQuery query) {
  co_return co_await inner_.history(std::move(repo), std::move(file), std::move(query));
}

asio::awaitable<SourceResult<Diff>> CachedSource::diff(std::string repo, std::string from, std::string to) {
  if (!is_full_hash(from) || !is_full_hash(to))
    co_return co_await inner_.diff(std::move(repo), std::move(from), std::move(to));
  // from and to keep their order in the key, so the diffs A to B and B to A are kept apart.
  std::string key = key_of("diff", {repo, from, to});
  if (const Value* v = find(key)) co_return std::get<Diff>(*v);
  auto answer = co_await inner_.diff(std::move(repo), std::move(from), std::move(to));
  if (answer) keep(std::move(key), *answer);
  co_return answer;
}

asio::awaitable<SourceResult<std::vector<Branch>>> CachedSource::branches(std::string repo) {
  co_return co_await inner_.branches(std::move(repo));
}

asio::awaitable<SourceResult<std::vector<Tag>>> CachedSource::tags(std::string repo) {
  co_return co_await inner_.tags(std::move(repo));
}

}  // namespace vorn::ui
