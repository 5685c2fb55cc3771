// CachedSource: a Source that keeps the answers which can never change and
// asks another Source for everything else. What a full check-in hash names
// (its file list, a file's bytes in it, the diff between two of them) is
// fixed for good, so such answers are kept, least recently used first out,
// within a budget of bytes; answers that follow the repository (the latest
// check-in, branches, a check-in's children) always go to the inner Source.
//
// Not thread-safe: use it from the coroutines of one executor, as the web
// server does. Two requests missing the same entry at once both ask the
// inner Source; the later answer replaces the earlier one.
#pragma once

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <variant>

#include "web/source.hpp"

namespace vorn::ui {

class CachedSource final : public Source {
 public:
  CachedSource(Source& inner, std::size_t budget_bytes) : inner_(inner), budget_(budget_bytes) {}

  asio::awaitable<SourceResult<std::vector<RepoEntry>>> repositories() override;
  asio::awaitable<SourceResult<LogPage>> log(std::string repo, LogQuery query) override;
  asio::awaitable<SourceResult<CheckinPage>> checkin(std::string repo, std::string checkin) override;
  asio::awaitable<SourceResult<FileList>> files(std::string repo, std::string checkin) override;
  asio::awaitable<SourceResult<FileContent>> cat(std::string repo, std::string file,
                                                 std::string checkin) override;
  asio::awaitable<SourceResult<HistoryPage>> history(std::string repo, std::string file,
                                                     LogQuery query) override;
  asio::awaitable<SourceResult<Diff>> diff(std::string repo, std::string from, std::string to) override;
  asio::awaitable<SourceResult<std::vector<Branch>>> branches(std::string repo) override;
  asio::awaitable<SourceResult<std::vector<Tag>>> tags(std::string repo) override;

  // Bytes the kept answers take, as estimated when they were kept.
  std::size_t held() const { return held_; }

 private:
  using Value = std::variant<FileList, FileContent, Diff>;
  struct Entry {
    std::string key;
    Value value;
    std::size_t cost = 0;
  };

  const Value* find(const std::string& key);
  void keep(std::string key, Value value);

  Source& inner_;
  std::size_t budget_;
  std::size_t held_ = 0;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace vorn::ui
