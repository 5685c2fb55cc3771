/*
 * Answers the repository service's JSON-RPC methods. handle looks up the method by name and calls
 * a member that leases the named repository from the registry, reads its params, asks the store
 * and writes the result as JSON text. Every store error passes through from_store, so one error
 * kind always yields the same fault code. Per-repository caches reached through the lease hold
 * parsed manifests, blob sizes and written file lists keyed by full hash, plus checked contents
 * and file histories. This is why names are resolved to full hashes before any cache lookup. The
 * larger answers (log, file lists, cat, history, diff) are appended as text rather than built as
 * Json values.
 */
#include "handlers.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "json_text.hpp"
#include "params.hpp"
#include "records.hpp"
#include "vorn/core/artifact/manifest.hpp"
#include "vorn/core/repo/history.hpp"
#include "vorn/core/repo/metadata.hpp"

namespace vorn::server {

namespace repo = core::repo;
using Lease = RepoRegistry::Lease;

namespace {

// Early return on a fault, in one shape for every handler.
#define VORN_TRY(var, expr) \
  auto var = (expr);        \
  if (!var) return std::unexpected(std::move(var.error()))

// A missing or non-string "repo" fails before the registry is consulted; otherwise the registry's
// lease or its fault is returned unchanged.
std::expected<Lease, RpcFault> lease_for(RepoRegistry& registry, const Json& params) {
  auto name = required_string(params, "repo");
  if (!name) return std::unexpected(std::move(name.error()));
  return registry.lease(*name);
}

std::string unknown_checkin(std::string_view name) { return "unknown check-in '" + std::string(name) + "'"; }

// The full hash of the check-in `name` (a hash or unique prefix).
std::expected<std::string, RpcFault> resolve(const Lease& lease, std::string_view name) {
  auto hash = repo::resolve_checkin(lease.repo(), name, false);
  // Through from_store, a prefix that matches nothing becomes not found with the unknown check-in
  // message, and an ambiguous one becomes invalid params.
  if (!hash) return std::unexpected(from_store(hash.error(), lease.name(), name, unknown_checkin(name)));
  return std::move(*hash);
}

// The check-in named by params[key], or the latest one when not given.
std::expected<std::string, RpcFault> checkin_or_latest(const Lease& lease, const Json& params,
                                                       std::string_view key) {
  // An absent key yields an empty inner optional, and the latest check-in is used in its place.
  VORN_TRY(name, optional_hash(params, key));
  if (*name) return resolve(lease, **name);
  auto latest = repo::latest_checkin(lease.repo());
  if (!latest) return std::unexpected(from_store(latest.error(), lease.name()));
  // latest_checkin succeeded but found nothing: the repository is empty, which the caller is told
  // as not found.
  if (!*latest) return std::unexpected(not_found("repository '" + lease.name() + "' has no check-in"));
  return std::move((*latest)->hash);
}

// The manifest of check-in `hash` (a full hash), read without re-reading
// every file for its content checksum: a request that wants one file must not
// pay for all of them. Kept by hash: a large check-in's manifest costs far
// more to inflate, check and parse than the file asked for.
std::expected<std::shared_ptr<const core::artifact::CheckinManifest>, RpcFault> manifest_of(
    const Lease& lease, const std::string& hash) {
  auto& cache = lease.caches().manifests;
  // A hit skips reading, inflating and parsing altogether; the shared pointer keeps the caller's
  // manifest alive whatever the cache does with its own entry.
  if (auto kept = cache.find(hash)) return kept;
  auto text = lease.repo().read_artifact(hash);
  // Both a failed read and a failed parse map with the check-in as the artifact, so a missing
  // check-in is not found and one that does not read back is reported against its hash.
  if (!text) return std::unexpected(from_store(text.error(), lease.name(), hash, unknown_checkin(hash)));
  auto manifest = core::artifact::parse_checkin_manifest(*text);
  if (!manifest)
    return std::unexpected(from_store(manifest.error(), lease.name(), hash, unknown_checkin(hash)));
  auto parsed = std::make_shared<const core::artifact::CheckinManifest>(std::move(*manifest));
  // Only parsed manifests are kept; a failure is retried in full on the next request.
  cache.keep(hash, parsed);
  return parsed;
}

// The stored sizes of a check-in's files by hash, in one query over the
// check-in's file links rather than one lookup per file.
std::unordered_map<std::string, std::uint64_t> linked_sizes(const Lease& lease, const std::string& checkin) {
  std::unordered_map<std::string, std::uint64_t> sizes;
  const auto& db = lease.repo().database();
  // Every early return yields an empty map, which file_sizes treats as nothing found and then
  // looks each file up one by one, so this query only saves time and never decides an answer.
  auto rid = db.get_rid_by_hash(checkin);
  if (!rid) return sizes;
  auto conn = db.checkout();
  if (!conn) return sizes;
  // Joins the check-in's file links (mlink.mid equal to its rid) to the blobs they name (blob.rid
  // equal to mlink.fid), yielding each linked file's hash and stored size.
  auto stmt =
      conn->cached("SELECT b.uuid, b.size FROM mlink m JOIN blob b ON b.rid = m.fid WHERE m.mid = ?1");
  if (!stmt) return sizes;
  stmt->bind(1, *rid);
  for (;;) {
    auto row = stmt->step();
    // Stops on a step error as well as at the last row; a partial map still serves the files it
    // holds, and the rest fall back to one lookup each.
    if (!row || !*row) break;
    sizes.emplace(stmt->column_text(0), static_cast<std::uint64_t>(stmt->column_int64(1)));
  }
  return sizes;
}

// The stored size of every file of a check-in, in manifest order: from the
// repository's size cache where it has them, the rest by one lookup each
// when few, else by one query over the check-in's file links.
std::expected<std::vector<std::uint64_t>, RpcFault> file_sizes(
    const Lease& lease, const std::string& checkin, const core::artifact::CheckinManifest& manifest) {
  auto& cache = lease.caches().blob_sizes;
  // sizes is index-aligned with manifest.files; missing collects the indices that the size cache
  // could not answer.
  std::vector<std::uint64_t> sizes(manifest.files.size());
  std::vector<std::size_t> missing;
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    if (auto size = cache.find(manifest.files[i].hash)) {
      sizes[i] = *size;
    } else {
      missing.push_back(i);
    }
  }
  if (missing.empty()) return sizes;
  std::unordered_map<std::string, std::uint64_t> linked;
  // Up to 32 uncached files get one lookup each; from 33 on, the single join runs first. A
  // check-in of 2,000 files with none cached therefore costs one query instead of 2,000 lookups.
  if (missing.size() > 32) linked = linked_sizes(lease, checkin);
  for (const std::size_t i : missing) {
    const auto& f = manifest.files[i];
    if (auto it = linked.find(f.hash); it != linked.end()) {
      sizes[i] = it->second;
    } else if (auto stored = lease.repo().artifact_size(f.hash); stored) {
      sizes[i] = *stored;
    } else if (stored.error().kind() == core::ErrorKind::ArtifactNotFound) {
      return std::unexpected(RpcFault{kCorrupt, "corrupt artifact " + checkin + ": its file '" + f.name +
                                                    "' (" + f.hash + ") is not stored"});
    } else {
      // The empty missing text is never shown, because ArtifactNotFound was handled just above.
      return std::unexpected(from_store(stored.error(), lease.name(), f.hash, ""));
    }
    // Every size is cached, whichever path found it, so later check-ins that share this blob skip
    // the lookup.
    cache.keep(f.hash, sizes[i]);
  }
  return sizes;
}

// Appends [{"name","hash","size"}] for the files of a check-in. Written
// directly: a check-in of thousands of files would otherwise spend most of
// its answer building and dumping a JSON value per file.
std::expected<void, RpcFault> write_file_list(std::string& out, const Lease& lease,
                                              const std::string& checkin,
                                              const core::artifact::CheckinManifest& manifest) {
  VORN_TRY(sizes, file_sizes(lease, checkin, manifest));
  // Reserves about 128 bytes per entry, so a list of typical names and hashes fits without
  // repeated growth.
  out.reserve(out.size() + manifest.files.size() * 128);
  out.push_back('[');
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const auto& f = manifest.files[i];
    if (i > 0) out.push_back(',');
    out.append(R"({"name":)");
    append_json_text(out, f.name);
    out.append(R"(,"hash":)");
    append_json_text(out, f.hash);
    out.append(R"(,"size":)").append(std::to_string((*sizes)[i])).push_back('}');
  }
  out.push_back(']');
  return {};
}

