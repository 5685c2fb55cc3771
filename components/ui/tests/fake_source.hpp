// FakeSource: a Source holding one small repository "core" in memory, with
// the awkward cases the pages must survive (markup in comments and names, a
// README with script and a javascript: link, a binary file), and a switch
// that makes every call fail as if the server were down.
#pragma once

#include <cstdio>
#include <functional>
#include <map>

#include "web/source.hpp"

namespace vorn::ui::testing {

// Builds a full 64-character hash from one repeated character, so hash_of('b') is sixty-four 'b's
// and any shorter run of 'b's is a prefix that find() resolves to it.
inline std::string hash_of(char c) { return std::string(64, c); }

// A blob's hash: the same for the same bytes only, as the server's are.
inline std::string blob_hash(const std::string& bytes) {
  // The hash is printed as 16 zero-padded lowercase hex digits, and the 17th byte holds the
  // terminator; repeating the part four times gives the same 64-character length as hash_of, so
  // equal bytes always give equal hashes.
  char part[17];
  std::snprintf(part, sizeof part, "%016zx", std::hash<std::string>{}(bytes));
  return std::string(part) + part + part + part;
}

// Every override calls fail(), either directly or through check(), before doing anything else, so
// the counters and the down switch cover all calls.
class FakeSource final : public Source {
 public:
  // While true, every method returns an Unavailable error without looking at its arguments.
  bool down = false;
  // Counts every call, including ones that then fail because down is set or the repository is
  // unknown.
  int calls = 0;
  int cats = 0;  // of them, calls of cat()
  // Only branches() reports this; add() leaves it alone, so tests move it by hand to a newly added
  // tip.
  std::string trunk = hash_of('b');

  // Adds a newer check-in holding `files` (name to content).
  void add(Checkin c, std::map<std::string, std::string> files) {
    // Files are keyed by the check-in's full hash, and adding the same hash again replaces its
    // files. The check-in goes to the front, which keeps checkins_ newest first, so repositories()
    // and history() report it as the tip.
    files_[c.hash] = std::move(files);
    checkins_.insert(checkins_.begin(), std::move(c));
  }

  FakeSource() {
    Checkin root{hash_of('a'), "2026-01-01T10:00:00Z", "ann", "first", "trunk", {}, {}};
    // This second check-in carries the tag and names the root as its parent. The list below puts
    // it first to keep checkins_ in newest-first order.
    Checkin second{hash_of('b'), "2026-01-02T10:00:00Z", "bob", "<script>alert(1)</script> & more", "trunk",
                   {"v1.0"},     {hash_of('a')}};
    checkins_ = {second, root};
    files_[hash_of('a')] = {{"README.md", "# Hello\n"}};
    files_[hash_of('b')] = {
        {"README.md", "# Hello\n\n<script>window.pwned=1</script>\n\n[click](javascript:alert(1))\n"},
        {"src/a <b> & \"c\".txt", "one\ntwo\nthree\n"},
        {"logo.bin", std::string("\x89PNG\0\1\2", 7)},
        {"big.txt", std::string(4000, 'x') + "\n"}};
  }

