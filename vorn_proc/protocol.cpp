/*
 * Turns JSON-RPC requests into supervisor calls: `handle` picks the branch by method name,
 * `read_params` parses the params object into the client's record, and `action_from_spec` and
 * `service_from_config` check and convert those records into supervisor definitions. `split_words`
 * gives the action its argv without a shell. Results are built as output records and converted by
 * `wire`. "service.restart" and "service.stop" suspend in `settled` until the supervisor reports
 * the service settled or the wait limit passes, so other requests keep being served meanwhile.
 */
#include "protocol.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <memory>

namespace vorn::vorn_proc {

namespace asio = boost::asio;
using openrpc::Json;
using openrpc_server::RpcFault;

namespace {

// Counts a client may set are cut to this, as durations are to kMaxDuration.
constexpr std::int64_t kMaxCount = 1'000'000;

// The six characters `isspace` accepts in the "C" locale, tested directly so the locale does not
// matter.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Action names become log file names: letters, digits, '.', '_', '-', and
// neither "." nor "..".
bool plain_name(std::string_view name) {
  // The length cap bounds the derived file name; "." and ".." pass the character test below but
  // would name directories.
  if (name.empty() || name.size() > 200 || name == "." || name == "..") return false;
  // Any byte outside ASCII fails, so names with UTF-8 letters are refused.
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Environment names as the shell takes them: a letter or '_', then letters,
// digits and '_'.
bool environment_name(std::string_view name) {
  // For example "_X1" passes, while "1PATH" and "" are refused.
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Taken by value so the prefix can be stripped in place: "SIGTERM" and "TERM" both give SIGTERM.
// The lookup is case-sensitive, so "term" is refused.
std::optional<int> signal_number(std::string name) {
  if (name.starts_with("SIG")) name.erase(0, 3);
  // Only these seven names are known; a number such as "15" is refused.
  static const std::map<std::string, int> kSignals = {{"TERM", SIGTERM}, {"INT", SIGINT},   {"KILL", SIGKILL},
                                                      {"HUP", SIGHUP},   {"QUIT", SIGQUIT}, {"USR1", SIGUSR1},
                                                      {"USR2", SIGUSR2}};
  const auto it = kSignals.find(name);
  if (it == kSignals.end()) return std::nullopt;
  return it->second;
}

// A duration setting: absent keeps `out`; negative is refused; beyond
// kMaxDuration it is cut to it; below `floor` raised to it.
std::optional<std::string> duration(const std::optional<std::int64_t>& value, const char* key, Millis& out,
                                    Millis floor = Millis(0)) {
  if (!value) return std::nullopt;
  if (*value < 0) return std::string("`") + key + "` must not be negative";
  // Capping the raw value first keeps it in range for Millis; clamp then raises it to `floor`, so
  // an interval_ms of 3 with a floor of 10 ms gives 10 ms.
  out = std::clamp(Millis(std::min<std::int64_t>(*value, kMaxDuration.count())), floor, kMaxDuration);
  return std::nullopt;
}

// No value is refused here; out-of-range values are moved to the bounds. A max_attempts of 0
// becomes 1, retries of -5 becomes 0, and 5'000'000 becomes kMaxCount.
void count(const std::optional<std::int64_t>& value, std::int64_t& out, std::int64_t floor) {
  if (value) out = std::clamp<std::int64_t>(*value, floor, kMaxCount);
}

std::unexpected<RpcFault> invalid(std::string why) {
  return std::unexpected(RpcFault::invalid_params(std::move(why)));
}

// The params record of type Record, or the fault naming what is wrong.
template <typename Record>
std::expected<Record, RpcFault> read_params(const Json& params) {
  // Arrays, null and scalars are refused before `from_json` sees them.
  if (!params.is_object()) return invalid("params must be an object");
  auto record = Record::from_json(params);
  if (!record) return invalid(std::move(record.error()));
  return std::move(*record);
}

// Converts between the two JSON types by serialising to text and parsing it again.
Json wire(const openrpc::OrderedJson& record) { return Json::parse(record.dump()); }

}  // namespace

// One pass builds `word` character by character. `in_word` tells a quoted empty word from no word:
// `''` gives one empty string, while blanks alone give none. For example `a 'b c'"d"` gives ["a",
// "b cd"].
std::expected<std::vector<std::string>, std::string> split_words(std::string_view script) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (blank(c)) {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    if (c == '\\') {
      if (i + 1 == script.size()) return std::unexpected("`script` ends in a lone backslash");
      ++i;
      // A backslash-newline sets no `in_word`, so "a\<newline>b" is one word "ab" and a lone
      // backslash-newline between blanks adds none.
      if (script[i] == '\n') continue;  // a line continuation
      word += script[i];
      in_word = true;
      continue;
    }
    if (c == '\'') {
      // Inside single quotes nothing is special: a backslash is kept as it is.
      const auto end = script.find('\'', i + 1);
      if (end == std::string_view::npos) return std::unexpected("`script` has an unterminated single quote");
      word.append(script.substr(i + 1, end - i - 1));
      i = end;
      in_word = true;
      continue;
    }
    if (c == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j == script.size()) return std::unexpected("`script` has an unterminated double quote");
        if (script[j] == '"') break;
        // A backslash before any other character is kept together with that character. A backslash
        // just before the end is appended, and the next pass then reports the unterminated quote.
        if (script[j] == '\\' && j + 1 < script.size()) {
          const char next = script[j + 1];
          if (next == '$' || next == '`' || next == '"' || next == '\\') {
            word += next;
            ++j;
            continue;
          }
          if (next == '\n') {
            ++j;
            continue;
          }
        }
        word += script[j];
      }
      // `j` is on the closing quote; the loop's ++i steps past it.
      i = j;
      in_word = true;
      continue;
    }
    word += c;
    in_word = true;
  }
  // The last word has no blank after it to end it.
  if (in_word) words.push_back(std::move(word));
  return words;
}

