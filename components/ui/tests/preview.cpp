// vorn_caldrex_ui_preview PORT: the web interface over the in-memory source,
// for looking at the pages while changing templates and the stylesheet.
// Prints the address with its token.
#include <cstdio>
#include <cstdlib>

#include "fake_source.hpp"
#include "web/http_server.hpp"

int main(int argc, char** argv) {
  using namespace vorn::ui;
  testing::FakeSource source;
  App app(source);
  boost::asio::io_context io(1);
  const auto port = static_cast<std::uint16_t>(argc > 1 ? std::atoi(argv[1]) : 0);
  auto server = HttpServer::start(io, app, ListenAddress{"127.0.0.1", port}, *new_token());
  if (!server) return 1;
  std::printf("%s\n", (*server)->url().c_str());
  std::fflush(stdout);
  io.run();
}
