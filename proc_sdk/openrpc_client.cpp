#include "vorn/proc_sdk/openrpc_client.hpp"

#include <cmath>
#include <limits>

namespace vorn::proc_sdk {

namespace {

// ---- writing ----

OrderedJson value(const std::string& s) { return s; }
OrderedJson value(std::int64_t v) { return v; }
OrderedJson value(bool v) { return v; }
OrderedJson value(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }

template <typename Record>
requires requires(const Record& r) { r.to_json(); }
OrderedJson value(const Record& r) { return r.to_json(); }

template <typename T>
OrderedJson value(const std::vector<T>& list) {
  OrderedJson array = OrderedJson::array();
  for (const auto& item : list) array.push_back(value(item));
  return array;
}

OrderedJson value(const std::map<std::string, std::string>& map) {
  OrderedJson object = OrderedJson::object();
  for (const auto& [k, v] : map) object[k] = v;
  return object;
}

// Emits keys in the order they are added; absent optional keys are skipped.
class Writer {
 public:
  template <typename T>
  Writer& always(const char* key, const T& v) {
    json_[key] = value(v);
    return *this;
  }
  template <typename T>
  Writer& if_set(const char* key, const std::optional<T>& v) {
    if (v) json_[key] = value(*v);
    return *this;
  }
  OrderedJson done() { return std::move(json_); }

 private:
  OrderedJson json_ = OrderedJson::object();
};

// ---- reading ----

std::string found(const Json& v) {
  if (v.is_number_float()) return "floating point " + v.dump();
  if (v.is_number()) return "integer " + v.dump();
  if (v.is_string()) return "string " + v.dump();
  return v.type_name();
}

// A result record's members, by name from an object or by position from an
// array of exactly as many elements as the record has keys.
class Fields {
 public:
  static std::expected<Fields, std::string> open(const Json& v, std::initializer_list<const char*> keys) {
    if (v.is_array() && v.size() != keys.size()) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " +
                             std::to_string(keys.size()) + " elements");
    }
    if (!v.is_object() && !v.is_array())
      return std::unexpected("invalid type: " + found(v) + ", expected an object");
    return Fields(v, keys);
  }

  // Each returns the problem with `key`, or nullopt when `out` was read.
  std::optional<std::string> read(const char* key, bool& out) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return missing(key, v);
    if (!v->is_boolean()) return wrong(key, *v, "a boolean");
    out = v->get<bool>();
    return std::nullopt;
  }
  std::optional<std::string> read(const char* key, std::int64_t& out) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return missing(key, v);
    return integer(key, *v, out);
  }
  std::optional<std::string> read(const char* key, std::optional<std::int64_t>& out) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    std::int64_t n = 0;
    if (auto problem = integer(key, *v, n)) return problem;
    out = n;
    return std::nullopt;
  }
  std::optional<std::string> read(const char* key, std::optional<std::string>& out) const {
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return wrong(key, *v, "a string");
    out = v->get<std::string>();
    return std::nullopt;
  }

 private:
  Fields(const Json& v, std::initializer_list<const char*> keys) : value_(v), keys_(keys) {}

  const Json* find(const char* key) const {
    if (value_.is_object()) {
      const auto it = value_.find(key);
      return it == value_.end() ? nullptr : &*it;
    }
    std::size_t i = 0;
    for (const char* k : keys_) {
      if (std::string_view(k) == key) return &value_[i];
      ++i;
    }
    return nullptr;
  }
  static std::string missing(const char* key, const Json* v) {
    if (v == nullptr) return std::string("missing field `") + key + "`";
    return wrong(key, *v, "a value");
  }
  static std::string wrong(const char* key, const Json& v, const char* expected) {
    return std::string("invalid type for `") + key + "`: " + found(v) + ", expected " + expected;
  }
  // Only JSON integers within signed 64 bits: no fraction, no exponent form.
  static std::optional<std::string> integer(const char* key, const Json& v, std::int64_t& out) {
    if (const auto n = openrpc::json_int64(v)) {
      out = *n;
      return std::nullopt;
    }
    return std::string("invalid value for `") + key + "`: " + found(v) + ", expected a signed 64-bit integer";
  }

  const Json& value_;
  std::initializer_list<const char*> keys_;
};

