/*
 * Builds a JSON-RPC client transport in one of two kinds and sends each call's request text
 * through it. Each factory fills a State: unix_socket first probes the socket, then stores its
 * path and options; http makes a URL client and stores the URL. call_text picks the carrier by
 * whether that client is set. State is the only state calls share, and its id counter is atomic so
 * concurrent calls are safe.
 */
#include "vorn/openrpc/transport.hpp"

namespace vorn::openrpc {

struct OpenRpcTransport::State {
  std::string target;  // socket path or URL
  UnixSocketOptions unix_options;
  std::unique_ptr<UrlClient> url_client;  // the URL kind only
  // Mutable so the const call_text can take ids; atomic so no two concurrent calls share one.
  mutable std::atomic<std::uint64_t> next_id{1};
};

OpenRpcTransport::OpenRpcTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpenRpcTransport::OpenRpcTransport(OpenRpcTransport&&) noexcept = default;
OpenRpcTransport& OpenRpcTransport::operator=(OpenRpcTransport&&) noexcept = default;
OpenRpcTransport::~OpenRpcTransport() = default;

const std::string& OpenRpcTransport::target() const { return state_->target; }

asio::awaitable<std::expected<OpenRpcTransport, OpenRpcError>> OpenRpcTransport::unix_socket(
    std::string socket_path, UnixSocketOptions options) {
  if (auto probed = co_await probe_unix_socket(socket_path, options); !probed)
    co_return std::unexpected(std::move(probed.error()));
  auto state = std::make_unique<State>();
  state->target = std::move(socket_path);
  state->unix_options = options;
  co_return OpenRpcTransport(std::move(state));
}

std::expected<OpenRpcTransport, OpenRpcError> OpenRpcTransport::http(std::string url, HttpOptions options) {
  auto client = UrlClient::make(std::move(options));
  if (!client) return std::unexpected(std::move(client.error()));
  auto state = std::make_unique<State>();
  state->target = std::move(url);
  state->url_client = std::move(*client);
  return OpenRpcTransport(std::move(state));
}

asio::awaitable<std::expected<std::string, OpenRpcError>> OpenRpcTransport::call_text(
    std::string method, OrderedJson params) const {
  // fetch_add returns the old value: the first call gets 1 and leaves 2 behind.
  const std::uint64_t id = state_->next_id.fetch_add(1);
  auto request = encode_request(method, params, id);
  if (!request) co_return std::unexpected(std::move(request.error()));
  // A set url_client marks the URL kind; its result is passed on as it is.
  if (state_->url_client) co_return co_await state_->url_client->post(state_->target, std::move(*request));
  auto body = co_await http_post_unix(state_->target, "/rpc", std::move(*request), state_->unix_options);
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Only the Unix-socket answer is checked for UTF-8 here, so a stray byte becomes a
  // deserialization error rather than bad text in the result.
  if (auto bad = utf8_error(*body)) {
    co_return std::unexpected(OpenRpcError::deserialization("Response is not valid UTF-8: " + *bad));
  }
  co_return std::move(*body);
}

}  // namespace vorn::openrpc
