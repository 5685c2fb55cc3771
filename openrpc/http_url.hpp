// The URL carrier: JSON-RPC requests POSTed to an http or https URL through
// libcurl, which is loaded by soname (libcurl.so.4) when the first client is
// made. A client is safe to use from several coroutines at once: transfers
// run on its own threads and share its connection cache.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "vorn/openrpc/error.hpp"

namespace vorn::openrpc {

namespace asio = boost::asio;

struct HttpOptions {
  // Total per request, from connecting until the body has been read.
  std::chrono::milliseconds timeout{30'000};
  std::size_t max_body = 16u << 20;
  // A PEM bundle to trust instead of the system's certificate store.
  std::optional<std::string> ca_file;
};

class UrlClient {
 public:
  // Loads libcurl if needed; Connection "Failed to load the HTTP client: ..."
  // when it cannot be had.
  [[nodiscard]] static std::expected<std::unique_ptr<UrlClient>, OpenRpcError> make(HttpOptions options);
  ~UrlClient();
  UrlClient(const UrlClient&) = delete;
  UrlClient& operator=(const UrlClient&) = delete;

  // One POST of `body` to `url` as application/json, run on the client's
  // threads and resumed on the caller's executor; the body of a 2xx answer
  // with invalid UTF-8 replaced. Certificates and host names are verified;
  // redirects are not followed.
  [[nodiscard]] asio::awaitable<std::expected<std::string, OpenRpcError>> post(std::string url,
                                                                               std::string body);

  struct State;  // defined and used in the source file only

 private:
  explicit UrlClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vorn::openrpc