// Reads the members named by `keys` into `out...`, in that order; the first
// problem found, or nullopt.
template <typename... T>
std::optional<std::string> read_members(const Json& v, std::initializer_list<const char*> keys, T&... out) {
  auto fields = Fields::open(v, keys);
  if (!fields) return std::move(fields.error());
  const char* const* key = keys.begin();
  std::optional<std::string> problem;
  ((problem = problem ? std::move(problem) : fields->read(*key++, out)), ...);
  return problem;
}

}  // namespace

OrderedJson DependencyDef::to_json() const {
  return Writer()
      .if_set("after", after)
      .if_set("conflicts", conflicts)
      .if_set("requires", requires_)
      .if_set("wants", wants)
      .done();
}

OrderedJson ServiceSpec::to_json() const {
  return Writer()
      .if_set("actions", actions)
      .if_set("class", class_name)
      .if_set("critical", critical)
      .if_set("dependencies", dependencies)
      .if_set("description", description)
      .always("name", name)
      .if_set("restart", restart)
      .if_set("status", status)
      .done();
}

OrderedJson ServiceConfig::to_json() const {
  return Writer().always("context_name", context_name).always("service", service).done();
}

OrderedJson AiConfig::to_json() const {
  return Writer()
      .if_set("max_tokens", max_tokens)
      .if_set("model", model)
      .if_set("system_prompt", system_prompt)
      .if_set("temperature", temperature)
      .done();
}

OrderedJson ActionDep::to_json() const {
  return Writer().always("action", action).if_set("dep_type", dep_type).done();
}

OrderedJson HealthCheckPolicy::to_json() const {
  return Writer()
      .if_set("interval_ms", interval_ms)
      .if_set("retries", retries)
      .if_set("start_period_ms", start_period_ms)
      .if_set("timeout_ms", timeout_ms)
      .done();
}

OrderedJson HealthCheck::to_json() const {
  return Writer()
      .if_set("action", action)
      .if_set("health_check_policy", health_check_policy)
      .if_set("http_url", http_url)
      .if_set("openrpc_http_url", openrpc_http_url)
      .if_set("openrpc_socket", openrpc_socket)
      .if_set("tcp_port", tcp_port)
      .done();
}

OrderedJson KillOther::to_json() const {
  return Writer()
      .if_set("action", action)
      .if_set("port", port)
      .if_set("process_filters", process_filters)
      .if_set("socket", socket)
      .done();
}

OrderedJson RetryPolicy::to_json() const {
  return Writer()
      .if_set("backoff", backoff)
      .if_set("delay_ms", delay_ms)
      .if_set("max_attempts", max_attempts)
      .if_set("max_delay_ms", max_delay_ms)
      .if_set("stability_period_ms", stability_period_ms)
      .if_set("start_timeout_ms", start_timeout_ms)
      .done();
}

OrderedJson SchedulePolicy::to_json() const {
  return Writer()
      .if_set("cron", cron)
      .if_set("end_time", end_time)
      .if_set("interval_ms", interval_ms)
      .if_set("nr_of_instances", nr_of_instances)
      .if_set("start_time", start_time)
      .done();
}

