/*
 * Serves the web interface over TCP on one io_context. start binds a listener and spawns
 * accept_loop, which spawns one serve coroutine per connection; serve reads requests in a
 * keep-alive loop and passes each to respond. respond checks Host, method and token (query or
 * cookie), awaits App::handle, and finish adds security, caching, ETag, 304 and gzip handling.
 * State is shared by shared_ptr between the accept loop and every connection, so it outlives
 * HttpServer while they run. WebService assembles RpcSource, cache, App and server, publishes the
 * URL in a file and runs the io_context on its own thread.
 */
#include "web/http_server.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#include "vorn/openrpc/transport.hpp"
#include "web/cache.hpp"
#include "web/pages.hpp"

namespace vorn::ui {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

namespace {

// Bounds both the wait for the next request and the write of each answer; an idle keep-alive
// connection is closed after 30 s.
constexpr auto kIdle = std::chrono::seconds(30);
constexpr std::size_t kGzipFrom = 1024;
// Answers named by full hashes kept in memory: a few check-ins' file lists
// and diffs, well inside the interface's memory goal.
constexpr std::size_t kCacheBudget = 4u << 20;
// With no script-src, default-src 'none' blocks every script; styles and images come only from
// this origin (images also as data: URLs), and nothing may frame the page.
constexpr const char* kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self' data:; form-action 'self'; frame-ancestors 'none'; "
    "base-uri 'none'";
// How long a settled page is used without asking: a new child check-in
// shows up on it within this time.
constexpr const char* kSettledPolicy = "private, max-age=60, immutable";

// The page policy allowing our one script by its full URL rather than the
// whole origin ('self'), so nothing else served here can run as a script.
// `host` is the Host header, already checked against the allow-list.
// Source expressions have no form for an IPv6 literal: there it is 'self'.
std::string script_page_policy(std::string_view host) {
  const std::string script =
      host.starts_with('[') ? std::string("'self'") : "http://" + std::string(host) + "/static/lines.js";
  return "default-src 'none'; script-src " + script +
         "; style-src 'self'; img-src 'self' data:; form-action 'self'; "
         "frame-ancestors 'none'; base-uri 'none'";
}

// Hashes the bytes FNV-1a style (xor each byte, then multiply) into 64 bits, written as 16 hex
// digits in quotes; those 18 characters plus the terminator fit in `out`.
std::string fnv_etag(std::string_view s) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char out[24];
  std::snprintf(out, sizeof out, "\"%016llx\"", static_cast<unsigned long long>(h));
  return out;
}

// The compressed form of an answer is another representation: its own tag.
std::string gzip_etag(const std::string& etag) {
  // Example: "00ab" in quotes becomes "00ab-gz" in quotes; a value shorter than two characters is
  // returned unchanged.
  return etag.size() >= 2 ? etag.substr(0, etag.size() - 1) + "-gz\"" : etag;
}

bool accepts_gzip(std::string_view header) {
  // Good enough for browsers: they list gzip without q=0.
  return header.find("gzip") != std::string_view::npos && header.find("gzip;q=0") == std::string_view::npos;
}

std::optional<std::string> gzip(std::string_view in) {
  struct Free {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
  };
  // One compressor per thread at level 6, made on first use and kept for the thread's life; if
  // allocation fails, every call on that thread returns nullopt.
  thread_local std::unique_ptr<libdeflate_compressor, Free> compressor(libdeflate_alloc_compressor(6));
  if (!compressor) return std::nullopt;
  // Sized to libdeflate's worst-case bound so compression cannot run out of room; the result is
  // trimmed to the real length, and 0 from the compressor means failure, leaving the caller to
  // send the body plain.
  std::string out(libdeflate_gzip_compress_bound(compressor.get(), in.size()), '\0');
  const std::size_t n =
      libdeflate_gzip_compress(compressor.get(), in.data(), in.size(), out.data(), out.size());
  if (n == 0) return std::nullopt;
  out.resize(n);
  return out;
}

}  // namespace

// token and cookie are filled only after binding, since the cookie name comes from the port
// actually bound.
struct HttpServer::State {
  App& app;
  tcp::acceptor acceptor;
  std::string host;
  std::uint16_t port = 0;
  std::string token;
  std::string cookie;  // its name

  State(App& a, asio::io_context& io) : app(a), acceptor(io) {}

