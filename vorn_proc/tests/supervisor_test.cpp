// The supervisor's state machine with a scripted launcher and a manual clock:
// no process is started and no time passes but what a test says.
#include "supervisor.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <deque>
#include <set>

namespace vorn::vorn_proc {
namespace {

using namespace std::chrono_literals;

class ManualClock : public Clock {
 public:
  TimePoint now() const override { return now_; }
  void after(Millis delay, std::function<void()> fn) override {
    pending_.push_back({now_ + delay, seq_++, std::move(fn)});
  }

  // Runs, in time order, everything due within `span`, callbacks added on
  // the way included.
  void advance(Millis span) {
    const TimePoint end = now_ + span;
    for (;;) {
      // The minimum is searched again on every pass rather than kept sorted, because a callback
      // run below may call after() and add an entry that falls due before `end`; that entry is
      // then found on a later pass.
      auto next = std::min_element(pending_.begin(), pending_.end(), [](const Entry& a, const Entry& b) {
        return a.at != b.at ? a.at < b.at : a.seq < b.seq;
      });
      // The test is `> end`, so an entry due exactly at `end` still runs: a 100 ms delay fires
      // within advance(100ms).
      if (next == pending_.end() || next->at > end) break;
      // The clock never moves backward, so an entry whose time is already past runs at the current
      // time.
      now_ = std::max(now_, next->at);
      // The callback is moved out and its entry erased before it runs, because it may call
      // after(), and a push_back into pending_ would invalidate `next`.
      auto fn = std::move(next->fn);
      pending_.erase(next);
      fn();
    }
    // The clock lands on `end` even when nothing fell due, so spans add up: advance(99ms) then
    // advance(1ms) reaches a callback 100 ms away.
    now_ = end;
  }
  // The delays of the callbacks waiting now, from the present.
  std::vector<Millis> waiting() const {
    std::vector<Millis> out;
    for (const auto& e : pending_) out.push_back(std::chrono::duration_cast<Millis>(e.at - now_));
    return out;
  }

 private:
  struct Entry {
    TimePoint at;
    std::uint64_t seq;
    std::function<void()> fn;
  };
  TimePoint now_{};
  std::uint64_t seq_ = 0;
  std::vector<Entry> pending_;
};

// Launches succeed with pids 100, 101, ... unless a failure is queued; each
// launched tree holds its leader plus any "leftovers" a test adds.
class FakeLauncher : public Launcher {
 public:
  // The name is recorded before any queued failure is used, so `launches` counts failed attempts
  // too. Failures are used front first: {ENOENT, EACCES} fails the first launch with ENOENT and
  // the second with EACCES.
  std::expected<pid_t, int> launch(const ActionDef& action) override {
    launches.push_back(action.name);
    if (!failures.empty()) {
      const int err = failures.front();
      failures.pop_front();
      return std::unexpected(err);
    }
    const pid_t pid = next_pid++;
    // A count of 1 means the leader alone is alive; leader_exits and tree_ends lower it later.
    trees[pid] = 1;
    return pid;
  }
  void signal_tree(pid_t leader, int signal) override { signals.emplace_back(leader, signal); }
  // contains() is checked first so that asking about an unknown pid does not insert it through
  // operator[]; an unknown pid is reported dead.
  bool tree_alive(pid_t leader) override { return trees.contains(leader) && trees[leader] > 0; }
  void forget(pid_t leader) override { forgotten.insert(leader); }
  // The answer is given at once from `answering`, so a test changes the health outcome by flipping
  // that flag between clock advances.
  void probe(const std::string&, Millis, std::function<void(bool)> done) override {
    ++probes;
    done(answering);
  }
  std::optional<std::string> clear_stale_socket(const std::string&) override { return std::nullopt; }
  void report(const std::string& line) override { lines.push_back(line); }

