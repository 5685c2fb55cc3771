// The wire side of the local process manager: reads each request's params
// record (the process-manager client's own record definitions), checks what
// the supervisor cannot take, calls the supervisor and writes the result
// record. "service.restart" is answered once the service has settled (or
// after a bounded wait), "service.stop" once its processes are gone (or after
// a bounded wait); other requests are served meanwhile. Runs on the
// supervisor's single-threaded io_context.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "supervisor.hpp"
#include "vorn/openrpc_server/server.hpp"
#include "vorn/proc_sdk/openrpc_client.hpp"

namespace vorn::vorn_proc {

// How long "service.restart" waits for the service to settle before it
// answers with the service as it is then.
inline constexpr Millis kRestartWait{2000};
// "service.stop" waits for the stop timeouts plus this, but never beyond
// kStopWaitCeiling: the client bounds each call at 10 s and polls after it.
inline constexpr Millis kStopMargin{500};
inline constexpr Millis kStopWaitCeiling{5000};

// `script` split into words as a shell would, without one: blanks separate
// words; single quotes keep everything up to the next single quote; double
// quotes keep everything but a backslash before $ ` " \ or a newline;
// outside quotes a backslash keeps the next character (and a backslash-newline
// vanishes). Nothing is expanded. An unterminated quote or a trailing
// backslash is an error.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> split_words(std::string_view script);

// The supervisor's definitions from the wire records, or what is wrong with
// them (the text after "Invalid params: ").
[[nodiscard]] std::expected<ActionDef, std::string> action_from_spec(const proc_sdk::ActionSpec& spec);
[[nodiscard]] std::expected<ServiceDef, std::string> service_from_config(
    const proc_sdk::ServiceConfig& config);

class Protocol {
 public:
  Protocol(boost::asio::io_context& io, Supervisor& supervisor) : io_(io), supervisor_(supervisor) {}

  // The JSON-RPC methods "action.set", "service.set", "service.restart",
  // "service.status" and "service.stop".
  boost::asio::awaitable<std::expected<openrpc::Json, openrpc_server::RpcFault>> handle(std::string method,
                                                                                        openrpc::Json params);

 private:
  boost::asio::awaitable<void> settled(const std::string& name, Millis limit);

  boost::asio::io_context& io_;
  Supervisor& supervisor_;
};

}  // namespace vorn::vorn_proc
