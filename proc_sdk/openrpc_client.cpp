/*
 * Converts the process manager's definition, parameter and result records to and from JSON, and
 * sends each client call under its method name through the transport. Writing goes through Writer,
 * which adds keys in call order and leaves out unset optionals. Definition and parameter records
 * are read by ObjectReader over one members() list per type; they accept only objects and report
 * problems with dotted key paths. Result records are read by read_members, which also takes a
 * positional array. Every reader stops at the first problem and returns it as text instead of a
 * record.
 */
#include "vorn/proc_sdk/openrpc_client.hpp"

#include <cmath>
#include <limits>

namespace vorn::proc_sdk {

namespace {

// ---- writing ----

OrderedJson value(const std::string& s) { return s; }
OrderedJson value(std::int64_t v) { return v; }
OrderedJson value(bool v) { return v; }
// A NaN or infinite double is written as null. Readers treat null as absent, so such a value, for
// example a NaN temperature, comes back unset.
OrderedJson value(double v) { return std::isfinite(v) ? OrderedJson(v) : OrderedJson(nullptr); }

template <typename Record>
requires requires(const Record& r) { r.to_json(); }
// Any type with to_json() is written as its own JSON, so records nest; for example, an
// ActionSpec's retry_policy becomes an inner object.
OrderedJson value(const Record& r) { return r.to_json(); }

template <typename T>
OrderedJson value(const std::vector<T>& list) {
  // Lists keep their element order, and each element goes through the matching value() overload.
  OrderedJson array = OrderedJson::array();
  for (const auto& item : list) array.push_back(value(item));
  return array;
}

// std::map iterates in key order, so environment variables are always written sorted by name,
// whatever order they were set in.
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
  // An unset optional adds nothing, so the key is absent rather than null. A set optional is
  // written even when it holds an empty string or list.
  template <typename T>
  Writer& if_set(const char* key, const std::optional<T>& v) {
    if (v) json_[key] = value(*v);
    return *this;
  }
  // Moves the built object out, which spends the Writer; it is used only as a temporary at the end
  // of each to_json chain.
  OrderedJson done() { return std::move(json_); }

 private:
  OrderedJson json_ = OrderedJson::object();
};

// ---- reading ----

std::string found(const Json& v) {
  // The float test must come first because floats also count as numbers. Numbers and strings
  // include their text, for example "floating point 1.5", while other kinds give only a type name
  // such as "null" or "object".
  if (v.is_number_float()) return "floating point " + v.dump();
  if (v.is_number()) return "integer " + v.dump();
  if (v.is_string()) return "string " + v.dump();
  return v.type_name();
}

// A result record's members, by name from an object or by position from an
// array of exactly as many elements as the record has keys.
class Fields {
 public:
  // The length check comes first, so an array of the wrong size reports its length. For
  // ServiceStopOutput's two keys, a two-element array passes but three elements give "invalid
  // length 3, expected 2 elements".
  static std::expected<Fields, std::string> open(const Json& v, std::initializer_list<const char*> keys) {
    if (v.is_array() && v.size() != keys.size()) {
      return std::unexpected("invalid length " + std::to_string(v.size()) + ", expected " +
                             std::to_string(keys.size()) + " elements");
    }
    // Anything else, such as a string or null result, is refused with its type described.
    if (!v.is_object() && !v.is_array())
      return std::unexpected("invalid type: " + found(v) + ", expected an object");
    return Fields(v, keys);
  }

  // Each returns the problem with `key`, or nullopt when `out` was read.
  std::optional<std::string> read(const char* key, bool& out) const {
    const Json* v = find(key);
    // A null boolean is reported as a wrong type, "invalid type for `ok`: null, expected a value",
    // while an absent key gives "missing field `ok`".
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
    // Absent or null leaves `out` as it was, which is nullopt for a freshly made result record; a
    // present value must still be a valid integer.
    if (v == nullptr || v->is_null()) return std::nullopt;
    std::int64_t n = 0;
    if (auto problem = integer(key, *v, n)) return problem;
    out = n;
    return std::nullopt;
  }
  std::optional<std::string> read(const char* key, std::optional<std::string>& out) const {
    const Json* v = find(key);
    // As with integers, absent or null leaves the string unset; any other non-string value is a
    // wrong type.
    if (v == nullptr || v->is_null()) return std::nullopt;
    if (!v->is_string()) return wrong(key, *v, "a string");
    out = v->get<std::string>();
    return std::nullopt;
  }

