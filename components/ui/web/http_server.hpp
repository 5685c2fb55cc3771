// HttpServer: the web interface on a loopback TCP port. Every request passes
// the Host check and the token check (the token taken once from ?token= and
// swapped for a cookie with a 303), then the App answers; this layer adds the
// security headers, the caching headers and 304s, and gzip for larger
// answers the browser accepts.
//
// WebService runs an HttpServer with an RpcSource on a thread of its own and
// writes the address with its token to a file (mode 0600) for
// `vorn_caldrex_ui --url`.
#pragma once

#include <boost/asio/io_context.hpp>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "web/access.hpp"
#include "web/app.hpp"

namespace vorn::ui {

class HttpServer {
 public:
  // Binds `address`, or the next free port above it (up to 100 further) when
  // it is taken, and starts accepting on `io`. The error names the address.
  [[nodiscard]] static std::expected<std::unique_ptr<HttpServer>, std::string> start(asio::io_context& io,
                                                                                     App& app,
                                                                                     ListenAddress address,
                                                                                     std::string token);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // The address to open, token included.
  std::string url() const;
  // Stops accepting; connections in progress finish.
  void close();

  struct State;

 private:
  explicit HttpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class WebService {
 public:
  // Serves the repository server on `rpc_socket` at VORN_CALDREX_UI_ADDR (or
  // 127.0.0.1:8650) and writes the URL to `url_file`.
  [[nodiscard]] static std::expected<std::unique_ptr<WebService>, std::string> start(
      std::filesystem::path url_file, std::string rpc_socket);
  ~WebService();  // stops serving and removes the URL file
  WebService(const WebService&) = delete;
  WebService& operator=(const WebService&) = delete;

  std::string url() const { return url_; }

 private:
  WebService() = default;
  asio::io_context io_{1};
  std::unique_ptr<Source> rpc_;
  std::unique_ptr<Source> source_;  // rpc_ behind a cache of fixed answers
  std::unique_ptr<App> app_;
  std::unique_ptr<HttpServer> server_;
  std::filesystem::path url_file_;
  std::string url_;
  std::thread thread_;
};

// Prints the URL that the running interface wrote to `url_file`; 1 with a
// message on stderr when there is none.
int print_url(const std::filesystem::path& url_file);

}  // namespace vorn::ui