// Starts from ActionDef's defaults; each optional field that is absent keeps its default. The
// checks run in order, and the first failure is returned.
std::expected<ActionDef, std::string> action_from_spec(const proc_sdk::ActionSpec& spec) {
  ActionDef a;
  if (!plain_name(spec.name)) {
    return std::unexpected(
        "`spec.name` must be a plain name (letters, digits, '.', '_', '-'; not \".\" or "
        "\"..\"), not \"" +
        openrpc::utf8_lossy(spec.name) + "\"");
  }
  a.name = spec.name;
  auto words = split_words(spec.script);
  if (!words) return std::unexpected(std::move(words.error()));
  if (words->empty()) return std::unexpected("`spec.script` names no program");
  // For example a script starting with `''` yields an empty first word.
  if (words->front().empty()) return std::unexpected("`spec.script` names an empty program");
  for (const auto& w : *words) {
    // Quotes can carry any byte into a word, so a NUL is refused here in any word.
    if (w.find('\0') != std::string::npos) return std::unexpected("`spec.script` holds a NUL character");
  }
  a.argv = std::move(*words);

  // An absent interpreter is taken as `exec`.
  if (spec.interpreter && *spec.interpreter != "exec")
    return std::unexpected("interpreter `" + *spec.interpreter + "` is not supported (only `exec`)");
  if (spec.env) {
    for (const auto& [key, value] : *spec.env) {
      if (!environment_name(key)) {
        return std::unexpected("`env` names must be letters, digits and '_', not starting with a digit: \"" +
                               openrpc::utf8_lossy(key) + "\"");
      }
      if (value.find('\0') != std::string::npos)
        return std::unexpected("`env` value of " + key + " holds a NUL character");
      a.env.emplace_back(key, value);
    }
  }
  if (spec.stop_signal) {
    const auto n = signal_number(*spec.stop_signal);
    if (!n) return std::unexpected("unknown `stop_signal` " + *spec.stop_signal);
    a.stop_signal = *n;
  }
  // `duration` yields text only on error, so the spec is refused only then.
  if (auto why = duration(spec.stop_timeout_ms, "stop_timeout_ms", a.stop_timeout))
    return std::unexpected(*why);

  if (spec.retry_policy) {
    const auto& r = *spec.retry_policy;
    // A max_attempts of 0 or less becomes 1: one launch and no retries.
    count(r.max_attempts, a.max_attempts, 1);
    if (auto why = duration(r.delay_ms, "retry_policy.delay_ms", a.delay)) return std::unexpected(*why);
    if (auto why = duration(r.max_delay_ms, "retry_policy.max_delay_ms", a.max_delay))
      return std::unexpected(*why);
    if (auto why = duration(r.stability_period_ms, "retry_policy.stability_period_ms", a.stability))
      return std::unexpected(*why);
    if (r.backoff) a.backoff = *r.backoff;
  }

  if (spec.health_checks) {
    for (const auto& check : *spec.health_checks) {
      // Only the first check with a socket is taken; the `break` below ends the scan after it.
      if (!check.openrpc_socket) continue;  // other probe kinds are not supported here
      a.health_socket = *check.openrpc_socket;
      if (check.health_check_policy) {
        const auto& p = *check.health_check_policy;
        // Interval and timeout are raised to at least 10 ms; the start period may be 0.
        if (auto why = duration(p.interval_ms, "interval_ms", a.health_interval, Millis(10)))
          return std::unexpected(*why);
        if (auto why = duration(p.start_period_ms, "start_period_ms", a.health_start_period))
          return std::unexpected(*why);
        if (auto why = duration(p.timeout_ms, "timeout_ms", a.health_timeout, Millis(10)))
          return std::unexpected(*why);
        // Retries may be 0, in which case the first counted failure ends the action.
        count(p.retries, a.health_retries, 0);
      }
      break;
    }
  }
  if (spec.kill_other && spec.kill_other->socket) {
    for (const auto& path : *spec.kill_other->socket) {
      // The first bad entry refuses the whole spec.
      if (path.empty() || path.find('\0') != std::string::npos)
        return std::unexpected("`kill_other.socket` entries must be non-empty paths");
      a.kill_sockets.push_back(path);
    }
  }
  return a;
}