// The file list of a check-in as JSON text, kept by check-in: a check-in's
// files and their sizes never change. `manifest` is called only when the
// list is not kept.
template <typename ReadManifest>
std::expected<std::shared_ptr<const std::string>, RpcFault> file_list(const Lease& lease,
                                                                      const std::string& checkin,
                                                                      ReadManifest&& read_manifest) {
  auto& cache = lease.caches().file_lists;
  // On a hit, read_manifest is never called, so the request pays for neither a manifest read nor
  // any size lookup.
  if (auto kept = cache.find(checkin)) return kept;
  VORN_TRY(manifest, read_manifest());
  std::string written;
  // A fault while sizing the files returns before anything is cached, so the next request tries
  // again.
  VORN_TRY(done, write_file_list(written, lease, checkin, **manifest));
  auto list = std::make_shared<const std::string>(std::move(written));
  // Keyed by check-in hash, so the same text serves both repo.checkin and repo.files.
  cache.keep(checkin, list);
  return list;
}

// The page cursor as JSON: the quoted hash, or null when there is no further page.
std::string optional_hash_json(const std::optional<std::string>& hash) {
  return hash ? "\"" + *hash + "\"" : std::string("null");
}

}  // namespace

std::expected<std::string, RpcFault> RepoService::handle(const std::string& method, const Json& params) {
  using Method = Answer (RepoService::*)(const Json&);
  // Built on the first call; every entry names a member that takes the params object.
  static const std::unordered_map<std::string_view, Method> kMethods = {
      {"repo.log", &RepoService::log},           {"repo.checkin", &RepoService::checkin},
      {"repo.files", &RepoService::files},       {"repo.cat", &RepoService::cat},
      {"repo.history", &RepoService::history},   {"repo.diff", &RepoService::diff},
      {"repo.branches", &RepoService::branches}, {"repo.tags", &RepoService::tags},
      {"repo.verify", &RepoService::verify},
  };
  // health and repo.list take no params, so they are answered before the object check below.
  if (method == "health") return std::string(R"({"ok":true})");
  if (method == "repo.list") return list();
  auto it = kMethods.find(method);
  if (it == kMethods.end()) return std::unexpected(RpcFault::method_not_found(method));
  // Every method in the table needs object params; array or scalar params fail here before the
  // method runs.
  if (!params.is_object()) return std::unexpected(invalid_params("params must be an object"));
  return (this->*(it->second))(params);
}