  asio::awaitable<void> accept_loop(std::shared_ptr<State> self);
  asio::awaitable<void> serve(std::shared_ptr<State> self, tcp::socket socket);
  asio::awaitable<http::response<http::string_body>> respond(const http::request<http::string_body>& req);
  http::response<http::string_body> finish(const http::request<http::string_body>& req, Response r);
};

asio::awaitable<void> HttpServer::State::accept_loop(std::shared_ptr<State> self) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(nothrow);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;  // a connection that failed before we took it
    // Each connection runs detached with its own copy of `self`, keeping State alive until it
    // ends.
    asio::co_spawn(acceptor.get_executor(), serve(self, std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> HttpServer::State::serve(std::shared_ptr<State> self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(kIdle);
    // A fresh parser per request; more than 16 KiB of headers or 64 KiB of body is a parse error
    // and gets the 400 below.
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(64 * 1024);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, nothrow);
    if (ec) {
      if (ec != http::error::end_of_stream && ec != asio::error::operation_aborted &&
          ec != beast::error::timeout && ec != asio::error::connection_reset && ec != asio::error::eof) {
        // Malformed HTTP: say so once, then hang up.
        http::response<http::string_body> bad{http::status::bad_request, 11};
        bad.set(http::field::content_type, "text/plain; charset=utf-8");
        bad.set("X-Content-Type-Options", "nosniff");
        bad.set(http::field::connection, "close");
        bad.body() = "malformed request\n";
        bad.prepare_payload();
        co_await http::async_write(stream, bad, nothrow);
      }
      break;
    }
    auto req = parser.release();
    auto res = co_await respond(req);
    const bool keep = req.keep_alive() && res.keep_alive();
    stream.expires_after(kIdle);
    // HEAD sends only the header of the full GET answer, so its Content-Length matches what GET
    // would send.
    if (req.method() == http::verb::head) {
      http::response_serializer<http::string_body> sr{res};
      auto [wec, wn] = co_await http::async_write_header(stream, sr, nothrow);
      if (wec) break;
    } else {
      auto [wec, wn] = co_await http::async_write(stream, res, nothrow);
      if (wec) break;
    }
    if (!keep) break;
  }
  beast::error_code ignored;
  // Half-closes the sending side so the peer sees the end of the stream; errors are ignored as the
  // socket is going away.
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  (void)self;
}

// Turns an App Response into the HTTP answer in a fixed order: security headers by kind, then the
// Response's own headers (which may replace them), a derived ETag, Cache-Control, and finally a
// 304 or the body, compressed when worth it.
http::response<http::string_body> HttpServer::State::finish(const http::request<http::string_body>& req,
                                                            Response r) {
  http::response<http::string_body> res{static_cast<http::status>(r.status), req.version()};
  res.keep_alive(req.keep_alive());
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  switch (r.kind) {
    case Kind::Page:
      res.set("Content-Security-Policy", kPagePolicy);
      res.set(http::field::x_frame_options, "DENY");
      break;
    case Kind::ScriptPage:
      res.set("Content-Security-Policy", script_page_policy(req[http::field::host]));
      res.set(http::field::x_frame_options, "DENY");
      break;
    case Kind::Raw: res.set("Content-Security-Policy", "sandbox"); break;
    case Kind::Static: break;
  }
  for (auto& [name, value] : r.headers) res.set(name, value);
  // Tags are derived only for 200 and 304, so error pages never get one from their body.
  if (r.status == 304 || r.status == 200) {
    const bool checked = r.caching == Caching::Revalidate || r.caching == Caching::Settled;
    if (checked && r.etag.empty()) r.etag = fnv_etag(r.body);
  }
  switch (r.caching) {
    case Caching::NoStore: res.set(http::field::cache_control, "no-store"); break;
    case Caching::Revalidate: res.set(http::field::cache_control, "private, no-cache"); break;
    case Caching::Immutable:
      res.set(http::field::cache_control, "private, max-age=31536000, immutable");
      break;
    case Caching::Settled: res.set(http::field::cache_control, kSettledPolicy); break;
  }
  // Decided before the 304 checks so the compared tag names the form this request would receive.
  const bool compress =
      r.status != 304 && r.body.size() >= kGzipFrom && accepts_gzip(req[http::field::accept_encoding]);
  // Any tagged answer varies with Accept-Encoding, because the plain and gzip forms carry
  // different tags.
  if (!r.etag.empty()) res.set(http::field::vary, "Accept-Encoding");
  if (r.status == 304) {
    // The browser told us which form it holds.
    const bool had_gzip = req[http::field::if_none_match].find("-gz\"") != std::string_view::npos;
    res.set(http::field::etag, had_gzip ? gzip_etag(r.etag) : r.etag);
    return res;
  }
  // A revalidated page the browser already holds.
  if ((r.caching == Caching::Revalidate || r.caching == Caching::Settled) && !r.etag.empty()) {
    const std::string tag = compress ? gzip_etag(r.etag) : r.etag;
    const std::string_view held = req[http::field::if_none_match];
    if (!held.empty() && held.find(tag) != std::string_view::npos) {
      res.result(http::status::not_modified);
      res.set(http::field::etag, tag);
      return res;
    }
  }
  res.set(http::field::content_type, r.content_type);
  if (compress) {
    // If compression fails, the body and tag stay plain and no Content-Encoding is set.
    if (auto packed = gzip(r.body)) {
      r.body = std::move(*packed);
      res.set(http::field::content_encoding, "gzip");
      if (!r.etag.empty()) r.etag = gzip_etag(r.etag);
    }
  }
  if (!r.etag.empty()) res.set(http::field::etag, r.etag);
  res.body() = std::move(r.body);
  res.prepare_payload();
  return res;
}

