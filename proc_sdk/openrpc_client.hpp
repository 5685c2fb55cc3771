// The process manager's records and its typed client.
//
// Each record writes itself as JSON with its keys in a fixed order
// (alphabetical for the definition records), leaving out absent optional
// keys, and reads itself strictly from JSON: the client writes the parameter
// records and reads the result records, the process manager the other way
// round, so both ends share one definition of every record. All are plain
// values. VornProcRPCAPIClient makes one JSON-RPC call per method over an
// OpenRpcTransport; it may be shared between coroutines.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vorn/openrpc/error.hpp"
#include "vorn/openrpc/transport.hpp"

namespace vorn::proc_sdk {

namespace asio = boost::asio;
using openrpc::Json;
using openrpc::OpenRpcError;
using openrpc::OrderedJson;

// ---- service definition ----

struct DependencyDef {
  std::optional<std::vector<std::string>> after;
  std::optional<std::vector<std::string>> conflicts;
  std::optional<std::vector<std::string>> requires_;  // key "requires"
  std::optional<std::vector<std::string>> wants;
  OrderedJson to_json() const;
  static std::expected<DependencyDef, std::string> from_json(const Json& value);
};

struct ServiceSpec {
  std::optional<std::vector<std::string>> actions;
  std::optional<std::string> class_name;  // key "class"
  std::optional<bool> critical;
  std::optional<DependencyDef> dependencies;
  std::optional<std::string> description;
  std::string name;
  std::optional<std::string> restart;
  std::optional<std::string> status;
  OrderedJson to_json() const;
  static std::expected<ServiceSpec, std::string> from_json(const Json& value);
};

struct ServiceConfig {
  std::string context_name;
  ServiceSpec service;
  OrderedJson to_json() const;
  static std::expected<ServiceConfig, std::string> from_json(const Json& value);
};

// ---- action definition ----

struct AiConfig {
  std::optional<std::int64_t> max_tokens;
  std::optional<std::string> model;
  std::optional<std::string> system_prompt;
  std::optional<double> temperature;  // written as null when not finite
  OrderedJson to_json() const;
  static std::expected<AiConfig, std::string> from_json(const Json& value);
};

struct ActionDep {
  std::string action;
  std::optional<std::string> dep_type;
  OrderedJson to_json() const;
  static std::expected<ActionDep, std::string> from_json(const Json& value);
};

struct HealthCheckPolicy {
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> retries;
  std::optional<std::int64_t> start_period_ms;
  std::optional<std::int64_t> timeout_ms;
  OrderedJson to_json() const;
  static std::expected<HealthCheckPolicy, std::string> from_json(const Json& value);
};

struct HealthCheck {
  std::optional<std::string> action;
  std::optional<HealthCheckPolicy> health_check_policy;
  std::optional<std::string> http_url;
  std::optional<std::string> openrpc_http_url;
  std::optional<std::string> openrpc_socket;
  std::optional<std::int64_t> tcp_port;
  OrderedJson to_json() const;
  static std::expected<HealthCheck, std::string> from_json(const Json& value);
};

struct KillOther {
  std::optional<std::string> action;
  std::optional<std::vector<std::int64_t>> port;
  std::optional<std::vector<std::string>> process_filters;
  std::optional<std::vector<std::string>> socket;
  OrderedJson to_json() const;
  static std::expected<KillOther, std::string> from_json(const Json& value);
};

struct RetryPolicy {
  std::optional<bool> backoff;
  std::optional<std::int64_t> delay_ms;
  std::optional<std::int64_t> max_attempts;
  std::optional<std::int64_t> max_delay_ms;
  std::optional<std::int64_t> stability_period_ms;
  std::optional<std::int64_t> start_timeout_ms;
  OrderedJson to_json() const;
  static std::expected<RetryPolicy, std::string> from_json(const Json& value);
};

struct SchedulePolicy {
  std::optional<std::string> cron;
  std::optional<std::int64_t> end_time;
  std::optional<std::int64_t> interval_ms;
  std::optional<std::int64_t> nr_of_instances;
  std::optional<std::int64_t> start_time;
  OrderedJson to_json() const;
  static std::expected<SchedulePolicy, std::string> from_json(const Json& value);
};

struct ActionSpec {
  std::optional<AiConfig> ai_config;
  std::optional<std::vector<ActionDep>> depends_on;
  std::optional<std::string> description;
  std::optional<std::string> dir;
  // Sorted by key, so one definition always gives the same bytes.
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::vector<HealthCheck>> health_checks;
  std::optional<std::string> input_schema;
  std::optional<std::string> interpreter;
  std::optional<bool> is_process;
  std::optional<KillOther> kill_other;
  std::optional<std::int64_t> log_level_max;
  std::string name;
  std::optional<RetryPolicy> retry_policy;
  std::optional<SchedulePolicy> schedule_policy;
  std::string script;
  std::optional<std::string> stop_signal;
  std::optional<std::int64_t> stop_timeout_ms;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::int64_t> timeout_ms;
  std::optional<bool> tty;
  OrderedJson to_json() const;
  static std::expected<ActionSpec, std::string> from_json(const Json& value);
};

// ---- parameter records ----

struct ServiceSetInput {
  ServiceConfig config;
  OrderedJson to_json() const;
  static std::expected<ServiceSetInput, std::string> from_json(const Json& value);
};

struct ActionSetInput {
  ActionSpec spec;
  std::optional<std::string> context;
  OrderedJson to_json() const;
  static std::expected<ActionSetInput, std::string> from_json(const Json& value);
};

struct ServiceStatusInput {
  std::string name;
  std::optional<std::string> context;
  OrderedJson to_json() const;
  static std::expected<ServiceStatusInput, std::string> from_json(const Json& value);
};

struct ServiceRestartInput {
  std::string name;
  std::optional<std::string> context;
  OrderedJson to_json() const;
  static std::expected<ServiceRestartInput, std::string> from_json(const Json& value);
};

struct ServiceStopInput {
  std::string name;
  std::optional<std::string> context;
  std::optional<bool> remove_jobs;
  OrderedJson to_json() const;
  static std::expected<ServiceStopInput, std::string> from_json(const Json& value);
};

// ---- result records ----
// from_json accepts an object (unknown keys skipped, null optional keys
// absent) or an array read positionally, and names the first problem found.
// The definition and parameter records read only objects, by the same rules.

struct ServiceSetOutput {
  bool ok = false;
  OrderedJson to_json() const;
  static std::expected<ServiceSetOutput, std::string> from_json(const Json& value);
};

struct ActionSetOutput {
  bool ok = false;
  OrderedJson to_json() const;
  static std::expected<ActionSetOutput, std::string> from_json(const Json& value);
};

struct ServiceStopOutput {
  std::int64_t cancelled = 0;
  bool ok = false;
  OrderedJson to_json() const;
  static std::expected<ServiceStopOutput, std::string> from_json(const Json& value);
};

struct ServiceRestartOutput {
  std::int64_t job_id = 0;
  bool ok = false;
  OrderedJson to_json() const;
  static std::expected<ServiceRestartOutput, std::string> from_json(const Json& value);
};

struct ServiceStatusOutput {
  std::optional<std::int64_t> current_run_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> pid;
  std::optional<std::int64_t> restarts;
  std::optional<std::string> state;
  OrderedJson to_json() const;
  static std::expected<ServiceStatusOutput, std::string> from_json(const Json& value);
};

// ---- the client ----

template <typename T>
using Call = asio::awaitable<std::expected<T, OpenRpcError>>;

class VornProcRPCAPIClient {
 public:
  explicit VornProcRPCAPIClient(openrpc::OpenRpcTransport transport) : transport_(std::move(transport)) {}

  // Each sends its method ("service.set", "action.set", ...) and returns the
  // transport's result or error unchanged.
  [[nodiscard]] Call<ServiceSetOutput> service_set(ServiceSetInput params) const;
  [[nodiscard]] Call<ActionSetOutput> action_set(ActionSetInput params) const;
  [[nodiscard]] Call<ServiceStatusOutput> service_status(ServiceStatusInput params) const;
  [[nodiscard]] Call<ServiceStopOutput> service_stop(ServiceStopInput params) const;
  [[nodiscard]] Call<ServiceRestartOutput> service_restart(ServiceRestartInput params) const;

  const openrpc::OpenRpcTransport& transport() const { return transport_; }

 private:
  openrpc::OpenRpcTransport transport_;
};

// A client over the Unix socket at `path`, once something accepts a
// connection there (Connection "Failed to connect to {path}: ..." otherwise).
[[nodiscard]] Call<VornProcRPCAPIClient> connect_socket(std::string path);

}  // namespace vorn::proc_sdk