RepoService::Answer RepoService::list() {
  // A failed scan fails the whole listing, whereas a problem with a single entry does not.
  VORN_TRY(entries, registry_.scan());
  OrderedJson out = OrderedJson::array();
  for (const auto& entry : *entries) {
    OrderedJson item = OrderedJson::object();
    item["name"] = entry.name;
    // An error on one entry, whether from the scan, the lease or reading its latest check-in,
    // replaces that entry's item and does not fail the list.
    std::optional<std::string> error = entry.error;
    if (!error) {
      auto metadata = repo::read_metadata(registry_.folder(entry.name) / "repo.toml");
      // A missing or unreadable repo.toml is not an error: the description is just empty.
      item["description"] = metadata ? metadata->description.value_or("") : "";
      item["latest"] = nullptr;
      if (auto lease = registry_.lease(entry.name); !lease) {
        error = lease.error().message;
      } else if (auto latest = repo::latest_checkin(lease->repo()); !latest) {
        error = from_store(latest.error(), entry.name).message;
      } else if (*latest) {
        item["latest"] = checkin_record(**latest);
      }
    }
    // The item is rebuilt with only name and error, dropping any description already set.
    if (error) item = OrderedJson{{"name", entry.name}, {"error", *error}};
    out.push_back(std::move(item));
  }
  return dump(out);
}

