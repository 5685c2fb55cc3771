// vorn_caldrex_ui: the user interface component. Run by the process manager
// it serves the web interface (web/http_server.hpp) and answers "status" (and
// any health probe) on its socket until told to stop. With --url it prints
// the address of the running web interface; with --show it is a one-shot view
// instead: it asks the server what it serves and prints the repositories, the
// default one's latest check-in and its README.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <iostream>

#include "common.hpp"
#include "vorn/support/text.hpp"
#include "web/http_server.hpp"

namespace {

using namespace vorn;
using openrpc::Json;

struct Params {
  Json value;
  openrpc::OrderedJson to_json() const { return openrpc::OrderedJson::parse(value.dump()); }
};

// A text member of a record from the server, fit for one line of a
// terminal; "?" when the member is missing or not text.
std::string field(const Json& record, const char* key) {
  if (!record.is_object()) return "?";
  const auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return "?";
  return support::escape_control(it->get<std::string>());
}

int show() {
  const std::string server = components::socket_path("rpc.sock").string();
  boost::asio::io_context io(1);
  auto done = boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<int> {
        auto transport = co_await openrpc::OpenRpcTransport::unix_socket(server);
        if (!transport) {
          std::cerr << "vorn_caldrex_server does not answer: "
                    << support::escape_control(transport.error().message()) << "\n";
          co_return 1;
        }
        Params none{Json::object()};
        auto repos = co_await transport->call<Json>("repo.list", std::move(none));
        if (!repos) {
          std::cerr << "repo.list failed: " << support::escape_control(repos.error().message()) << "\n";
          co_return 1;
        }
        std::cout << "vorn_caldrex_server (" << server << ") serves:\n";
        if (!repos->is_array()) {
          std::cerr << "repo.list answered something other than a list\n";
          co_return 1;
        }
        for (const auto& r : *repos) {
          std::cout << "  " << field(r, "name");
          if (r.is_object() && r.contains("latest") && r["latest"].is_object()) {
            const auto& l = r["latest"];
            std::cout << "  latest check-in " << field(l, "hash").substr(0, 12) << " by " << field(l, "user")
                      << " at " << field(l, "time") << ": " << field(l, "comment");
          }
          std::cout << "\n";
        }
        Params readme{Json{{"repo", "core"}, {"file", "README.md"}}};
        auto cat = co_await transport->call<Json>("repo.cat", std::move(readme));
        if (cat && cat->is_object() && (*cat)["content"].is_string()) {
          // A file's content is shown as it is: it is what the user asked to see.
          std::cout << "\nREADME.md of core:\n" << (*cat)["content"].get<std::string>();
        } else {
          std::cout << "\n(no README.md in core: "
                    << support::escape_control(cat ? "unexpected answer" : cat.error().message()) << ")\n";
        }
        co_return 0;
      },
      boost::asio::use_future);
  io.run();
  return done.get();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--show") == 0) return show();
  // Every page allocates and frees a few hundred KiB on the serving thread.
  // By default the allocator hands the freed top of that thread's heap back
  // to the system after each page, and the next page faults it in again:
  // about a quarter of the interface's time. Keeping a few MiB idle costs
  // nothing at peak; larger blocks still go straight to the system.
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  const auto socket = components::socket_path("ui.sock");
  const auto server_socket = components::socket_path("rpc.sock");
  const auto url_file = socket.parent_path() / "ui.url";
  if (argc > 1 && std::strcmp(argv[1], "--url") == 0) return ui::print_url(url_file);
  std::error_code ec;
  std::filesystem::create_directories(socket.parent_path(), ec);
  auto web = ui::WebService::start(url_file, server_socket.string());
  if (!web) {
    components::log(components::Level::Error, "vorn_caldrex_ui", web.error());
    return 1;
  }
  components::log(components::Level::Info, "vorn_caldrex_ui",
                  "web interface on " + (*web)->url().substr(0, (*web)->url().find('?')) +
                      " (address with token in " + url_file.string() + ")");
  return components::serve_until_stopped(
      "vorn_caldrex_ui", socket,
      [&](const std::string& method, const Json&) -> std::expected<Json, openrpc_server::RpcFault> {
        components::log(components::Level::Debug, "vorn_caldrex_ui", "call " + method);
        if (method == "status" || method == "health") {
          return Json{{"ok", true},
                      {"component", "vorn_caldrex_ui"},
                      {"server_socket", server_socket.string()},
                      {"server_answers", openrpc_server::socket_answers(server_socket)}};
        }
        return std::unexpected(openrpc_server::RpcFault::method_not_found(method));
      });
}