  // The leader ended (reaped); `leftovers` processes of its tree live on.
  void leader_exits(pid_t pid, int leftovers = 0) { trees[pid] = leftovers; }
  void tree_ends(pid_t pid) { trees[pid] = 0; }
  // Counts exact (pid, signal) pairs, so a signal sent twice to the same tree counts as 2.
  int signals_to(pid_t pid, int signal) const {
    return static_cast<int>(std::ranges::count(signals, std::pair<pid_t, int>(pid, signal)));
  }

  pid_t next_pid = 100;
  std::deque<int> failures;
  std::vector<std::string> launches;
  std::vector<std::pair<pid_t, int>> signals;
  std::map<pid_t, int> trees;
  std::set<pid_t> forgotten;
  std::vector<std::string> lines;
  bool answering = false;
  int probes = 0;
};

// Death by a signal is encoded in the low bits, so the tests pass SIGKILL or SIGTERM itself as the
// status.
constexpr int kExit1 = 1 << 8;  // as waitpid reports "exited with status 1"

class SupervisorTest : public ::testing::Test {
 protected:
  // Actions are stored before the service, since set_service refuses a service that names an
  // unknown action. The listed order is assumed in the tests: the first action gets pid 100 and
  // the second pid 101.
  void define(std::vector<ActionDef> actions) {
    ServiceDef service{"svc", "core", {}};
    for (auto& a : actions) {
      service.actions.push_back(a.name);
      supervisor.set_action(std::move(a));
    }
    ASSERT_TRUE(supervisor.set_service(std::move(service)));
  }
  // Running therefore comes 100 ms after a launch, a retry comes 10 ms after an exit, and SIGKILL
  // follows SIGTERM by 1000 ms.
  static ActionDef action(std::string name) {
    ActionDef a;
    a.name = std::move(name);
    a.argv = {"/bin/prog"};
    a.stability = 100ms;
    a.delay = 10ms;
    a.stop_timeout = 1000ms;
    return a;
  }
  // The leader `pid` ends with `status`, `leftovers` processes of its tree
  // living on, and is reaped.
  void exits(pid_t pid, int status, int leftovers = 0) {
    // The fake tree is updated before the supervisor hears of the exit, so any tree_alive call
    // made during child_exited already sees the leftovers.
    launcher.leader_exits(pid, leftovers);
    supervisor.child_exited(pid, status);
  }
  // Only valid after define(), since the optional is dereferenced unchecked.
  ServiceState state() const { return supervisor.status("svc")->state; }
  // Whether a when_settled waiter registered now has fired after `span`.
  bool settles_within(Millis limit, Millis span) {
    // The flag is shared with the callback, so it stays valid however long the supervisor keeps
    // the callback.
    auto fired = std::make_shared<bool>(false);
    supervisor.when_settled("svc", limit, [fired] { *fired = true; });
    clock.advance(span);
    return *fired;
  }