// Checks run in a fixed order and each failure answers at once: Host, method, target syntax, a
// token in the query, then the cookie; only a request past all of them reaches App::handle.
asio::awaitable<http::response<http::string_body>> HttpServer::State::respond(
    const http::request<http::string_body>& req) {
  if (!host_allowed(req[http::field::host], host, port)) {
    co_return finish(req, error_page(403,
                                     "This address is not how the interface is reached (the Host header "
                                     "names another site)."));
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    Response r = error_page(405, "Only GET and HEAD are answered here.");
    r.headers.emplace_back("Allow", "GET, HEAD");
    co_return finish(req, std::move(r));
  }
  const std::string target(req.target());
  auto parsed = boost::urls::parse_origin_form(target);
  if (!parsed) co_return finish(req, error_page(400, "The address is malformed."));
  boost::urls::url url(*parsed);

  // The stylesheet and the script hold no secret, and the 403 page needs the
  // stylesheet.
  const bool open_path = url.encoded_path().starts_with("/static/");
  // A token in the query is checked even on /static/ paths; a wrong one gets 403.
  auto given = url.params().find("token");
  if (given != url.params().end()) {
    if (!same_secret((*given).value, token))
      co_return finish(req, forbidden_page("The access token in this address is not the current one."));
    // Redirects to the same address without the token and sets the cookie. Example:
    // /r/x?token=T&y=1 goes to /r/x?y=1, and /?token=T goes to /.
    url.params().erase("token");
    if (url.params().empty()) url.remove_query();
    Response r;
    r.status = 303;
    r.body.clear();
    r.headers.emplace_back("Location", std::string(url.buffer()));
    r.headers.emplace_back("Set-Cookie", cookie + "=" + token + "; HttpOnly; SameSite=Strict; Path=/");
    co_return finish(req, std::move(r));
  }
  // Outside /static/, the cookie must hold the current token; a missing or different one gets 403.
  if (!open_path) {
    auto held = cookie_value(req[http::field::cookie], cookie);
    if (!held || !same_secret(*held, token))
      co_return finish(req, forbidden_page("This page needs the access token of the running interface."));
  }
  // Erasing three characters turns "00ab-gz" into "00ab"; the search resumes at the same position,
  // which now holds the closing quote.
  Request request{std::string(req.method_string()), target, std::string(req[http::field::if_none_match])};
  // The app compares tags of the uncompressed form.
  for (auto pos = request.if_none_match.find("-gz\""); pos != std::string::npos;
       pos = request.if_none_match.find("-gz\"", pos))
    request.if_none_match.erase(pos, 3);
  Response r = co_await app.handle(std::move(request));
  co_return finish(req, std::move(r));
}