RepoService::Answer RepoService::log(const Json& params) {
  VORN_TRY(lease, lease_for(registry_, params));
  // limit defaults to 50 and must lie between 1 and 1000.
  VORN_TRY(limit, optional_integer(params, "limit", 50, 1, 1000));
  VORN_TRY(after, optional_hash(params, "after"));
  VORN_TRY(branch, optional_string(params, "branch"));
  repo::LogQuery query;
  query.limit = static_cast<std::size_t>(*limit);
  // after is the cursor from a previous page; a prefix is resolved first, and an unknown one fails
  // as not found instead of giving an empty page.
  if (*after) {
    VORN_TRY(full, resolve(*lease, **after));
    query.after = std::move(*full);
  }
  query.branch = std::move(*branch);
  auto page = repo::log(lease->repo(), query);
  if (!page) return std::unexpected(from_store(page.error(), lease->name()));
  std::string out = R"({"checkins":[)";
  for (std::size_t i = 0; i < page->checkins.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_checkin_record(out, page->checkins[i]);
  }
  // next is the value to pass back as after for the following page.
  return out + R"(],"next":)" + optional_hash_json(page->next) + "}";
}

RepoService::Answer RepoService::checkin(const Json& params) {
  VORN_TRY(lease, lease_for(registry_, params));
  VORN_TRY(name, required_hash(params, "checkin"));
  VORN_TRY(with_files, optional_boolean(params, "files", true));
  VORN_TRY(hash, resolve(*lease, *name));
  // A kept file list stands for the manifest it was written from.
  std::shared_ptr<const std::string> list;
  // When the list is already kept, checkin_details is told not to read the files, and the kept
  // list is used below instead.
  if (*with_files) list = lease->caches().file_lists.find(*hash);
  auto details = repo::checkin_details(lease->repo(), *hash, *with_files && !list);
  if (!details)
    return std::unexpected(from_store(details.error(), lease->name(), *hash, unknown_checkin(*hash)));
  std::string out = R"({"checkin":)";
  append_checkin_record(out, details->info);
  out.append(R"(,"children":[)");
  for (std::size_t i = 0; i < details->children.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_text(out, details->children[i]);
  }
  out.push_back(']');
  if (*with_files) {
    // The callback runs only when no list was kept, and in that case details was read with its
    // files, so its manifest is filled.
    VORN_TRY(files, file_list(*lease, *hash,
                              [&]() -> std::expected<const core::artifact::CheckinManifest*, RpcFault> {
                                return &details->manifest;
                              }));
    out.append(R"(,"files":)").append(**files);
  }
  out.push_back('}');
  return out;
}

RepoService::Answer RepoService::files(const Json& params) {
  VORN_TRY(lease, lease_for(registry_, params));
  VORN_TRY(hash, checkin_or_latest(*lease, params, "checkin"));
  // Keeps the manifest read inside the callback alive while file_list writes from the raw pointer
  // the callback returns.
  std::shared_ptr<const core::artifact::CheckinManifest> manifest;
  VORN_TRY(list,
           file_list(*lease, *hash, [&]() -> std::expected<const core::artifact::CheckinManifest*, RpcFault> {
             auto read = manifest_of(*lease, *hash);
             if (!read) return std::unexpected(std::move(read.error()));
             manifest = std::move(*read);
             return manifest.get();
           }));
  std::string out = R"({"checkin":)";
  append_json_text(out, *hash);
  out.append(R"(,"files":)").append(**list);
  out.push_back('}');
  return out;
}