  FakeLauncher launcher;
  ManualClock clock;
  Supervisor supervisor{launcher, clock};
};

// With backoff, each attempt after the first waits 1.5 times the one before: 2000, 3000, 4500,
// 6750 ms. That value is capped by max_delay, and an overlarge delay is cut to kMaxDuration.
TEST(RetryDelayTest, GrowsByHalfUpToTheCeilingAndNeverOverflows) {
  struct Case {
    const char* name;
    Millis delay, max_delay;
    bool backoff;
    std::int64_t attempt;
    Millis expected;
  } cases[] = {
      {"no backoff", 2000ms, 60000ms, false, 5, 2000ms},
      {"first retry", 2000ms, 60000ms, true, 1, 2000ms},
      {"second retry", 2000ms, 60000ms, true, 2, 3000ms},
      {"fourth retry", 2000ms, 60000ms, true, 4, 6750ms},
      {"capped", 2000ms, 5000ms, true, 4, 5000ms},
      {"huge attempt count stays capped", 2000ms, 60000ms, true, 1'000'000, 60000ms},
      {"delay beyond a day cut", Millis(INT64_MAX), Millis(INT64_MAX), true, 50, kMaxDuration},
      {"zero delay stays zero", 0ms, 1000ms, true, 10, 0ms},
  };
  for (const auto& c : cases) {
    ActionDef a;
    a.delay = c.delay;
    a.max_delay = c.max_delay;
    a.backoff = c.backoff;
    EXPECT_EQ(retry_delay(a, c.attempt), c.expected) << c.name;
  }
}

// Traced: Running after the 100 ms stability period. The first retry comes after 100 ms and the
// second after 150 ms. The third failure reaches max_attempts 3, giving Failed with 2 restarts,
// and no launch follows.
TEST_F(SupervisorTest, RunsOnceStableAndRetriesWithBackoffUntilFailed) {
  auto a = action("a");
  a.max_attempts = 3;
  a.backoff = true;
  a.delay = 100ms;
  define({a});
  ASSERT_EQ(supervisor.restart("svc"), 1);
  EXPECT_EQ(state(), ServiceState::Starting);
  clock.advance(100ms);
  EXPECT_EQ(state(), ServiceState::Running);
  EXPECT_EQ(supervisor.status("svc")->pid, 100);

  exits(100, kExit1);
  EXPECT_EQ(state(), ServiceState::Starting);
  clock.advance(99ms);
  EXPECT_EQ(launcher.launches.size(), 1u) << "first retry waits the whole delay";
  clock.advance(1ms);
  ASSERT_EQ(launcher.launches.size(), 2u);
  exits(101, kExit1);
  clock.advance(149ms);
  EXPECT_EQ(launcher.launches.size(), 2u) << "second retry waits half as long again";
  clock.advance(1ms);
  ASSERT_EQ(launcher.launches.size(), 3u);
  exits(102, kExit1);
  EXPECT_EQ(state(), ServiceState::Failed);
  EXPECT_EQ(supervisor.status("svc")->restarts, 2);
  clock.advance(10s);
  EXPECT_EQ(launcher.launches.size(), 3u);
}

// Probes are never answered. The first probe comes at once, then two counted retries 50 ms apart;
// then the tree gets SIGKILL. The reaped kill is retried 10 ms later, and one answered probe makes
// the new run Running before its 100 ms stability period has passed.
TEST_F(SupervisorTest, UnansweredHealthChecksKillTheActionAndCountAsAnExit) {
  auto a = action("a");
  a.health_socket = "/h.sock";
  a.health_retries = 2;
  a.health_interval = 50ms;
  a.max_attempts = 2;
  define({a});
  ASSERT_TRUE(supervisor.restart("svc"));
  clock.advance(1ms);
  EXPECT_EQ(launcher.probes, 1) << "the first look comes within a few milliseconds";
  clock.advance(200ms);
  ASSERT_EQ(launcher.signals_to(100, SIGKILL), 1);
  EXPECT_EQ(launcher.probes, 3) << "one look and two counted retries";
  EXPECT_EQ(state(), ServiceState::Starting);

  exits(100, SIGKILL);
  clock.advance(10ms);
  ASSERT_EQ(launcher.launches.size(), 2u) << "handled as an exit: retried";
  launcher.answering = true;
  clock.advance(1ms);
  EXPECT_EQ(state(), ServiceState::Running);
}

// Failed probes inside health_start_period neither count nor kill. Looks are frequent at first (5
// or more in 20 ms), then fewer than 30 in the next second.
TEST_F(SupervisorTest, ProbesStartDenseAndThinOutDuringTheStartPeriod) {
  auto a = action("a");
  a.health_socket = "/h.sock";
  a.health_start_period = 10s;
  a.health_interval = 1000ms;
  define({a});
  ASSERT_TRUE(supervisor.restart("svc"));
  clock.advance(20ms);
  const int early = launcher.probes;
  EXPECT_GE(early, 5) << "several looks in the first 20 ms";
  clock.advance(1000ms);
  EXPECT_LT(launcher.probes - early, 30) << "then no more than ~10 a second";
  EXPECT_EQ(launcher.signals_to(100, SIGKILL), 0) << "failures do not count in the start period";
}

// Both launches fail without any child process, yet max_attempts still runs out and the service
// settles as Failed. The EACCES failure is reported with its system message text.
TEST_F(SupervisorTest, LaunchFailuresAreExitsAndEndInFailed) {
  auto a = action("a");
  a.max_attempts = 2;
  define({a});
  launcher.failures = {ENOENT, EACCES};
  ASSERT_TRUE(supervisor.restart("svc"));
  EXPECT_TRUE(settles_within(2s, 1s));
  EXPECT_EQ(state(), ServiceState::Failed);
  EXPECT_EQ(launcher.launches.size(), 2u);
  ASSERT_GE(launcher.lines.size(), 2u);
  EXPECT_NE(std::ranges::find_if(
                launcher.lines,
                [](const std::string& l) { return l.find("Permission denied") != std::string::npos; }),
            launcher.lines.end());
}

// With nothing to launch, the service is Running at once with no pid. stop() reports 0 and the
// service goes straight to Exited.
TEST_F(SupervisorTest, AServiceWithNoActionsRunsAndStops) {
  define({});
  ASSERT_EQ(supervisor.restart("svc"), 1);
  EXPECT_EQ(state(), ServiceState::Running);
  EXPECT_EQ(supervisor.status("svc")->pid, std::nullopt);
  EXPECT_EQ(supervisor.stop("svc"), 0);
  EXPECT_EQ(state(), ServiceState::Exited);
}

// An exit with status 0 still leaves one process in the tree. The supervisor sends the tree
// SIGTERM, then SIGKILL after the 1000 ms stop_timeout. Once the tree is gone, the leader is
// forgotten within the next 200 ms.
TEST_F(SupervisorTest, WhatAnActionLeavesBehindIsEndedOnRetryAndKilledAfterTheTimeout) {
  auto a = action("a");
  a.max_attempts = 5;
  define({a});
  ASSERT_TRUE(supervisor.restart("svc"));
  clock.advance(100ms);
  // The action forked a background process and exited.
  exits(100, 0, 1);
  EXPECT_EQ(launcher.signals_to(100, SIGTERM), 1);
  clock.advance(1000ms);
  EXPECT_EQ(launcher.signals_to(100, SIGKILL), 1) << "it ignored SIGTERM past the stop timeout";
  launcher.tree_ends(100);
  clock.advance(200ms);
  EXPECT_TRUE(launcher.forgotten.contains(100));
}

// The waiter stays unfired while a child of the reaped leader holds on. It is still unfired, and
// the service still Stopping, at 500 ms. SIGKILL goes out at 1000 ms, and the waiter fires only
// after the tree ends.
TEST_F(SupervisorTest, StopAnswersOnlyOnceLeftoversAreGone) {
  define({action("a")});
  ASSERT_TRUE(supervisor.restart("svc"));
  clock.advance(100ms);
  EXPECT_EQ(supervisor.stop("svc"), 1);
  EXPECT_EQ(launcher.signals_to(100, SIGTERM), 1);
  auto fired = std::make_shared<bool>(false);
  supervisor.when_settled("svc", 5s, [fired] { *fired = true; });
  exits(100, 0, 1);  // the leader went, a child holds on
  clock.advance(500ms);
  EXPECT_FALSE(*fired);
  EXPECT_EQ(state(), ServiceState::Stopping);
  clock.advance(500ms);
  EXPECT_EQ(launcher.signals_to(100, SIGKILL), 1);
  launcher.tree_ends(100);
  clock.advance(200ms);
  EXPECT_TRUE(*fired);
  EXPECT_EQ(state(), ServiceState::Exited);
}

// Both actions launch at once: stubborn gets 100 and quitter gets 101. Quitter's failure makes the
// service Failed immediately, and the still-starting sibling is sent SIGTERM, then SIGKILL once
// stop_timeout has passed.
TEST_F(SupervisorTest, FailureEndsTheSiblingsTreesWithKillAfterTheTimeout) {
  auto stubborn = action("stubborn");
  auto quitter = action("quitter");
  define({stubborn, quitter});
  ASSERT_TRUE(supervisor.restart("svc"));
  exits(101, kExit1);  // quitter, no attempts left
  EXPECT_EQ(state(), ServiceState::Failed);
  EXPECT_EQ(launcher.signals_to(100, SIGTERM), 1);
  clock.advance(1000ms);
  EXPECT_EQ(launcher.signals_to(100, SIGKILL), 1);
}

// restart() returns 1, 2 and 3 here. The second and third calls, made while starting and then
// while stopping, fold into a single relaunch once pid 100 is reaped.
TEST_F(SupervisorTest, RacingRestartsEndInOneRunningRun) {
  define({action("a")});
  ASSERT_EQ(supervisor.restart("svc"), 1);
  ASSERT_EQ(supervisor.restart("svc"), 2);  // while starting: stop, then start
  ASSERT_EQ(supervisor.restart("svc"), 3);  // while stopping
  EXPECT_EQ(state(), ServiceState::Stopping);
  exits(100, SIGTERM);
  EXPECT_EQ(state(), ServiceState::Starting);
  EXPECT_EQ(launcher.launches.size(), 2u) << "one relaunch, not one per restart";
  clock.advance(100ms);
  EXPECT_EQ(state(), ServiceState::Running);
  EXPECT_EQ(supervisor.status("svc")->pid, 101);
}

// A stop while a 10 ms retry is pending returns 0, ends in Exited at once, and drops the retry: no
// launch happens in the next second.
TEST_F(SupervisorTest, AStopDuringAStartWinsAndCancelsPendingRetries) {
  auto a = action("a");
  a.max_attempts = 5;
  define({a});
  ASSERT_TRUE(supervisor.restart("svc"));
  exits(100, kExit1);  // a retry is pending
  EXPECT_EQ(supervisor.stop("svc"), 0);
  EXPECT_EQ(state(), ServiceState::Exited);
  clock.advance(1s);
  EXPECT_EQ(launcher.launches.size(), 1u);

  ASSERT_TRUE(supervisor.restart("svc"));  // and a stop while its process runs
  EXPECT_EQ(supervisor.stop("svc"), 1);
  exits(101, SIGTERM);
  EXPECT_EQ(state(), ServiceState::Exited);
  clock.advance(1s);
  EXPECT_EQ(launcher.launches.size(), 2u);
}

// The waiter's 2 s limit, not the 10 s stability period, decides when it fires: at exactly 2000
// ms, with the service still Starting.
TEST_F(SupervisorTest, RestartWaitIsBounded) {
  auto a = action("a");
  a.stability = 10s;
  define({a});
  ASSERT_TRUE(supervisor.restart("svc"));
  auto fired = std::make_shared<bool>(false);
  supervisor.when_settled("svc", 2s, [fired] { *fired = true; });
  clock.advance(1999ms);
  EXPECT_FALSE(*fired);
  clock.advance(1ms);
  EXPECT_TRUE(*fired) << "answered with the state it is in then";
  EXPECT_EQ(state(), ServiceState::Starting);
}

TEST_F(SupervisorTest, StopAllWaitsForEveryTree) {
  define({action("a"), action("b")});
  ASSERT_TRUE(supervisor.restart("svc"));
  bool done = false;
  // Capturing `done` by reference is enough here, because the callback runs inside exits() while
  // this test is still running.
  supervisor.stop_all([&] { done = true; });
  exits(100, SIGTERM);
  EXPECT_FALSE(done);
  exits(101, SIGTERM);
  // The callback fires only after both leaders are reaped, with no leftovers in either tree.
  EXPECT_TRUE(done);
}

TEST_F(SupervisorTest, UnknownServicesAndActionsAreRefused) {
  EXPECT_EQ(supervisor.restart("nope"), std::nullopt);
  EXPECT_EQ(supervisor.stop("nope"), std::nullopt);
  EXPECT_EQ(supervisor.status("nope"), std::nullopt);
  // A service naming an undefined action is refused, and the error carries the unknown name.
  const auto stored = supervisor.set_service(ServiceDef{"svc", "core", {"missing"}});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error(), "missing");
}

}  // namespace
}  // namespace vorn::vorn_proc