// Opens, binds and listens on each candidate port in turn; only address_in_use moves on to the
// next port, and any other failure ends the search with an error naming that port.
std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::start(asio::io_context& io, App& app,
                                                                          ListenAddress address,
                                                                          std::string token) {
  auto state = std::make_shared<State>(app, io);
  const auto ip = asio::ip::make_address(address.host);
  boost::system::error_code ec;
  // Example: port 8650 tries up to 8750; port 0 tries once, lets the system choose, and the chosen
  // port is read back below.
  const unsigned last = address.port == 0 ? 0 : std::min(65535u, address.port + 100u);
  for (unsigned port = address.port;; ++port) {
    state->acceptor = tcp::acceptor(io);
    ec.clear();
    state->acceptor.open(ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) state->acceptor.bind(tcp::endpoint(ip, static_cast<std::uint16_t>(port)), ec);
    if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    if (ec != asio::error::address_in_use || port >= last)
      return std::unexpected("cannot listen on " + origin(address.host, static_cast<std::uint16_t>(port)) +
                             ": " + ec.message());
  }
  state->host = address.host;
  state->port = state->acceptor.local_endpoint().port();
  state->token = std::move(token);
  state->cookie = cookie_name(state->port);
  // The loop holds `state`, so State outlives the returned HttpServer until the acceptor closes.
  asio::co_spawn(io, state->accept_loop(state), asio::detached);
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(state)));
}

HttpServer::~HttpServer() { close(); }

std::uint16_t HttpServer::port() const { return state_->port; }

std::string HttpServer::url() const {
  return origin(state_->host, state_->port) + "/?token=" + state_->token;
}

void HttpServer::close() {
  boost::system::error_code ignored;
  state_->acceptor.close(ignored);
}

std::expected<std::unique_ptr<WebService>, std::string> WebService::start(std::filesystem::path url_file,
                                                                          std::string rpc_socket) {
  ListenAddress address{"127.0.0.1", 8650};
  if (auto text = openrpc::utf8_env("VORN_CALDREX_UI_ADDR"); text && !text->empty()) {
    auto parsed = parse_listen_address(*text);
    if (!parsed) return std::unexpected("VORN_CALDREX_UI_ADDR: " + parsed.error());
    address = *parsed;
  }
  auto token = new_token();
  if (!token) return std::unexpected(token.error());
  std::unique_ptr<WebService> service(new WebService());
  // Built in this order because each layer takes the one before it by reference: cache over RPC,
  // App over cache, server over App.
  service->rpc_ = std::make_unique<RpcSource>(std::move(rpc_socket));
  service->source_ = std::make_unique<CachedSource>(*service->rpc_, kCacheBudget);
  service->app_ = std::make_unique<App>(*service->source_);
  auto server = HttpServer::start(service->io_, *service->app_, address, std::move(*token));
  if (!server) return std::unexpected(server.error());
  service->server_ = std::move(*server);
  // The URL uses the port actually bound, which may differ from the one asked for.
  service->url_ = service->server_->url();

  // Written whole under another name, then renamed: a reader never sees half
  // a token, and nobody but the user may read it.
  service->url_file_ = url_file;
  const std::filesystem::path temp = url_file.string() + ".tmp";
  // Mode 0600 at creation; the fchmod after it also covers a leftover temp file, whose mode
  // O_CREAT does not change.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("cannot write " + temp.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  const std::string line = service->url_ + "\n";
  const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  ::close(fd);
  std::error_code ec;
  if (!written || (std::filesystem::rename(temp, url_file, ec), ec))
    return std::unexpected("cannot write " + url_file.string());
  WebService* raw = service.get();
  // The io_context runs only on this thread, started last once everything it serves exists; a raw
  // pointer suffices because the destructor joins the thread.
  service->thread_ = std::thread([raw] { raw->io_.run(); });
  return service;
}

WebService::~WebService() {
  // Close and stop are posted so they run on the io thread; stop makes run() return there, and
  // join then waits for it.
  asio::post(io_, [this] {
    server_->close();
    io_.stop();
  });
  if (thread_.joinable()) thread_.join();
  std::error_code ec;
  if (!url_file_.empty()) std::filesystem::remove(url_file_, ec);
}

int print_url(const std::filesystem::path& url_file) {
  std::ifstream in(url_file);
  std::string line;
  // A missing or unreadable file, or an empty first line, means the interface is not running; only
  // the first line is printed.
  if (!in || !std::getline(in, line) || line.empty()) {
    std::cerr << "vorn_caldrex_ui is not running (no " << url_file.string() << ")\n";
    return 1;
  }
  std::cout << line << "\n";
  return 0;
}

}  // namespace vorn::ui