 private:
  // Reachable only through open(), so every Fields has passed the shape checks.
  Fields(const Json& v, std::initializer_list<const char*> keys) : value_(v), keys_(keys) {}

  // An object is searched by name. For an array, the key's index in `keys_` is its position, so
  // with keys {"job_id", "ok"} the key "ok" reads element 1; open() has already ensured that the
  // element exists.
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
  // A null in a required member is named as a wrong type, not as missing.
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

  // Both members refer to the caller's data, so a Fields is valid only while read_members runs.
  const Json& value_;
  std::initializer_list<const char*> keys_;
};

// Reads the members named by `keys` into `out...`, in that order; the first
// problem found, or nullopt.
template <typename... T>
std::optional<std::string> read_members(const Json& v, std::initializer_list<const char*> keys, T&... out) {
  auto fields = Fields::open(v, keys);
  if (!fields) return std::move(fields.error());
  // The key pointer advances once per read, pairing each key with the output in the same place, so
  // `keys` and `out...` must name the same members in the same order. Once a problem is set, the
  // remaining reads are skipped.
  const char* const* key = keys.begin();
  std::optional<std::string> problem;
  ((problem = problem ? std::move(problem) : fields->read(*key++, out)), ...);
  return problem;
}

// ---- reading the definition and parameter records ----
// Where a problem is reported: the dotted path of keys from the record read.

std::string join(const std::string& path, std::string_view key) {
  // Top-level members get no prefix: the key "name" gives "name" at the top and "spec.name" inside
  // an ActionSetInput's spec.
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string wrong_type(const std::string& path, const Json& v, const char* expected) {
  return "invalid type for `" + path + "`: " + found(v) + ", expected " + expected;
}

// Declared ahead because records nest: reading an ActionSpec reads RetryPolicy, HealthCheck and
// others through the same read_value template, which calls members().
class ObjectReader;
void members(ObjectReader& r, DependencyDef& out);
void members(ObjectReader& r, ServiceSpec& out);
void members(ObjectReader& r, ServiceConfig& out);
void members(ObjectReader& r, AiConfig& out);
void members(ObjectReader& r, ActionDep& out);
void members(ObjectReader& r, HealthCheckPolicy& out);
void members(ObjectReader& r, HealthCheck& out);
void members(ObjectReader& r, KillOther& out);
void members(ObjectReader& r, RetryPolicy& out);
void members(ObjectReader& r, SchedulePolicy& out);
void members(ObjectReader& r, ActionSpec& out);
void members(ObjectReader& r, ServiceSetInput& out);
void members(ObjectReader& r, ActionSetInput& out);
void members(ObjectReader& r, ServiceStatusInput& out);
void members(ObjectReader& r, ServiceRestartInput& out);
void members(ObjectReader& r, ServiceStopInput& out);

template <typename Record>
requires requires(ObjectReader& r, Record& out) { members(r, out); }
// Declared before the list, map and object readers so that their calls can reach it when an
// element or member is itself a record.
std::optional<std::string> read_value(const Json& v, Record& out, const std::string& path);

std::optional<std::string> read_value(const Json& v, std::string& out, const std::string& path) {
  if (!v.is_string()) return wrong_type(path, v, "a string");
  out = v.get<std::string>();
  return std::nullopt;
}
std::optional<std::string> read_value(const Json& v, bool& out, const std::string& path) {
  if (!v.is_boolean()) return wrong_type(path, v, "a boolean");
  out = v.get<bool>();
  return std::nullopt;
}
std::optional<std::string> read_value(const Json& v, std::int64_t& out, const std::string& path) {
  // Unsigned JSON integers are accepted up to INT64_MAX; 9223372036854775808 falls through to the
  // error.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
    out = static_cast<std::int64_t>(v.get<std::uint64_t>());
    return std::nullopt;
  }
  // Negative and other signed integers are taken as they are. Floats are refused even when whole,
  // so 5.0 is reported as "floating point 5.0".
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return std::nullopt;
  }
  return "invalid value for `" + path + "`: " + found(v) + ", expected a signed 64-bit integer";
}
// Any number is accepted, integers included, so 1 reads as 1.0.
std::optional<std::string> read_value(const Json& v, double& out, const std::string& path) {
  if (!v.is_number()) return wrong_type(path, v, "a number");
  out = v.get<double>();
  return std::nullopt;
}
template <typename T>
std::optional<std::string> read_value(const Json& v, std::vector<T>& out, const std::string& path) {
  // Elements are read into fresh values and appended, with the index joined to the path, for
  // example "spec.tags[2]". At the first bad element the list holds only the elements before it.
  if (!v.is_array()) return wrong_type(path, v, "a list");
  out.clear();
  for (std::size_t i = 0; i < v.size(); ++i) {
    T item{};
    if (auto problem = read_value(v[i], item, path + "[" + std::to_string(i) + "]")) return problem;
    out.push_back(std::move(item));
  }
  return std::nullopt;
}
std::optional<std::string> read_value(const Json& v, std::map<std::string, std::string>& out,
                                      const std::string& path) {
  // Each value must be a string, and its key joins the path with a dot, for example
  // "spec.env.HOME".
  if (!v.is_object()) return wrong_type(path, v, "an object");
  out.clear();
  for (const auto& [key, item] : v.items()) {
    if (auto problem = read_value(item, out[key], join(path, key))) return problem;
  }
  return std::nullopt;
}

