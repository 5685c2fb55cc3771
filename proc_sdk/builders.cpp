/*
 * Fluent builders assemble an action spec and a service config by value. Each setter is
 * rvalue-qualified: it moves its argument in and returns the builder moved on, so calls chain on a
 * temporary. ServiceBuilder::action builds the given action at once, keeping its name for the
 * service and its spec for the result. build() turns empty strings and lists into absent
 * optionals, adds dependencies only if requires_ or after was called, and sets critical only when
 * true. It moves everything out, so a builder is spent after build.
 */
#include "vorn/proc_sdk/builders.hpp"

namespace vorn::proc_sdk {

ActionBuilder::ActionBuilder(std::string name, std::string script) {
  spec_.name = std::move(name);
  spec_.script = std::move(script);
}

ActionBuilder ActionBuilder::env(std::string key, std::string value) && {
  // The map is made on first use, so an action with no env call keeps it absent. A repeated key
  // overwrites the earlier value.
  if (!spec_.env) spec_.env.emplace();
  (*spec_.env)[std::move(key)] = std::move(value);
  return std::move(*this);
}

// Defines one setter per ActionSpec field, assigning the value as given, so an empty string or
// list is stored as is.
#define VORN_ACTION_SETTER(field, type)              \
  ActionBuilder ActionBuilder::field(type value)&& { \
    spec_.field = std::move(value);                  \
    return std::move(*this);                         \
  }

VORN_ACTION_SETTER(ai_config, AiConfig)
VORN_ACTION_SETTER(depends_on, std::vector<ActionDep>)
VORN_ACTION_SETTER(description, std::string)
VORN_ACTION_SETTER(dir, std::string)
VORN_ACTION_SETTER(health_checks, std::vector<HealthCheck>)
VORN_ACTION_SETTER(input_schema, std::string)
VORN_ACTION_SETTER(interpreter, std::string)
VORN_ACTION_SETTER(is_process, bool)
VORN_ACTION_SETTER(kill_other, KillOther)
VORN_ACTION_SETTER(log_level_max, std::int64_t)
VORN_ACTION_SETTER(retry_policy, RetryPolicy)
VORN_ACTION_SETTER(schedule_policy, SchedulePolicy)
VORN_ACTION_SETTER(stop_signal, std::string)
VORN_ACTION_SETTER(stop_timeout_ms, std::int64_t)
VORN_ACTION_SETTER(tags, std::vector<std::string>)
VORN_ACTION_SETTER(timeout_ms, std::int64_t)
VORN_ACTION_SETTER(tty, bool)

#undef VORN_ACTION_SETTER

ActionSpec ActionBuilder::build() && { return std::move(spec_); }

ServiceBuilder::ServiceBuilder(std::string name) : name_(std::move(name)) {}

// Stores into ServiceBuilder members. Empty strings are dropped later, in build().
#define VORN_SERVICE_SETTER(method, member, type)       \
  ServiceBuilder ServiceBuilder::method(type value)&& { \
    member = std::move(value);                          \
    return std::move(*this);                            \
  }

VORN_SERVICE_SETTER(context_name, context_name_, std::string)
VORN_SERVICE_SETTER(description, description_, std::string)
VORN_SERVICE_SETTER(class_name, class_name_, std::string)
VORN_SERVICE_SETTER(status, status_, std::string)
VORN_SERVICE_SETTER(critical, critical_, bool)

#undef VORN_SERVICE_SETTER

ServiceBuilder ServiceBuilder::requires_(std::string service) && {
  // Calls accumulate in order, and duplicates are kept.
  requires_list_.push_back(std::move(service));
  return std::move(*this);
}

ServiceBuilder ServiceBuilder::after(std::string service) && {
  after_.push_back(std::move(service));
  return std::move(*this);
}

ServiceBuilder ServiceBuilder::action(ActionBuilder action) && {
  ActionSpec spec = std::move(action).build();
  // The name is copied before the spec is moved, so the name list and the specs stay in the same
  // order.
  action_names_.push_back(spec.name);
  actions_.push_back(std::move(spec));
  return std::move(*this);
}

ServiceBuildResult ServiceBuilder::build() && {
  // Moves the string out only when it is not empty, leaving the member moved-from. This is
  // acceptable only because build() consumes the builder.
  auto present = [](std::string& s) {
    return s.empty() ? std::nullopt : std::optional<std::string>(std::move(s));
  };
  auto present_list = [](std::vector<std::string>& v) {
    return v.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::move(v));
  };
  ServiceBuildResult result;
  result.config.context_name = std::move(context_name_);
  ServiceSpec& spec = result.config.service;
  spec.name = std::move(name_);
  spec.description = present(description_);
  spec.class_name = present(class_name_);
  spec.status = present(status_);
  spec.actions = present_list(action_names_);
  // With only after given, dependencies holds after and leaves requires_ absent.
  if (!requires_list_.empty() || !after_.empty()) {
    spec.dependencies =
        DependencyDef{.after = present_list(after_), .requires_ = present_list(requires_list_)};
  }
  // false leaves spec.critical at its default.
  if (critical_) spec.critical = true;
  result.actions = std::move(actions_);
  return result;
}

}  // namespace vorn::proc_sdk