RepoService::Answer RepoService::cat(const Json& params) {
  VORN_TRY(lease, lease_for(registry_, params));
  VORN_TRY(file, required_string(params, "file"));
  // Without a checkin param, the file is read from the latest check-in.
  VORN_TRY(hash, checkin_or_latest(*lease, params, "checkin"));
  VORN_TRY(manifest, manifest_of(*lease, *hash));
  const core::artifact::ManifestFile* found = nullptr;
  // Exact name match, scanning the files in manifest order; the first match wins.
  for (const auto& f : (*manifest)->files) {
    if (f.name == *file) {
      found = &f;
      break;
    }
  }
  if (found == nullptr) return std::unexpected(not_found("no file '" + *file + "' in check-in " + *hash));
  const std::string& file_hash = found->hash;
  // A file that the manifest names but the store lacks is reported as corruption of that file, not
  // as not found.
  const std::string missing = "corrupt artifact " + file_hash + ": not stored";
  auto size = lease->repo().artifact_size(file_hash);
  if (!size) return std::unexpected(from_store(size.error(), lease->name(), file_hash, missing));
  // The stored size is checked first, so an oversized file is refused without its content being
  // read.
  if (*size > kMaxContentBytes) {
    return std::unexpected(
        RpcFault{kTooLarge, "file '" + *file + "' is too large to send: " + std::to_string(*size) +
                                " bytes, the limit is " + std::to_string(kMaxContentBytes)});
  }
  // The string writers below reserve for the content themselves.
  std::string out;
  // The answer is written inside the callback from the content view it receives, so that view is
  // only used while the callback runs.
  auto read = repo::read_artifact_checked_beside(
      lease->repo(), file_hash, kMaxContentBytes,
      [&](std::string_view content) {
        // is_text judges the whole content: text goes out as a JSON string, anything else as
        // base64.
        const bool text = is_text(content);
        out.append(R"({"checkin":")").append(*hash).append(R"(","name":)");
        append_json_text(out, *file);
        out.append(R"(,"hash":")")
            .append(file_hash)
            .append(R"(","size":)")
            .append(std::to_string(content.size()));
        if (text) {
          out.append(R"(,"encoding":"utf-8","content":)");
          append_json_string(out, content);
        } else {
          out.append(R"(,"encoding":"base64","content":)");
          append_base64_string(out, content);
        }
        out.push_back('}');
      },
      &lease->caches().checked_contents);
  // On a failed read or check, whatever the callback wrote is discarded and the store error is
  // mapped.
  if (!read) return std::unexpected(from_store(read.error(), lease->name(), file_hash, missing));
  return out;
}