// The members of one object; the first problem found is kept and later
// reads are skipped. Unknown keys are skipped; a null counts as absent.
class ObjectReader {
 public:
  ObjectReader(const Json& object, std::string path) : object_(object), path_(std::move(path)) {}

  template <typename T>
  void required(const char* key, T& out) {
    // After the first problem every further call returns at once, so the reported problem is the
    // earliest one in the members() order.
    if (problem_) return;
    const Json* v = find(key);
    // Absent and null both count as missing here, giving for example "missing field
    // `spec.script`".
    if (v == nullptr) {
      problem_ = "missing field `" + join(path_, key) + "`";
      return;
    }
    problem_ = read_value(*v, out, join(path_, key));
  }
  template <typename T>
  void optional(const char* key, std::optional<T>& out) {
    if (problem_) return;
    const Json* v = find(key);
    if (v == nullptr) {
      // Absent or null resets the member, so it never keeps an earlier value.
      out.reset();
      return;
    }
    // Read into a temporary so that a failed read leaves `out` untouched.
    T value{};
    problem_ = read_value(*v, value, join(path_, key));
    if (!problem_) out = std::move(value);
  }
  // Called once, after members() has run, to move the result out.
  std::optional<std::string> problem() && { return std::move(problem_); }

 private:
  const Json* find(const char* key) const {
    const auto it = object_.find(key);
    // Null is treated as absent in this one place, so required and optional members agree on it.
    return it == object_.end() || it->is_null() ? nullptr : &*it;
  }

  // The reader refers to the caller's object and lives only inside read_value.
  const Json& object_;
  std::string path_;
  std::optional<std::string> problem_;
};

template <typename Record>
requires requires(ObjectReader& r, Record& out) { members(r, out); }
std::optional<std::string> read_value(const Json& v, Record& out, const std::string& path) {
  if (!v.is_object()) {
    // At the top level, where the path is empty, the message names no key; for example, an
    // ActionSpec read from a string gives "invalid type: string ..., expected an object".
    if (path.empty()) return "invalid type: " + found(v) + ", expected an object";
    return wrong_type(path, v, "an object");
  }
  // Each record's members() decides which keys are required and in what order they are checked;
  // unknown keys are never looked at.
  ObjectReader reader(v, path);
  members(reader, out);
  return std::move(reader).problem();
}

template <typename Record>
std::expected<Record, std::string> read_record(const Json& v) {
  // Starts from a value-initialised record so that unset optionals read as absent.
  Record out{};
  if (auto problem = read_value(v, out, "")) return std::unexpected(std::move(*problem));
  return out;
}