OrderedJson ActionSpec::to_json() const {
  return Writer()
      .if_set("ai_config", ai_config)
      .if_set("depends_on", depends_on)
      .if_set("description", description)
      .if_set("dir", dir)
      .if_set("env", env)
      .if_set("health_checks", health_checks)
      .if_set("input_schema", input_schema)
      .if_set("interpreter", interpreter)
      .if_set("is_process", is_process)
      .if_set("kill_other", kill_other)
      .if_set("log_level_max", log_level_max)
      .always("name", name)
      .if_set("retry_policy", retry_policy)
      .if_set("schedule_policy", schedule_policy)
      .always("script", script)
      .if_set("stop_signal", stop_signal)
      .if_set("stop_timeout_ms", stop_timeout_ms)
      .if_set("tags", tags)
      .if_set("timeout_ms", timeout_ms)
      .if_set("tty", tty)
      .done();
}

OrderedJson ServiceSetInput::to_json() const { return Writer().always("config", config).done(); }

OrderedJson ActionSetInput::to_json() const {
  return Writer().always("spec", spec).if_set("context", context).done();
}

OrderedJson ServiceStatusInput::to_json() const {
  return Writer().always("name", name).if_set("context", context).done();
}

OrderedJson ServiceRestartInput::to_json() const {
  return Writer().always("name", name).if_set("context", context).done();
}

OrderedJson ServiceStopInput::to_json() const {
  return Writer().always("name", name).if_set("context", context).if_set("remove_jobs", remove_jobs).done();
}

std::expected<ServiceSetOutput, std::string> ServiceSetOutput::from_json(const Json& v) {
  ServiceSetOutput r;
  if (auto problem = read_members(v, {"ok"}, r.ok)) return std::unexpected(std::move(*problem));
  return r;
}

std::expected<ActionSetOutput, std::string> ActionSetOutput::from_json(const Json& v) {
  ActionSetOutput r;
  if (auto problem = read_members(v, {"ok"}, r.ok)) return std::unexpected(std::move(*problem));
  return r;
}

std::expected<ServiceStopOutput, std::string> ServiceStopOutput::from_json(const Json& v) {
  ServiceStopOutput r;
  if (auto problem = read_members(v, {"cancelled", "ok"}, r.cancelled, r.ok)) {
    return std::unexpected(std::move(*problem));
  }
  return r;
}

std::expected<ServiceRestartOutput, std::string> ServiceRestartOutput::from_json(const Json& v) {
  ServiceRestartOutput r;
  if (auto problem = read_members(v, {"job_id", "ok"}, r.job_id, r.ok))
    return std::unexpected(std::move(*problem));
  return r;
}

std::expected<ServiceStatusOutput, std::string> ServiceStatusOutput::from_json(const Json& v) {
  ServiceStatusOutput r;
  if (auto problem = read_members(v, {"current_run_id", "name", "pid", "restarts", "state"}, r.current_run_id,
                                  r.name, r.pid, r.restarts, r.state)) {
    return std::unexpected(std::move(*problem));
  }
  return r;
}

Call<ServiceSetOutput> VornProcRPCAPIClient::service_set(ServiceSetInput params) const {
  return transport_.call<ServiceSetOutput>("service.set", std::move(params));
}

Call<ActionSetOutput> VornProcRPCAPIClient::action_set(ActionSetInput params) const {
  return transport_.call<ActionSetOutput>("action.set", std::move(params));
}

Call<ServiceStatusOutput> VornProcRPCAPIClient::service_status(ServiceStatusInput params) const {
  return transport_.call<ServiceStatusOutput>("service.status", std::move(params));
}

Call<ServiceStopOutput> VornProcRPCAPIClient::service_stop(ServiceStopInput params) const {
  return transport_.call<ServiceStopOutput>("service.stop", std::move(params));
}

Call<ServiceRestartOutput> VornProcRPCAPIClient::service_restart(ServiceRestartInput params) const {
  return transport_.call<ServiceRestartOutput>("service.restart", std::move(params));
}

Call<VornProcRPCAPIClient> connect_socket(std::string path) {
  auto transport = co_await openrpc::OpenRpcTransport::unix_socket(std::move(path));
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  co_return VornProcRPCAPIClient(std::move(*transport));
}

}  // namespace vorn::proc_sdk
