// vorn_caldrex_ui_fixture: repositories for the web interface's browser tests
// and benchmark, written through the store's committer.
//   demo ROOT                 ROOT/demo: a few check-ins holding the awkward
//                             cases (markup in names, comments and the
//                             README, a binary and a large file, a branch,
//                             a tag)
//   history ROOT N M          ROOT/history: N check-ins, each changing a
//                             few files; the last 300 over M files, the
//                             ones before over a tenth of them (every
//                             check-in lists all its files, so a full tree
//                             throughout would take an hour to write here)
// Prints the check-in hashes, oldest first, one a line.
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "vorn/core/repo.hpp"
#include "vorn/core/repo/builders/commit.hpp"
#include "vorn/core/repo/history.hpp"
#include "vorn/core/repo/metadata.hpp"

namespace {

namespace fs = std::filesystem;
using vorn::core::repo::CommitBuilder;
using vorn::core::repo::Repository;

// Every failure here ends in this call: the message goes to standard error and the process exits
// with status 1, so no later step runs after a failed one.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "vorn_caldrex_ui_fixture: %s\n", what.c_str());
  std::exit(1);
}

// Each run starts from an empty directory: whatever is at dir is deleted, and the store is made in
// dir/db.caldrex. repo.toml is named after the directory's last component ("demo" or "history")
// and carries the given description.
Repository create(const fs::path& dir, const std::string& description) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto repo = Repository::init(dir / "db.caldrex");
  if (!repo) fail(repo.error().message());
  auto meta = vorn::core::repo::RepoMetadata::create(dir.filename().string());
  meta.description = description;
  if (auto w = vorn::core::repo::write_metadata(dir / "repo.toml", meta); !w) fail(w.error().message());
  return std::move(*repo);
}

using Files = std::vector<std::pair<std::string, std::string>>;

// Writes one check-in whose tree is exactly `files`, so callers pass the whole tree. Each builder
// call is made on an rvalue and its result is reassigned to b. An empty parent makes a root
// check-in, and an empty branch skips the branch call. Printing each hash before returning it
// gives the oldest-first output.
std::string commit(const Repository& repo, const Files& files, const std::string& message,
                   const std::string& user, const std::string& parent, const std::string& branch = {}) {
  auto b = CommitBuilder(repo).message(message).author(user);
  if (!parent.empty()) b = std::move(b).parent(parent);
  if (!branch.empty()) b = std::move(b).branch(branch);
  for (const auto& [name, content] : files) b = std::move(b).file_view(name, content);
  auto hash = std::move(b).commit();
  if (!hash) fail(hash.error().message());
  std::printf("%s\n", hash->c_str());
  return *hash;
}

// Replaces the content of an existing name in place, keeping its position, and appends a new name
// at the end.
void set(Files& files, const std::string& name, std::string content) {
  for (auto& f : files)
    if (f.first == name) {
      f.second = std::move(content);
      return;
    }
  files.emplace_back(name, std::move(content));
}

void remove(Files& files, const std::string& name) {
  std::erase_if(files, [&](const auto& f) { return f.first == name; });
}

std::string numbered(const std::string& prefix, int lines) {
  std::string out;
  for (int i = 1; i <= lines; ++i) out += prefix + " line " + std::to_string(i) + "\n";
  return out;
}