void members(ObjectReader& r, DependencyDef& out) {
  r.optional("after", out.after);
  r.optional("conflicts", out.conflicts);
  r.optional("requires", out.requires_);
  r.optional("wants", out.wants);
}
void members(ObjectReader& r, ServiceSpec& out) {
  r.optional("actions", out.actions);
  r.optional("class", out.class_name);
  r.optional("critical", out.critical);
  r.optional("dependencies", out.dependencies);
  r.optional("description", out.description);
  // Only name is required; every other ServiceSpec member may be absent or null.
  r.required("name", out.name);
  r.optional("restart", out.restart);
  r.optional("status", out.status);
}
void members(ObjectReader& r, ServiceConfig& out) {
  // Both members are required, so a config without its service is refused.
  r.required("context_name", out.context_name);
  r.required("service", out.service);
}
void members(ObjectReader& r, AiConfig& out) {
  r.optional("max_tokens", out.max_tokens);
  r.optional("model", out.model);
  r.optional("system_prompt", out.system_prompt);
  r.optional("temperature", out.temperature);
}
void members(ObjectReader& r, ActionDep& out) {
  r.required("action", out.action);
  r.optional("dep_type", out.dep_type);
}
void members(ObjectReader& r, HealthCheckPolicy& out) {
  r.optional("interval_ms", out.interval_ms);
  r.optional("retries", out.retries);
  r.optional("start_period_ms", out.start_period_ms);
  r.optional("timeout_ms", out.timeout_ms);
}
void members(ObjectReader& r, HealthCheck& out) {
  r.optional("action", out.action);
  r.optional("health_check_policy", out.health_check_policy);
  r.optional("http_url", out.http_url);
  r.optional("openrpc_http_url", out.openrpc_http_url);
  r.optional("openrpc_socket", out.openrpc_socket);
  r.optional("tcp_port", out.tcp_port);
}
void members(ObjectReader& r, KillOther& out) {
  r.optional("action", out.action);
  r.optional("port", out.port);
  r.optional("process_filters", out.process_filters);
  r.optional("socket", out.socket);
}
void members(ObjectReader& r, RetryPolicy& out) {
  r.optional("backoff", out.backoff);
  r.optional("delay_ms", out.delay_ms);
  r.optional("max_attempts", out.max_attempts);
  r.optional("max_delay_ms", out.max_delay_ms);
  r.optional("stability_period_ms", out.stability_period_ms);
  r.optional("start_timeout_ms", out.start_timeout_ms);
}
void members(ObjectReader& r, SchedulePolicy& out) {
  r.optional("cron", out.cron);
  r.optional("end_time", out.end_time);
  r.optional("interval_ms", out.interval_ms);
  r.optional("nr_of_instances", out.nr_of_instances);
  r.optional("start_time", out.start_time);
}
// When both name and script are absent, name is reported because it is read first.
void members(ObjectReader& r, ActionSpec& out) {
  r.optional("ai_config", out.ai_config);
  r.optional("depends_on", out.depends_on);
  r.optional("description", out.description);
  r.optional("dir", out.dir);
  r.optional("env", out.env);
  r.optional("health_checks", out.health_checks);
  r.optional("input_schema", out.input_schema);
  r.optional("interpreter", out.interpreter);
  r.optional("is_process", out.is_process);
  r.optional("kill_other", out.kill_other);
  r.optional("log_level_max", out.log_level_max);
  r.required("name", out.name);
  r.optional("retry_policy", out.retry_policy);
  r.optional("schedule_policy", out.schedule_policy);
  r.required("script", out.script);
  r.optional("stop_signal", out.stop_signal);
  r.optional("stop_timeout_ms", out.stop_timeout_ms);
  r.optional("tags", out.tags);
  r.optional("timeout_ms", out.timeout_ms);
  r.optional("tty", out.tty);
}
void members(ObjectReader& r, ServiceSetInput& out) { r.required("config", out.config); }
void members(ObjectReader& r, ActionSetInput& out) {
  r.required("spec", out.spec);
  r.optional("context", out.context);
}
void members(ObjectReader& r, ServiceStatusInput& out) {
  r.required("name", out.name);
  r.optional("context", out.context);
}
void members(ObjectReader& r, ServiceRestartInput& out) {
  r.required("name", out.name);
  r.optional("context", out.context);
}
void members(ObjectReader& r, ServiceStopInput& out) {
  r.required("name", out.name);
  r.optional("context", out.context);
  r.optional("remove_jobs", out.remove_jobs);
}

}  // namespace

// Each to_json lists the same keys as the matching members() and in the same order, so a
// definition record written and read back keeps its members, except non-finite doubles, which
// return unset.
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