  asio::awaitable<SourceResult<std::vector<RepoEntry>>> repositories() override {
    if (auto e = fail()) co_return std::unexpected(*e);
    std::vector<RepoEntry> out;
    out.push_back(RepoEntry{"core", "the <default> repository", checkins_.front(), ""});
    co_return out;
  }
  asio::awaitable<SourceResult<LogPage>> log(std::string repo, LogQuery) override {
    if (auto e = check(repo)) co_return std::unexpected(*e);
    LogPage page;
    page.checkins = checkins_;
    co_return page;
  }
  asio::awaitable<SourceResult<CheckinPage>> checkin(std::string repo, std::string id) override {
    if (auto e = check(repo)) co_return std::unexpected(*e);
    auto c = find(id);
    if (!c) co_return std::unexpected(not_found("unknown check-in '" + id + "'"));
    CheckinPage page;
    page.checkin = *c;
    // Children are fixed: only the root reports the second check-in, and check-ins added later are
    // never listed as anyone's child.
    if (c->hash == hash_of('a')) page.children.push_back(hash_of('b'));
    co_return page;
  }
  asio::awaitable<SourceResult<FileList>> files(std::string repo, std::string id) override {
    if (auto e = check(repo)) co_return std::unexpected(*e);
    // An empty id always means the second built-in check-in, even after add() has put a newer one
    // in front.
    auto c = find(id.empty() ? hash_of('b') : id);
    if (!c) co_return std::unexpected(not_found("unknown check-in '" + id + "'"));
    FileList list;
    list.checkin = c->hash;
    // Entries come out sorted by name because files_ holds a std::map, and each size is the
    // content's byte count.
    for (const auto& [name, content] : files_[c->hash])
      list.files.push_back(FileEntry{name, blob_hash(content), content.size()});
    co_return list;
  }
  asio::awaitable<SourceResult<FileContent>> cat(std::string repo, std::string file,
                                                 std::string id) override {
    // The counter goes up before check(), so calls that fail are counted too.
    ++cats;
    if (auto e = check(repo)) co_return std::unexpected(*e);
    auto c = find(id.empty() ? hash_of('b') : id);
    if (!c) co_return std::unexpected(not_found("unknown check-in '" + id + "'"));
    auto it = files_[c->hash].find(file);
    if (it == files_[c->hash].end()) co_return std::unexpected(not_found("no file '" + file + "'"));
    FileContent out;
    out.checkin = c->hash;
    out.name = file;
    out.hash = blob_hash(it->second);
    out.size = it->second.size();
    // Only the name decides whether a file is binary. For example, "logo.bin" is binary, while
    // "README.md" is not, whatever its bytes are.
    out.binary = file.ends_with(".bin");
    out.bytes = it->second;
    co_return out;
  }
  asio::awaitable<SourceResult<HistoryPage>> history(std::string repo, std::string, LogQuery) override {
    if (auto e = check(repo)) co_return std::unexpected(*e);
    HistoryPage page;
    page.entries.push_back(HistoryEntry{checkins_.front(), "added", hash_of('f')});
    co_return page;
  }
  asio::awaitable<SourceResult<Diff>> diff(std::string repo, std::string from, std::string to) override {
    if (auto e = check(repo)) co_return std::unexpected(*e);
    // Both ends are resolved as prefixes, but the diff itself is fixed whatever they name.
    if (!find(from) || !find(to)) co_return std::unexpected(not_found("unknown check-in"));
    Diff d;
    d.from = find(from)->hash;
    d.to = find(to)->hash;
    FileDiff f;
    f.name = "README.md";
    f.status = "changed";
    f.added = 1;
    f.hunks.push_back(Hunk{1, 1, 1, 2, {" # Hello", "+<b>new</b>"}});
    d.files.push_back(f);
    co_return d;
  }
  asio::awaitable<SourceResult<std::vector<Branch>>> branches(std::string repo) override {
    if (auto e = check(repo)) co_return std::unexpected(*e);
    std::vector<Branch> out;
    out.push_back(Branch{"trunk", trunk, "2026-01-02T10:00:00Z"});
    co_return out;
  }
  asio::awaitable<SourceResult<std::vector<Tag>>> tags(std::string repo) override {
    if (auto e = check(repo)) co_return std::unexpected(*e);
    std::vector<Tag> out;
    out.push_back(Tag{"v1.0", hash_of('b'), "2026-01-02T10:00:00Z"});
    co_return out;
  }

 private:
  static SourceError not_found(std::string m) { return SourceError{SourceErrorKind::NotFound, std::move(m)}; }
  std::optional<SourceError> fail() {
    ++calls;
    if (down) return SourceError{SourceErrorKind::Unavailable, "Connection error: refused"};
    return std::nullopt;
  }
  std::optional<SourceError> check(const std::string& repo) {
    if (auto e = fail()) return e;
    // An unknown repository is NotFound, and the call still counts in calls.
    if (repo != "core") return not_found("unknown repository '" + repo + "'");
    return std::nullopt;
  }
  // Matches by prefix, and an empty id never matches. When several check-ins share the prefix, the
  // last one in list order wins, which is the oldest.
  std::optional<Checkin> find(const std::string& id) const {
    std::optional<Checkin> hit;
    for (const auto& c : checkins_)
      if (!id.empty() && c.hash.starts_with(id)) hit = c;
    return hit;
  }

  std::vector<Checkin> checkins_;
  std::map<std::string, std::map<std::string, std::string>> files_;
};

}  // namespace vorn::ui::testing