void demo(const fs::path& root) {
  auto repo = create(root / "demo", "A <demo> repository & its \"awkward\" cases");
  Files files;
  set(files, "README.md",
      "# Demo repository\n\nThe quick start of a **demo**.\n\n<script>window.readmeScriptRan = "
      "true;</script>\n\n"
      "[a harmless looking link](javascript:window.linkScriptRan=true)\n\n"
      "| name | kind |\n| --- | --- |\n| a | table |\n\n- [x] done\n- [ ] to do\n\n~~struck~~ and "
      "https://example.invalid/autolinked\n");
  set(files, "src/main.c",
      "#include <stdio.h>\n\nint main(void) {\n" + numbered("  /* body */", 40) + "  return 0;\n}\n");
  set(files, "docs/guide.md", "# Guide\n\n" + numbered("guide", 12));
  set(files, "names/a <b> & \"c\".txt", "a file whose name holds markup\n");
  set(files, "names/with space.txt", "spaces in the name\n");
  set(files, "logo.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0", 29));
  const auto c1 = commit(repo, files, "Initial import", "alice", "");

  std::string large;
  // Grows the text until it reaches 2u << 20 = 2097152 bytes; the last line may carry it a little
  // past.
  for (int i = 0; large.size() < (2u << 20); ++i)
    large += "large file line " + std::to_string(i) + " of many\n";
  set(files, "big/large.txt", large);
  const auto c2 = commit(repo, files, "Add a large file", "bob", c1);

  std::string main_c =
      "#include <stdio.h>\n\nint main(void) {\n" + numbered("  /* body */", 40) + "  return 0;\n}\n";
  main_c.replace(main_c.find("body */ line 7"), 14, "changed */ line 7");
  main_c += "/* appended */\n";
  set(files, "src/main.c", main_c);
  const auto c3 = commit(repo, files, "Fix <b>main</b> & friends\n\nA longer explanation.", "alice", c2);
  // Tags c3, which then gets two children: the feature-branch check-in and the trunk check-in
  // below.
  if (auto t = vorn::core::repo::add_tag(repo, "v1.0", c3); !t) fail(t.error().message());

  // This is a copy, so the branch's guide change stays out of the trunk's next check-in.
  Files feature = files;
  set(feature, "docs/guide.md", "# Guide\n\nOn the feature branch.\n" + numbered("guide", 12));
  commit(repo, feature, "Work on a feature", "carol", c3, "feature");

  remove(files, "docs/guide.md");
  set(files, "README.md", files[0].second + "\nUpdated.\n");
  commit(repo, files, "Remove the guide; update the README", "bob", c3);
}

// Writes a line of check-ins, each a child of the one before. With checkins = 1000 and file_count
// = 5000, grow_at is 700: check-ins 0 to 699 list 500 files and later ones list all 5000. With 300
// or fewer check-ins, every one lists all file_count files.
void history(const fs::path& root, int checkins, int file_count) {
  auto repo = create(root / "history", "A long history for the benchmark");
  std::mt19937 rng(7);
  std::vector<std::string> contents(file_count);
  Files files;
  auto add_files = [&](int from, int to) {
    for (int f = from; f < to; ++f) {
      char name[64];
      // File f goes in dir(f mod 40)/sub(f mod 7) and holds 20 + f mod 60 lines. For example, file
      // 45 is dir05/sub3/file0045.txt with 65 lines.
      std::snprintf(name, sizeof name, "dir%02d/sub%d/file%04d.txt", f % 40, f % 7, f);
      files.emplace_back(name, numbered("file " + std::to_string(f), 20 + f % 60));
    }
  };
  const int grow_at = std::max(0, checkins - 300);
  add_files(0, grow_at > 0 ? file_count / 10 : file_count);
  std::string parent;
  for (int c = 0; c < checkins; ++c) {
    if (c == grow_at && grow_at > 0) add_files(file_count / 10, file_count);
    if (c > 0) {
      // Check-in 0 keeps the initial contents. Each later one appends a line to 1 to 3 randomly
      // picked files, and the same file may be picked twice.
      const int n = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < n; ++k) {
        auto& content = files[rng() % files.size()].second;
        content += "change " + std::to_string(c) + "\n";
      }
    }
    auto b = CommitBuilder(repo).message("change " + std::to_string(c)).author("bench");
    if (!parent.empty()) b = std::move(b).parent(parent);
    for (const auto& [name, content] : files) b = std::move(b).file_view(name, content);
    auto hash = std::move(b).commit();
    if (!hash) fail(hash.error().message());
    parent = *hash;
    std::printf("%s\n", hash->c_str());
  }
}

}  // namespace

// demo takes exactly two arguments and history four; anything else prints the usage and exits with
// status 2.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "demo") {
    demo(args[1]);
  } else if (args.size() == 4 && args[0] == "history") {
    history(args[1], std::stoi(args[2]), std::stoi(args[3]));
  } else {
    std::fprintf(stderr, "usage: vorn_caldrex_ui_fixture demo ROOT | history ROOT CHECKINS FILES\n");
    return 2;
  }
  return 0;
}
