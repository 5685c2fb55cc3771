/*
 * Tests for the process-manager records and builders. Writing must produce exact compact JSON,
 * with keys in a fixed order and absent optionals left out. Reading must reject wrong types,
 * fractions and out-of-range integers with a message that names the field's path. Read-back must
 * give the same bytes, and the builders must fold repeated or empty settings into the expected
 * records.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vorn/proc_sdk/builders.hpp"
#include "vorn/proc_sdk/openrpc_client.hpp"

namespace vorn::proc_sdk {
namespace {

// Compact one-line JSON of any record, so each expectation is a single exact string.
template <typename R>
std::string dump(const R& r) {
  return r.to_json().dump();
}

// A written key order is visible in the expected strings: ActionSpec keys come out alphabetically,
// while ServiceStopInput keeps name, context, remove_jobs.
TEST(RecordsTest, WritesKeysInOrderLeavingAbsentOnesOut) {
  ActionSpec full;
  full.name = "n";
  full.script = "s";
  full.env = std::map<std::string, std::string>{{"Z", "1"}, {"A", "2"}};
  full.ai_config = AiConfig{.temperature = 0.5};
  // The nullopt dep_type must vanish from the output, while "hard" is written as dep_type.
  full.depends_on = std::vector<ActionDep>{{"other", std::nullopt}, {"x", "hard"}};
  full.health_checks =
      std::vector<HealthCheck>{{.health_check_policy = HealthCheckPolicy{.interval_ms = 10, .retries = 3},
                                .openrpc_socket = "/s",
                                .tcp_port = -1}};
  // An empty socket vector is present and is written as [], unlike an absent field, which is
  // dropped.
  full.kill_other =
      KillOther{.port = std::vector<std::int64_t>{-80, 8080}, .socket = std::vector<std::string>{}};
  full.retry_policy = RetryPolicy{.backoff = true, .max_attempts = 3};
  // An empty but set policy is written as {}, and tty = false is still written because false is a
  // value, not absence.
  full.schedule_policy = SchedulePolicy{};
  full.tty = false;

  struct Case {
    const char* name;
    std::string json;
    const char* expected;
  } cases[] = {
      {"minimal action", dump(ActionSpec{.name = "a", .script = "run"}), R"({"name":"a","script":"run"})"},
      {"full action", dump(full),
       R"({"ai_config":{"temperature":0.5},"depends_on":[{"action":"other"},{"action":"x","dep_type":"hard"}],)"
       R"("env":{"A":"2","Z":"1"},"health_checks":[{"health_check_policy":{"interval_ms":10,"retries":3},)"
       R"("openrpc_socket":"/s","tcp_port":-1}],"kill_other":{"port":[-80,8080],"socket":[]},"name":"n",)"
       R"("retry_policy":{"backoff":true,"max_attempts":3},"schedule_policy":{},"script":"s","tty":false})"},
      {"NaN temperature", dump(AiConfig{.temperature = std::nan("")}), R"({"temperature":null})"},
      {"infinite temperature", dump(AiConfig{.temperature = std::numeric_limits<double>::infinity()}),
       R"({"temperature":null})"},
      {"empty dependencies", dump(ServiceSpec{.dependencies = DependencyDef{}, .name = "s"}),
       R"({"dependencies":{},"name":"s"})"},
      {"service",
       dump(ServiceConfig{"core",
                          {.actions = std::vector<std::string>{"a"},
                           .class_name = "c",
                           .critical = true,
                           .name = "s",
                           .restart = "r",
                           .status = "on"}}),
       R"({"context_name":"core","service":{"actions":["a"],"class":"c","critical":true,"name":"s","restart":"r","status":"on"}})"},
      {"stop with name", dump(ServiceStopInput{"s"}), R"({"name":"s"})"},
      {"stop with all", dump(ServiceStopInput{"s", "ctx", true}),
       R"({"name":"s","context":"ctx","remove_jobs":true})"},
      {"action set with context", dump(ActionSetInput{{.name = "a", .script = "b"}, "ctx"}),
       R"({"spec":{"name":"a","script":"b"},"context":"ctx"})"},
      {"status", dump(ServiceStatusInput{"s", std::nullopt}), R"({"name":"s"})"},
      {"restart", dump(ServiceRestartInput{"s", "c"}), R"({"name":"s","context":"c"})"},
      {"escapes", dump(ActionSpec{.name = "q\"\\\n\x01", .script = "x"}),
       R"({"name":"q\"\\\n\u0001","script":"x"})"},
  };
  // The case name is streamed into the failure message so a mismatch shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(c.json, c.expected) << c.name;
}

// The problem reading `text` as R, or nullopt when it reads.
template <typename R>
std::optional<std::string> problem(const char* text) {
  // A truthy result means the text read; otherwise its error() carries the message compared below.
  auto r = R::from_json(Json::parse(text));
  if (r) return std::nullopt;
  return r.error();
}

TEST(RecordsTest, ReadsResultsStrictly) {
  auto status = [](const char* text) { return ServiceStatusOutput::from_json(Json::parse(text)); };
  // Every status field is optional, so an empty object reads with everything unset.
  auto empty = status("{}");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->state || empty->pid || empty->name || empty->restarts || empty->current_run_id);
  // A null state counts as absent, and the unknown "extra" key with nested content is skipped.
  auto some = status(R"({"state":null,"pid":7,"extra":{"x":[1]}})");
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->state);
  EXPECT_EQ(some->pid, 7);
  // The array form fills fields in the alphabetical order current_run_id, name, pid, restarts,
  // state, so 42 lands in pid and "running" in state.
  auto positional = status(R"([1,"svc",42,0,"running"])");
  ASSERT_TRUE(positional) << positional.error();
  EXPECT_EQ(positional->state, "running");
  EXPECT_EQ(positional->pid, 42);

  struct Case {
    const char* name;
    std::optional<std::string> problem;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"ok plus unknown key", problem<ServiceSetOutput>(R"({"ok":true,"x":1})"), nullptr},
      {"missing ok", problem<ServiceSetOutput>("{}"), "missing field `ok`"},
      {"ok as string", problem<ActionSetOutput>(R"({"ok":"yes"})"),
       "invalid type for `ok`: string \"yes\", expected a boolean"},
      {"fractional cancelled", problem<ServiceStopOutput>(R"({"cancelled":1.5,"ok":true})"),
       "invalid value for `cancelled`: floating point 1.5, expected a signed 64-bit integer"},
      {"exponent job id", problem<ServiceRestartOutput>(R"({"job_id":1e3,"ok":true})"),
       "invalid value for `job_id`: floating point 1000.0, expected a signed 64-bit integer"},
      {"pid beyond 64 bits", problem<ServiceStatusOutput>(R"({"pid":9223372036854775808})"),
       "invalid value for `pid`: integer 9223372036854775808, expected a signed 64-bit integer"},
      {"pid at the limit", problem<ServiceStatusOutput>(R"({"pid":-9223372036854775808})"), nullptr},
      {"short array", problem<ServiceStopOutput>("[1]"), "invalid length 1, expected 2 elements"},
      {"positional", problem<ServiceStopOutput>("[1,true]"), nullptr},
      {"not an object", problem<ServiceSetOutput>("true"), "invalid type: boolean, expected an object"},
      {"required null", problem<ServiceSetOutput>(R"({"ok":null})"),
       "invalid type for `ok`: null, expected a value"},
  };
  for (const auto& c : cases) {
    if (c.error == nullptr) {
      // gtest evaluates the streamed message only on failure, so *c.problem is dereferenced only
      // when a problem exists.
      EXPECT_FALSE(c.problem) << c.name << ": " << *c.problem;
    } else {
      EXPECT_EQ(c.problem, c.error) << c.name;
    }
  }
}

// The process manager reads what the client writes with the same records:
// reading a record back and writing it again gives the same bytes.
TEST(RecordsTest, DefinitionsReadBackToTheSameBytes) {
  // The script holds a quoted path with a space, which must survive the write, read and write
  // cycle byte for byte.
  const auto def =
      ServiceBuilder("svc")
          .context_name("core")
          .description("d")
          .critical(true)
          .requires_("db")
          .action(ActionBuilder("a", "/bin/prog --path '/home/J D'")
                      .env("K", "v")
                      .interpreter("exec")
                      .stop_timeout_ms(10000)
                      .retry_policy(RetryPolicy{.backoff = true, .delay_ms = 2000, .max_attempts = 5})
                      .health_checks({HealthCheck{
                          .health_check_policy = HealthCheckPolicy{.interval_ms = 2000, .retries = 3},
                          .openrpc_socket = "/s.sock"}})
                      .kill_other(KillOther{.socket = std::vector<std::string>{"/s.sock"}})
                      .ai_config(AiConfig{.temperature = 0.5}))
          .build();
  // The spec is written, read back and written again; equal bytes show that reading loses and
  // reorders nothing.
  const std::string action = ActionSetInput{def.actions.front(), "ctx"}.to_json().dump();
  const auto action_back = ActionSetInput::from_json(Json::parse(action));
  ASSERT_TRUE(action_back) << action_back.error();
  EXPECT_EQ(action_back->to_json().dump(), action);
  const std::string service = ServiceSetInput{def.config}.to_json().dump();
  const auto service_back = ServiceSetInput::from_json(Json::parse(service));
  ASSERT_TRUE(service_back) << service_back.error();
  EXPECT_EQ(service_back->to_json().dump(), service);
  // The status record's keys are written alphabetically, whatever order the initializer names them
  // in.
  const ServiceStatusOutput status{
      .current_run_id = 1, .name = "svc", .pid = 42, .restarts = 0, .state = "running"};
  EXPECT_EQ(status.to_json().dump(),
            R"({"current_run_id":1,"name":"svc","pid":42,"restarts":0,"state":"running"})");
  EXPECT_EQ(ServiceStatusOutput::from_json(Json::parse(status.to_json().dump()))->to_json().dump(),
            status.to_json().dump());
}

// The errors carry a dotted path with array indices, such as spec.health_checks[0].tcp_port, down
// to the failing value.
TEST(RecordsTest, ReadsDefinitionsStrictly) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"spec":{"name":5,"script":"x"}})", "invalid type for `spec.name`: integer 5, expected a string"},
      {R"({"spec":{"script":"x"}})", "missing field `spec.name`"},
      {R"({})", "missing field `spec`"},
      {R"({"spec":{"name":"a","script":"x","env":{"K":1}}})",
       "invalid type for `spec.env.K`: integer 1, expected a string"},
      {R"({"spec":{"name":"a","script":"x","stop_timeout_ms":1.5}})",
       "invalid value for `spec.stop_timeout_ms`: floating point 1.5, expected a signed 64-bit integer"},
      {R"({"spec":{"name":"a","script":"x","stop_timeout_ms":9223372036854775808}})",
       "invalid value for `spec.stop_timeout_ms`: integer 9223372036854775808, expected a signed 64-bit "
       "integer"},
      {R"({"spec":{"name":"a","script":"x","health_checks":[{"tcp_port":"80"}]}})",
       "invalid value for `spec.health_checks[0].tcp_port`: string \"80\", expected a signed 64-bit integer"},
      {R"({"spec":{"name":"a","script":"x","kill_other":[]}})",
       "invalid type for `spec.kill_other`: array, expected an object"},
      {R"([1])", "invalid type: array, expected an object"},
  };
  for (const auto& c : cases) {
    const auto r = ActionSetInput::from_json(Json::parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
  // The null env reads as unset, and the unknown top-level key "x" is ignored rather than
  // rejected.
  const auto nulls =
      ActionSetInput::from_json(Json::parse(R"({"spec":{"name":"a","script":"x","env":null},"x":1})"));
  ASSERT_TRUE(nulls) << nulls.error();
  EXPECT_FALSE(nulls->spec.env) << "null is absent; unknown keys are skipped";
}

TEST(BuildersTest, ServiceAndActions) {
  auto bare = ServiceBuilder("svc").build();
  // context_name is written even when empty, while the service object carries only its name.
  EXPECT_EQ(dump(bare.config), R"({"context_name":"","service":{"name":"svc"}})");
  EXPECT_TRUE(bare.actions.empty());

  // Later calls override earlier ones: critical(false) leaves no critical key, and the empty
  // class_name leaves no class key.
  auto two = ServiceBuilder("svc")
                 .context_name("core")
                 .description("d")
                 .class_name("")
                 .status("enabled")
                 .critical(true)
                 .critical(false)
                 .requires_("db")
                 .action(ActionBuilder("first", "a").env("K", "1").env("K", "2").env("J", "3"))
                 .action(ActionBuilder("second", "b").interpreter("exec").stop_timeout_ms(500))
                 .build();
  EXPECT_EQ(
      dump(two.config),
      R"({"context_name":"core","service":{"actions":["first","second"],"dependencies":{"requires":["db"]},)"
      R"("description":"d","name":"svc","status":"enabled"}})");
  ASSERT_EQ(two.actions.size(), 2u);
  EXPECT_EQ(dump(two.actions[0]), R"({"env":{"J":"3","K":"2"},"name":"first","script":"a"})");
  EXPECT_EQ(dump(two.actions[1]),
            R"({"interpreter":"exec","name":"second","script":"b","stop_timeout_ms":500})");

  // Each after() appends, and with no requires the dependencies hold only the after list.
  auto after_only = ServiceBuilder("s").after("x").after("y").build();
  EXPECT_EQ(dump(after_only.config.service), R"({"dependencies":{"after":["x","y"]},"name":"s"})");
  EXPECT_EQ(dump(ActionBuilder("a", "s").build()), R"({"name":"a","script":"s"})");
}

}  // namespace
}  // namespace vorn::proc_sdk