RepoService::Answer RepoService::history(const Json& params) {
  VORN_TRY(lease, lease_for(registry_, params));
  VORN_TRY(file, required_string(params, "file"));
  VORN_TRY(limit, optional_integer(params, "limit", 50, 1, 1000));
  VORN_TRY(after, optional_hash(params, "after"));
  repo::LogQuery query;
  query.limit = static_cast<std::size_t>(*limit);
  if (*after) {
    VORN_TRY(full, resolve(*lease, **after));
    query.after = std::move(*full);
  }
  // The file history cache is passed down, so later pages and repeated requests for the same file
  // can reuse earlier work.
  auto page = repo::file_history(lease->repo(), *file, query, &lease->caches().file_history);
  if (!page) return std::unexpected(from_store(page.error(), lease->name()));
  // An empty first page means the file never appeared in the repository; an empty page after a
  // cursor is only the end, so it is answered normally.
  if (page->events.empty() && !query.after) {
    return std::unexpected(not_found("no file '" + *file + "' in repository '" + lease->name() + "'"));
  }
  std::string out = R"({"file":)";
  append_json_text(out, *file);
  out.append(R"(,"entries":[)");
  for (std::size_t i = 0; i < page->events.size(); ++i) {
    const auto& e = page->events[i];
    if (i > 0) out.push_back(',');
    out.append(R"({"checkin":)");
    append_checkin_record(out, e.checkin);
    out.append(R"(,"change":")").append(change_name(e.change)).append(R"(","hash":)");
    append_json_text(out, e.file_hash);
    out.push_back('}');
  }
  out.append(R"(],"next":)");
  // null ends paging, as in repo.log.
  if (page->next) {
    append_json_text(out, *page->next);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

RepoService::Answer RepoService::diff(const Json& params) {
  VORN_TRY(lease, lease_for(registry_, params));
  VORN_TRY(from_name, required_hash(params, "from"));
  VORN_TRY(to_name, required_hash(params, "to"));
  // context defaults to 3 lines and must lie between 0 and 100.
  VORN_TRY(context, optional_integer(params, "context", 3, 0, 100));
  VORN_TRY(from, resolve(*lease, *from_name));
  // Both names must resolve before diffing; an unknown one fails as not found and an ambiguous one
  // as invalid params.
  VORN_TRY(to, resolve(*lease, *to_name));
  repo::DiffQuery query;
  query.context = static_cast<int>(*context);
  auto diff = repo::diff_checkins(lease->repo(), *from, *to, query);
  if (!diff) return std::unexpected(from_store(diff.error(), lease->name()));
  // Written directly: a diff near its caps holds millions of short lines.
  std::string out;
  out.append(R"({"from":")")
      .append(diff->from)
      .append(R"(","to":")")
      .append(diff->to)
      .append(R"(","files":[)");
  bool first_file = true;
  for (const auto& f : diff->files) {
    if (!first_file) out.push_back(',');
    first_file = false;
    out.append(R"({"name":)");
    append_json_text(out, f.name);
    out.append(R"(,"status":")").append(change_name(f.change));
    out.append(R"(","old_hash":")").append(f.old_hash).append(R"(","new_hash":")").append(f.new_hash);
    out.append(R"(","old_size":)").append(std::to_string(f.old_size));
    out.append(R"(,"new_size":)").append(std::to_string(f.new_size));
    out.append(R"(,"binary":)").append(f.binary ? "true" : "false");
    out.append(R"(,"too_large":)").append(f.too_large ? "true" : "false");
    out.append(R"(,"added":)").append(std::to_string(f.text.added));
    out.append(R"(,"removed":)").append(std::to_string(f.text.removed));
    out.append(R"(,"hunks":[)");
    bool first_hunk = true;
    for (const auto& h : f.text.hunks) {
      if (!first_hunk) out.push_back(',');
      first_hunk = false;
      out.append(R"({"old_start":)").append(std::to_string(h.old_start));
      out.append(R"(,"old_count":)").append(std::to_string(h.old_count));
      out.append(R"(,"new_start":)").append(std::to_string(h.new_start));
      out.append(R"(,"new_count":)").append(std::to_string(h.new_count));
      out.append(R"(,"lines":[)");
      bool first_line = true;
      std::string line;
      for (const auto& l : h.lines) {
        if (!first_line) out.push_back(',');
        first_line = false;
        // Each line is written as the char value of its kind followed by its text, reusing one
        // buffer across the lines.
        line.assign(1, static_cast<char>(l.kind)).append(l.text);
        append_json_text(out, line);
        // A line without a final newline is followed by a separate marker string in the same lines
        // array.
        if (l.missing_newline) out.append(R"(,"\\ No newline at end of file")");
      }
      out.append("]}");
    }
    out.append("]}");
  }
  // truncated passes on whether diff_checkins cut its result short.
  out.append(R"(],"truncated":)").append(diff->truncated ? "true" : "false").append("}");
  return out;
}

RepoService::Answer RepoService::branches(const Json& params) {
  VORN_TRY(lease, lease_for(registry_, params));
  auto list = repo::branches(lease->repo());
  if (!list) return std::unexpected(from_store(list.error(), lease->name()));
  OrderedJson out = OrderedJson::array();
  for (const auto& b : *list) {
    // Each branch is written as its name, its tip and its mtime rendered by time_text.
    out.push_back(OrderedJson{{"name", b.name}, {"tip", b.tip}, {"time", time_text(b.mtime)}});
  }
  return dump(out);
}

RepoService::Answer RepoService::tags(const Json& params) {
  VORN_TRY(lease, lease_for(registry_, params));
  auto list = repo::tags(lease->repo());
  if (!list) return std::unexpected(from_store(list.error(), lease->name()));
  OrderedJson out = OrderedJson::array();
  for (const auto& t : *list) {
    out.push_back(OrderedJson{{"name", t.name}, {"checkin", t.checkin}, {"time", time_text(t.mtime)}});
  }
  return dump(out);
}

RepoService::Answer RepoService::verify(const Json& params) {
  VORN_TRY(lease, lease_for(registry_, params));
  auto problems = repo::verify(lease->repo());
  if (!problems) return std::unexpected(from_store(problems.error(), lease->name()));
  OrderedJson list = OrderedJson::array();
  // Each problem is written as the artifact it concerns and what is wrong with it; an empty list
  // means verify reported none.
  for (const auto& p : *problems) list.push_back(OrderedJson{{"artifact", p.artifact}, {"problem", p.what}});
  return dump(OrderedJson{{"problems", std::move(list)}});
}

}  // namespace vorn::server