// Action names are not checked here; `set_service` refuses names with no action defined.
std::expected<ServiceDef, std::string> service_from_config(const proc_sdk::ServiceConfig& config) {
  if (config.service.name.empty()) return std::unexpected("`service.name` is required");
  return ServiceDef{config.service.name, config.context_name,
                    config.service.actions.value_or(std::vector<std::string>{})};
}

asio::awaitable<void> Protocol::settled(const std::string& name, Millis limit) {
  // The timer never expires by itself: the supervisor's callback, which
  // comes at the latest after `limit`, moves its expiry to the past.
  auto timer = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
  supervisor_.when_settled(name, limit,
                           [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
  // `expires_at` cancels the pending wait with operation_aborted, which `as_tuple` turns into a
  // value instead of an exception. If `when_settled` already ran the callback, the timer is in the
  // past and the wait completes at once.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

// Each branch parses its record, converts or delegates, and returns the output record. Supervisor
// refusals and unknown names become invalid-params faults.
asio::awaitable<std::expected<Json, RpcFault>> Protocol::handle(std::string method, Json params) {
  if (method == "action.set") {
    auto input = read_params<proc_sdk::ActionSetInput>(params);
    if (!input) co_return std::unexpected(std::move(input.error()));
    auto action = action_from_spec(input->spec);
    if (!action) co_return invalid(std::move(action.error()));
    supervisor_.set_action(std::move(*action));
    co_return wire(proc_sdk::ActionSetOutput{.ok = true}.to_json());
  }
  if (method == "service.set") {
    auto input = read_params<proc_sdk::ServiceSetInput>(params);
    if (!input) co_return std::unexpected(std::move(input.error()));
    auto service = service_from_config(input->config);
    if (!service) co_return invalid(std::move(service.error()));
    // The error is the first action name not yet defined, so actions must be set before the
    // services that use them.
    if (auto stored = supervisor_.set_service(std::move(*service)); !stored)
      co_return invalid("unknown action " + stored.error());
    co_return wire(proc_sdk::ServiceSetOutput{.ok = true}.to_json());
  }
  if (method == "service.restart") {
    auto input = read_params<proc_sdk::ServiceRestartInput>(params);
    if (!input) co_return std::unexpected(std::move(input.error()));
    const auto job = supervisor_.restart(input->name);
    if (!job) co_return invalid("unknown service " + input->name);
    // The answer is sent even if the service is still starting when kRestartWait runs out.
    co_await settled(input->name, kRestartWait);
    co_return wire(proc_sdk::ServiceRestartOutput{.job_id = *job, .ok = true}.to_json());
  }
  if (method == "service.stop") {
    auto input = read_params<proc_sdk::ServiceStopInput>(params);
    if (!input) co_return std::unexpected(std::move(input.error()));
    // Computed before the stop from the current instances' timeouts. A longest stop timeout of
    // 3000 ms gives 3500 ms, and 8000 ms gives the ceiling of 5000 ms; an unknown name gives
    // kStopMargin.
    const Millis limit = std::min(supervisor_.stop_timeout(input->name) + kStopMargin, kStopWaitCeiling);
    // The count of running leaders plus lingering trees at the time of the call.
    const auto cancelled = supervisor_.stop(input->name);
    if (!cancelled) co_return invalid("unknown service " + input->name);
    co_await settled(input->name, limit);
    co_return wire(proc_sdk::ServiceStopOutput{.cancelled = *cancelled, .ok = true}.to_json());
  }
  if (method == "service.status") {
    auto input = read_params<proc_sdk::ServiceStatusInput>(params);
    if (!input) co_return std::unexpected(std::move(input.error()));
    const auto status = supervisor_.status(input->name);
    if (!status) co_return invalid("unknown service " + input->name);
    proc_sdk::ServiceStatusOutput out;
    // `pid` is left unset unless the service is running with a first instance whose leader has a
    // pid.
    out.current_run_id = status->run_id;
    out.name = status->name;
    if (status->pid) out.pid = *status->pid;
    out.restarts = status->restarts;
    out.state = std::string(state_name(status->state));
    co_return wire(out.to_json());
  }
  // No method name matched.
  co_return std::unexpected(RpcFault::method_not_found(method));
}

}  // namespace vorn::vorn_proc
