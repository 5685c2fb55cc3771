// The real seams of the supervisor on this machine: processes started with
// fork and exec, each the leader of a session of its own and, when a cgroup
// (version 2) can be made here, in a cgroup of its own, so that stopping an
// action reaches what it started; health probes over JSON-RPC; timers on the
// io_context. Also the careful file handling around the process manager's
// socket. Single-threaded: everything runs on the io_context's thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "supervisor.hpp"

namespace vorn::vorn_proc {

class AsioClock : public Clock {
 public:
  explicit AsioClock(boost::asio::io_context& io) : io_(io) {}
  TimePoint now() const override;
  void after(Millis delay, std::function<void()> fn) override;

 private:
  boost::asio::io_context& io_;
};

class ProcessLauncher : public Launcher {
 public:
  // Logs go to `log_dir`/<action name>.log. With `use_cgroup`, makes a
  // cgroup for its children below its own when the system lets it.
  ProcessLauncher(boost::asio::io_context& io, std::filesystem::path log_dir, bool use_cgroup = true);
  ~ProcessLauncher() override;
  ProcessLauncher(const ProcessLauncher&) = delete;
  ProcessLauncher& operator=(const ProcessLauncher&) = delete;

  std::expected<pid_t, int> launch(const ActionDef& action) override;
  void signal_tree(pid_t leader, int signal) override;
  bool tree_alive(pid_t leader) override;
  void forget(pid_t leader) override;
  void probe(const std::string& socket, Millis timeout, std::function<void(bool)> done) override;
  std::optional<std::string> clear_stale_socket(const std::string& path) override;
  void report(const std::string& line) override;

  // How trees are tracked: "cgroup <folder>" or "session".
  std::string tracking() const;

 private:
  std::vector<pid_t> members(pid_t leader) const;

  boost::asio::io_context& io_;
  std::filesystem::path log_dir_;
  std::optional<std::filesystem::path> cgroup_root_;
  std::map<pid_t, std::filesystem::path> cgroups_;  // leader -> its cgroup
  std::uint64_t next_cgroup_ = 0;
};

// Makes `dir` ready to hold the socket: folders it creates get mode 0700;
// an existing folder is left as it is, but refused when others may write
// to it and it is not sticky. The reason, naming the folder, on failure.
[[nodiscard]] std::expected<void, std::string> prepare_folder(const std::filesystem::path& dir);

// Removes `path` when it is a socket file; nothing there is fine; anything
// else is refused with a reason naming it.
[[nodiscard]] std::expected<void, std::string> remove_socket_file(const std::filesystem::path& path);

}  // namespace vorn::vorn_proc
