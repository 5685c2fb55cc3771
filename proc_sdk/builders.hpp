// Short ways to describe a service and its actions. Builders are used by
// value: each setter takes the builder and gives it back, so calls chain;
// build() consumes it. Plain values; no checks are made on what is set.
#pragma once

#include <string>
#include <vector>

#include "vorn/proc_sdk/openrpc_client.hpp"

namespace vorn::proc_sdk {

// A service definition ready to register: the service and its actions in the
// order they were added.
struct ServiceBuildResult {
  ServiceConfig config;
  std::vector<ActionSpec> actions;
};

class ActionBuilder {
 public:
  ActionBuilder(std::string name, std::string script);

  // Sets one environment variable, replacing an earlier value of `key`.
  ActionBuilder env(std::string key, std::string value) &&;
  ActionBuilder ai_config(AiConfig value) &&;
  ActionBuilder depends_on(std::vector<ActionDep> value) &&;
  ActionBuilder description(std::string value) &&;
  ActionBuilder dir(std::string value) &&;
  ActionBuilder health_checks(std::vector<HealthCheck> value) &&;
  ActionBuilder input_schema(std::string value) &&;
  ActionBuilder interpreter(std::string value) &&;
  ActionBuilder is_process(bool value) &&;
  ActionBuilder kill_other(KillOther value) &&;
  ActionBuilder log_level_max(std::int64_t value) &&;
  ActionBuilder retry_policy(RetryPolicy value) &&;
  ActionBuilder schedule_policy(SchedulePolicy value) &&;
  ActionBuilder stop_signal(std::string value) &&;
  ActionBuilder stop_timeout_ms(std::int64_t value) &&;
  ActionBuilder tags(std::vector<std::string> value) &&;
  ActionBuilder timeout_ms(std::int64_t value) &&;
  ActionBuilder tty(bool value) &&;

  ActionSpec build() &&;

 private:
  ActionSpec spec_;
};

class ServiceBuilder {
 public:
  explicit ServiceBuilder(std::string name);

  ServiceBuilder context_name(std::string value) &&;
  ServiceBuilder description(std::string value) &&;
  ServiceBuilder class_name(std::string value) &&;  // the key "class"
  ServiceBuilder status(std::string value) &&;
  ServiceBuilder critical(bool value) &&;
  // Append one service name to the dependency lists.
  ServiceBuilder requires_(std::string service) &&;
  ServiceBuilder after(std::string service) &&;
  // Appends the action; its name joins the service's action list.
  ServiceBuilder action(ActionBuilder action) &&;

  // Empty texts and lists become absent keys; critical is present only when true.
  ServiceBuildResult build() &&;

 private:
  std::string name_;
  std::string context_name_;
  std::string description_;
  std::string class_name_;
  std::string status_;
  std::vector<std::string> action_names_;
  std::vector<ActionSpec> actions_;
  std::vector<std::string> requires_list_;
  std::vector<std::string> after_;
  bool critical_ = false;
};

}  // namespace vorn::proc_sdk
