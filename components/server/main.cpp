// vorn_caldrex_server --path DIR: serves the repositories under DIR (each a
// folder holding a db.caldrex) read-only over JSON-RPC on its socket. The
// methods are listed in the README; handlers run on a pool of one worker per
// core, beside the thread that accepts, reads and writes connections.
#include <malloc.h>
#include <sqlite3.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <boost/asio/thread_pool.hpp>
#include <thread>

#include "common.hpp"
#include "handlers.hpp"
#include "registry.hpp"

int main(int argc, char** argv) {
  using namespace vorn;
  CLI::App app("vorn_caldrex_server: serves the repositories under a folder read-only",
               "vorn_caldrex_server");
  std::string path;
  unsigned workers = std::max(2u, std::thread::hardware_concurrency());
  std::size_t max_connections = 256;
  unsigned busy_timeout_ms = 1000;
  app.add_option("--path", path, "the folder holding the repositories")->required();
  app.add_option("--workers", workers, "threads answering requests (default: one per core, at least 2)")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--max-connections", max_connections, "open connections at most (default 256)")
      ->check(CLI::Range(std::size_t{1}, std::size_t{65536}));
  app.add_option("--busy-timeout-ms", busy_timeout_ms,
                 "how long a read waits for another process's write lock (default 1000)")
      ->check(CLI::Range(0u, 600000u));
  CLI11_PARSE(app, argc, argv);

  // Contents of many megabytes are allocated and freed per request: mapped
  // straight from the system and given back at once, they do not stay in the
  // heap after a burst of large reads.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // The repositories are read through memory maps: a file's history reads
  // thousands of scattered pages, each a system call and a copy through
  // SQLite's small page cache otherwise. The pages are the kernel's file
  // cache, shared and given back under pressure, not the server's heap.
  constexpr sqlite3_int64 kMapBytes = sqlite3_int64{1} << 40;
  ::sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, kMapBytes, kMapBytes);
  // Nothing here reads SQLite's memory statistics, and keeping them takes a
  // process-wide lock on every allocation it makes: hundreds per log page,
  // contended between the workers.
  ::sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

  server::RegistrySettings settings;
  settings.idle_handles = workers;
  settings.busy_timeout = std::chrono::milliseconds(busy_timeout_ms);
  server::RepoRegistry registry(path, settings);
  server::RepoService service(registry);
  boost::asio::thread_pool pool(workers);
  openrpc_server::ServeOptions options;
  options.handler_executor = pool.get_executor();
  options.max_connections = max_connections;

  components::log(components::Level::Info, "vorn_caldrex_server",
                  "serving repositories under " + path + " with " + std::to_string(workers) + " workers");
  const bool debug = components::log_level() >= components::Level::Debug;
  return components::serve_until_stopped(
      "vorn_caldrex_server", components::socket_path("rpc.sock"),
      [&](const std::string& method,
          const openrpc::Json& params) -> std::expected<std::string, openrpc_server::RpcFault> {
        if (debug)
          components::log(
              components::Level::Debug, "vorn_caldrex_server",
              "call " + method + " " + params.dump(-1, ' ', false, openrpc::Json::error_handler_t::replace));
        return service.handle(method, params);
      },
      options,
      [&] {
        pool.stop();
        pool.join();
      });
}
