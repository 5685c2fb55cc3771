// vorn_caldrex_server --path DIR: a stand-in of the repository server. It
// serves the repositories under DIR (each a folder with a db.caldrex)
// read-only over JSON-RPC on its socket:
//   repo.list                              every repository and its latest check-in
//   repo.log   {repo}                      a repository's check-ins, newest first
//   repo.files {repo, checkin?}            the files of a check-in (default: the latest)
//   repo.cat   {repo, file, checkin?}      a file's content
#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <ctime>

#include "common.hpp"
#include "vorn/core/hash.hpp"
#include "vorn/core/repo.hpp"

namespace {

using namespace vorn;
using core::repo::Repository;
using openrpc::Json;
using openrpc_server::RpcFault;
namespace fs = std::filesystem;

constexpr std::int64_t kNotFound = -32004;

std::string iso_time(double julian_day) {
  const auto secs = static_cast<std::time_t>(std::llround((julian_day - 2440587.5) * 86400.0));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

class RepoService {
 public:
  explicit RepoService(fs::path root) : root_(std::move(root)) {}

  std::expected<Json, RpcFault> handle(const std::string& method, const Json& params) {
    components::log(components::Level::Debug, "vorn_caldrex_server", "call " + method + " " + params.dump());
    if (method == "health") return Json{{"ok", true}};
    if (method == "repo.list") return list();
    if (!params.is_object()) return std::unexpected(RpcFault::invalid_params("params must be an object"));
    if (method == "repo.log") return log(params);
    if (method == "repo.files") return files(params);
    if (method == "repo.cat") return cat(params);
    return std::unexpected(RpcFault::method_not_found(method));
  }

 private:
  static Json summary(const core::repo::CheckinSummary& c) {
    return Json{{"hash", c.hash}, {"time", iso_time(c.mtime)}, {"user", c.user}, {"comment", c.comment}};
  }

  // The repository named in params["repo"]: a plain folder name under the root.
  std::expected<Repository, RpcFault> open(const Json& params) const {
    if (!params.contains("repo") || !params["repo"].is_string()) {
      return std::unexpected(RpcFault::invalid_params("`repo` (a repository name) is required"));
    }
    const std::string name = params["repo"];
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      return std::unexpected(RpcFault{kNotFound, "unknown repository '" + name + "'"});
    }
    const fs::path db = root_ / name / "db.caldrex";
    std::error_code ec;
    if (!fs::is_regular_file(db, ec))
      return std::unexpected(RpcFault{kNotFound, "unknown repository '" + name + "'"});
    auto repo = Repository::open_readonly(db);
    if (!repo)
      return std::unexpected(
          RpcFault{-32603, "cannot read repository '" + name + "': " + repo.error().message()});
    return std::move(*repo);
  }

  // The check-in named in params["checkin"] (a hash or unique prefix), or the latest.
  std::expected<std::pair<std::string, core::artifact::CheckinManifest>, RpcFault> checkin(
      const Repository& repo, const Json& params) const {
    std::string hash;
    if (params.contains("checkin") && params["checkin"].is_string()) {
      hash = params["checkin"];
    } else {
      auto all = repo.list_checkins();
      if (!all || all->empty()) return std::unexpected(RpcFault{kNotFound, "the repository has no check-in"});
      hash = all->front().hash;
    }
    auto manifest = repo.read_checkin(hash);
    if (!manifest)
      return std::unexpected(
          RpcFault{kNotFound, "unknown check-in '" + hash + "': " + manifest.error().message()});
    // The full name, also when a prefix was given.
    auto text = repo.read_artifact(hash);
    return std::pair{text ? core::sha3_256_hex(*text) : hash, std::move(*manifest)};
  }

  std::expected<Json, RpcFault> list() const {
    Json out = Json::array();
    std::error_code ec;
    std::vector<fs::path> dirs;
    for (const auto& e : fs::directory_iterator(root_, ec)) {
      if (e.is_directory() && fs::is_regular_file(e.path() / "db.caldrex")) dirs.push_back(e.path());
    }
    std::sort(dirs.begin(), dirs.end());
    for (const auto& d : dirs) {
      Json entry = {{"name", d.filename().string()}, {"latest", nullptr}};
      if (auto repo = Repository::open_readonly(d / "db.caldrex")) {
        if (auto all = repo->list_checkins(); all && !all->empty()) entry["latest"] = summary(all->front());
      }
      out.push_back(std::move(entry));
    }
    return out;
  }

  std::expected<Json, RpcFault> log(const Json& params) const {
    auto repo = open(params);
    if (!repo) return std::unexpected(repo.error());
    auto all = repo->list_checkins();
    if (!all) return std::unexpected(RpcFault{-32603, all.error().message()});
    Json out = Json::array();
    for (const auto& c : *all) out.push_back(summary(c));
    return out;
  }

  std::expected<Json, RpcFault> files(const Json& params) const {
    auto repo = open(params);
    if (!repo) return std::unexpected(repo.error());
    auto ci = checkin(*repo, params);
    if (!ci) return std::unexpected(ci.error());
    Json list = Json::array();
    for (const auto& f : ci->second.files) list.push_back(Json{{"name", f.name}, {"hash", f.hash}});
    return Json{{"checkin", ci->first}, {"files", std::move(list)}};
  }

  std::expected<Json, RpcFault> cat(const Json& params) const {
    if (!params.contains("file") || !params["file"].is_string()) {
      return std::unexpected(RpcFault::invalid_params("`file` (a file name) is required"));
    }
    auto repo = open(params);
    if (!repo) return std::unexpected(repo.error());
    auto ci = checkin(*repo, params);
    if (!ci) return std::unexpected(ci.error());
    const std::string name = params["file"];
    for (const auto& f : ci->second.files) {
      if (f.name != name) continue;
      auto content = repo->read_artifact(f.hash);
      if (!content) return std::unexpected(RpcFault{-32603, content.error().message()});
      if (openrpc::utf8_error(*content))
        return std::unexpected(RpcFault{-32603, "'" + name + "' is not text"});
      return Json{{"checkin", ci->first}, {"name", name}, {"hash", f.hash}, {"content", std::move(*content)}};
    }
    return std::unexpected(RpcFault{kNotFound, "no file '" + name + "' in check-in " + ci->first});
  }

  fs::path root_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("vorn_caldrex_server: serves the repositories under a folder read-only",
               "vorn_caldrex_server");
  std::string path;
  app.add_option("--path", path, "the folder holding the repositories")->required();
  CLI11_PARSE(app, argc, argv);
  RepoService service(path);
  components::log(components::Level::Info, "vorn_caldrex_server", "serving repositories under " + path);
  return components::serve_until_stopped(
      "vorn_caldrex_server", components::socket_path("rpc.sock"),
      [&](const std::string& method, const Json& params) { return service.handle(method, params); });
}