// Each definition and parameter record is read through ObjectReader, so only a JSON object is
// accepted, never an array.
std::expected<DependencyDef, std::string> DependencyDef::from_json(const Json& v) {
  return read_record<DependencyDef>(v);
}
std::expected<ServiceSpec, std::string> ServiceSpec::from_json(const Json& v) {
  return read_record<ServiceSpec>(v);
}
std::expected<ServiceConfig, std::string> ServiceConfig::from_json(const Json& v) {
  return read_record<ServiceConfig>(v);
}
std::expected<AiConfig, std::string> AiConfig::from_json(const Json& v) { return read_record<AiConfig>(v); }
std::expected<ActionDep, std::string> ActionDep::from_json(const Json& v) {
  return read_record<ActionDep>(v);
}
std::expected<HealthCheckPolicy, std::string> HealthCheckPolicy::from_json(const Json& v) {
  return read_record<HealthCheckPolicy>(v);
}
std::expected<HealthCheck, std::string> HealthCheck::from_json(const Json& v) {
  return read_record<HealthCheck>(v);
}
std::expected<KillOther, std::string> KillOther::from_json(const Json& v) {
  return read_record<KillOther>(v);
}
std::expected<RetryPolicy, std::string> RetryPolicy::from_json(const Json& v) {
  return read_record<RetryPolicy>(v);
}
std::expected<SchedulePolicy, std::string> SchedulePolicy::from_json(const Json& v) {
  return read_record<SchedulePolicy>(v);
}
std::expected<ActionSpec, std::string> ActionSpec::from_json(const Json& v) {
  return read_record<ActionSpec>(v);
}
std::expected<ServiceSetInput, std::string> ServiceSetInput::from_json(const Json& v) {
  return read_record<ServiceSetInput>(v);
}
std::expected<ActionSetInput, std::string> ActionSetInput::from_json(const Json& v) {
  return read_record<ActionSetInput>(v);
}
std::expected<ServiceStatusInput, std::string> ServiceStatusInput::from_json(const Json& v) {
  return read_record<ServiceStatusInput>(v);
}
std::expected<ServiceRestartInput, std::string> ServiceRestartInput::from_json(const Json& v) {
  return read_record<ServiceRestartInput>(v);
}
std::expected<ServiceStopInput, std::string> ServiceStopInput::from_json(const Json& v) {
  return read_record<ServiceStopInput>(v);
}

// These result records always write every member; ServiceStatusOutput below writes only the
// members that are set.
OrderedJson ServiceSetOutput::to_json() const { return Writer().always("ok", ok).done(); }
OrderedJson ActionSetOutput::to_json() const { return Writer().always("ok", ok).done(); }
OrderedJson ServiceStopOutput::to_json() const {
  return Writer().always("cancelled", cancelled).always("ok", ok).done();
}
OrderedJson ServiceRestartOutput::to_json() const {
  return Writer().always("job_id", job_id).always("ok", ok).done();
}
OrderedJson ServiceStatusOutput::to_json() const {
  return Writer()
      .if_set("current_run_id", current_run_id)
      .if_set("name", name)
      .if_set("pid", pid)
      .if_set("restarts", restarts)
      .if_set("state", state)
      .done();
}

// Result records are read with read_members, so the manager may answer with an object or with an
// array whose elements follow the key order given here.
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

// Every member is optional: absent or null members stay unset, so a status without a state is
// accepted and matches none of the factory's state lists.
std::expected<ServiceStatusOutput, std::string> ServiceStatusOutput::from_json(const Json& v) {
  ServiceStatusOutput r;
  if (auto problem = read_members(v, {"current_run_id", "name", "pid", "restarts", "state"}, r.current_run_id,
                                  r.name, r.pid, r.restarts, r.state)) {
    return std::unexpected(std::move(*problem));
  }
  return r;
}

// Each client method forwards its parameters to the transport under one fixed method name, here
// "service.set", with the matching output record as the expected result type.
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

// Awaits the Unix socket connection; a failure is passed on unchanged as the transport's error,
// and the factory wraps it as NoProcessManager.
Call<VornProcRPCAPIClient> connect_socket(std::string path) {
  auto transport = co_await openrpc::OpenRpcTransport::unix_socket(std::move(path));
  if (!transport) co_return std::unexpected(std::move(transport.error()));
  co_return VornProcRPCAPIClient(std::move(*transport));
}

}  // namespace vorn::proc_sdk
