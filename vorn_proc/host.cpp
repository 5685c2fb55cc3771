/*
 * Implements the supervisor's clock and launcher for Linux: timers on the io_context, and children
 * started by fork and execve, each leading its own session and, when the system allows, placed in
 * a cgroup (version 2) folder of its own below one folder made for this manager. The constructor
 * sets cgroup_root_ once. launch records each child's folder in cgroups_ under its pid, members
 * reads it back for signal_tree and tree_alive, and forget and the destructor remove the folders.
 * Without a folder, a tree is found by scanning /proc for the leader's session, group and
 * descendants. Health probes, stale-socket clearing and socket-folder checks complete it.
 */
#include "host.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "vorn/openrpc/transport.hpp"
#include "vorn/openrpc_server/server.hpp"

// The manager's own environment, which launch copies into each child's except for names the action
// sets itself.
extern char** environ;

namespace vorn::vorn_proc {

namespace asio = boost::asio;
namespace fs = std::filesystem;

TimePoint AsioClock::now() const { return std::chrono::steady_clock::now(); }

void AsioClock::after(Millis delay, std::function<void()> fn) {
  // The handler captures the shared_ptr, which keeps the timer alive until it fires. A cancelled
  // or failed wait sets ec and drops fn uncalled.
  auto timer = std::make_shared<asio::steady_timer>(io_, delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
}

namespace {

// The cgroup (version 2) folder this process is in, when the unified
// hierarchy is mounted.
std::optional<fs::path> own_cgroup() {
  std::ifstream self("/proc/self/cgroup");
  std::string relative;
  for (std::string line; std::getline(self, line);) {
    // Only the unified-hierarchy line "0::<path>" counts, and the last one wins. No such line
    // means no cgroup v2 here.
    if (line.starts_with("0::")) relative = line.substr(3);
  }
  if (relative.empty()) return std::nullopt;
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // ... mount-point ... - fstype source options
    const auto dash = line.find(" - ");
    // Only cgroup2 mounts are considered; the eight characters after the " - " separator must be
    // "cgroup2 ".
    if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, devno, root, mount_point;
    fields >> id >> parent >> devno >> root >> mount_point;
    // A mount whose root is not "/" exposes only a subtree, so joining the full relative path onto
    // it would name the wrong folder.
    if (root != "/") continue;
    // For example, mount point /sys/fs/cgroup and relative /user.slice/x give
    // /sys/fs/cgroup/user.slice/x.
    return fs::path(mount_point) / fs::path(relative).relative_path();
  }
  return std::nullopt;
}

bool write_text(const fs::path& file, const std::string& text) {
  // Opened without O_CREAT, so it writes only into existing files such as cgroup control files. A
  // short write counts as failure.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::vector<pid_t> cgroup_procs(const fs::path& group) {
  std::vector<pid_t> pids;
  std::ifstream in(group / "cgroup.procs");
  // Reads pids until the first non-number or the end. An unreadable file gives an empty list.
  for (pid_t pid; in >> pid;) pids.push_back(pid);
  return pids;
}

struct ProcEntry {
  pid_t pid, ppid, group, session;
  char state;
};

std::vector<ProcEntry> all_processes() {
  std::vector<ProcEntry> out;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return out;
  while (const dirent* e = ::readdir(dir)) {
    // Only entries starting with 1 to 9 are process folders.
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // The command name may hold anything, ')' included: the fields after it
    // start past its last ')'.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    ProcEntry p{};
    p.pid = static_cast<pid_t>(std::atoi(e->d_name));
    // After the last ')' come state, parent, process group and session, in that order. A line
    // missing any of the four is skipped.
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &p.state, &p.ppid, &p.group, &p.session) == 4)
      out.push_back(p);
  }
  ::closedir(dir);
  return out;
}

// The program a word names: as it is when it holds a '/', else the first
// executable of that name along PATH (the child's PATH when it is given one).
std::string resolve_program(const ActionDef& action) {
  // Requires a non-empty argv.
  const std::string& program = action.argv.front();
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  bool found_path = false;
  for (const auto& [k, v] : action.env) {
    // A PATH set by the action counts even when it is empty, so the manager's PATH is used only
    // when the action sets none.
    if (k == "PATH") path = v, found_path = true;
  }
  if (!found_path) {
    const char* p = std::getenv("PATH");
    path = p != nullptr ? p : "/usr/local/bin:/usr/bin:/bin";
  }
  std::istringstream dirs(path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH element stands for the current folder.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return program;  // exec reports why it cannot run
}

}  // namespace

ProcessLauncher::ProcessLauncher(asio::io_context& io, fs::path log_dir, bool use_cgroup)
    : io_(io), log_dir_(std::move(log_dir)) {
  // The manager's folder is named after its pid, for example <own cgroup>/vorn_proc-4321. If the
  // own cgroup is not found or mkdir fails, cgroup_root_ stays empty and trees are tracked by
  // session.
  if (const auto own = use_cgroup ? own_cgroup() : std::nullopt) {
    const fs::path root = *own / ("vorn_proc-" + std::to_string(::getpid()));
    if (::mkdir(root.c_str(), 0755) == 0) cgroup_root_ = root;
  }
}

ProcessLauncher::~ProcessLauncher() {
  // Child folders go first, then the root; rmdir errors are ignored.
  for (const auto& [leader, group] : cgroups_) ::rmdir(group.c_str());
  if (cgroup_root_) ::rmdir(cgroup_root_->c_str());
}

std::string ProcessLauncher::tracking() const {
  return cgroup_root_ ? "cgroup " + cgroup_root_->string() : std::string("session");
}

std::expected<pid_t, int> ProcessLauncher::launch(const ActionDef& action) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const auto name = entry.substr(0, entry.find('='));
    // An inherited entry is dropped when the action sets the same name, so the action's values,
    // appended next, replace it.
    if (std::ranges::none_of(action.env, [&](const auto& kv) { return kv.first == name; }))
      env_strings.emplace_back(entry);
  }
  for (const auto& [k, v] : action.env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Copies give the mutable char* that execve wants. The pointer vectors stay valid only while
  // these strings live.
  std::vector<std::string> args = action.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // PATH is searched in the parent, so the child after fork only execs.
  const std::string program = resolve_program(action);

  // Everything the child needs is opened here, close-on-exec, so that the
  // child after fork only rearranges descriptors and runs the program.
  const fs::path log = log_dir_ / (action.name + ".log");
  // O_APPEND keeps earlier runs' output, O_NOFOLLOW refuses a symlink at the log path, and a new
  // log gets mode 0600.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (log_fd < 0) return std::unexpected(errno);
  // If this fails, the child keeps the stdin it inherits.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  std::optional<fs::path> group;
  int procs_fd = -1;
  if (cgroup_root_) {
    // Folders are numbered 1, 2, 3, and so on in launch order; a number is never reused, even when
    // its mkdir fails.
    group = *cgroup_root_ / std::to_string(++next_cgroup_);
    if (::mkdir(group->c_str(), 0755) == 0) {
      // If this open fails, procs_fd stays -1 and the child never joins. The empty folder is then
      // removed after the membership check further down.
      procs_fd = ::open((*group / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC);
    } else {
      group.reset();
    }
  }
  // With close-on-exec, a successful exec closes the write end and the parent reads end-of-file. A
  // failed exec writes its errno instead.
  int status_pipe[2];
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
    const int err = errno;
    ::close(log_fd);
    if (null_fd >= 0) ::close(null_fd);
    if (procs_fd >= 0) ::close(procs_fd);
    if (group) ::rmdir(group->c_str());
    return std::unexpected(err);
  }

  // No signal handler of ours may run in the child before exec.
  sigset_t all, old;
  // Blocking every signal across fork means no handler runs in the child before it resets them.
  // The parent restores the old mask right after fork.
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child joins the cgroup before setsid and exec, so everything the program starts is born
    // inside it. setsid then makes it leader of a new session and process group whose id is its
    // pid, which is what signal_tree's kill(-leader) relies on.
    if (procs_fd >= 0) {
      char digits[24];
      const int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(::getpid()));
      if (::write(procs_fd, digits, static_cast<std::size_t>(n)) < 0) {
        // Not in the cgroup: the session still tracks it.
      }
    }
    ::setsid();
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Every handler is reset to its default and the inherited blocked mask is then cleared, so the
    // program starts with default dispositions and nothing blocked.
    for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // stdin comes from /dev/null, while stdout and stderr both go to the action's log.
    if (null_fd >= 0) ::dup2(null_fd, 0);
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    // Nothing but the three standard streams crosses into the program, even
    // a descriptor some library opened without close-on-exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. The child reports its errno through the pipe and exits with
    // 127.
    const int err = errno;
    if (::write(status_pipe[1], &err, sizeof err) < 0) {
    }
    ::_exit(127);
  }
  // Saved before any other call can overwrite errno.
  const int fork_errno = errno;
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(status_pipe[1]);
  ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (procs_fd >= 0) ::close(procs_fd);
  // If fork failed, the unused cgroup folder is removed and fork's errno is returned.
  if (pid < 0) {
    ::close(status_pipe[0]);
    if (group) ::rmdir(group->c_str());
    return std::unexpected(fork_errno);
  }
  // The pipe closes at exec; an errno comes through it when exec failed.
  int exec_errno = 0;
  ssize_t got;
  do {
    // Blocks until exec succeeds (0 bytes read) or fails (a whole int), retrying when a signal
    // interrupts the read.
    got = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  } while (got < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  // A whole errno means exec failed. The child is reaped, its folder removed and the errno
  // returned, for example ENOENT for a missing program.
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    ::waitpid(pid, nullptr, 0);  // may already be reaped by the SIGCHLD handler
    if (group) ::rmdir(group->c_str());
    return std::unexpected(exec_errno);
  }
  // Only a cgroup the child is known to have entered tracks it; a child
  // that could not enter it (or is already gone) is tracked by its session.
  if (group) {
    if (const auto procs = cgroup_procs(*group); std::ranges::find(procs, pid) != procs.end()) {
      // Keyed by the child's pid, which is the leader passed later to members, signal_tree and
      // forget.
      cgroups_[pid] = *group;
    } else {
      ::rmdir(group->c_str());
    }
  }
  return pid;
}

std::vector<pid_t> ProcessLauncher::members(pid_t leader) const {
  // A cgroup holds the whole tree, however it regroups itself.
  if (const auto it = cgroups_.find(leader); it != cgroups_.end()) return cgroup_procs(it->second);
  // Without one: the leader's session and group, and whatever descends from
  // them while the chain of parents holds.
  std::set<pid_t> found;
  // Both passes work from one snapshot of /proc, so a process started after it is missed until the
  // next call.
  const auto processes = all_processes();
  for (const auto& p : processes) {
    // Zombies are skipped so that dead, unreaped processes do not keep a tree alive.
    if (p.state != 'Z' && (p.session == leader || p.group == leader || p.pid == leader)) found.insert(p.pid);
  }
  // Repeats until a pass adds nothing, since /proc order need not put parents first. For example,
  // leader 100 has child 200 in a new session, and 200 has child 300 listed earlier: one pass adds
  // 200, the next adds 300.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : processes) {
      if (p.state != 'Z' && !found.contains(p.pid) && found.contains(p.ppid)) {
        found.insert(p.pid);
        grew = true;
      }
    }
  }
  // The manager's own pid is never returned, so signalling a tree cannot reach the manager.
  found.erase(::getpid());
  return {found.begin(), found.end()};
}

void ProcessLauncher::signal_tree(pid_t leader, int signal) {
  // A leader of 0 would make kill(-leader) signal the manager's own process group, and a negative
  // one would name some other single process.
  if (leader <= 0) return;
  ::kill(-leader, signal);
  // For SIGKILL, writing to cgroup.kill kills the whole cgroup at once. Every member found is
  // still signalled individually, which reaches processes that left the leader's group.
  if (const auto it = cgroups_.find(leader); it != cgroups_.end() && signal == SIGKILL) {
    write_text(it->second / "cgroup.kill", "1");
  }
  for (const pid_t pid : members(leader)) ::kill(pid, signal);
}

// A tree stays alive while any non-zombie member remains, even after its leader has exited.
bool ProcessLauncher::tree_alive(pid_t leader) { return leader > 0 && !members(leader).empty(); }

// Only cgroup-tracked trees need cleanup. The entry is erased even if rmdir fails.
void ProcessLauncher::forget(pid_t leader) {
  const auto it = cgroups_.find(leader);
  if (it == cgroups_.end()) return;
  ::rmdir(it->second.c_str());
  cgroups_.erase(it);
}

void ProcessLauncher::probe(const std::string& socket, Millis timeout, std::function<void(bool)> done) {
  openrpc::UnixSocketOptions options;
  options.timeout = timeout;
  // A health call, built once and sent on every probe.
  static const std::string kRequest = R"({"jsonrpc":"2.0","method":"health","params":{},"id":1})";
  // The reply is handled on io_'s thread. A transport error, a timeout or an unparsable body gives
  // done(false), and the exception_ptr is ignored.
  asio::co_spawn(
      io_, openrpc::http_post_unix(socket, "/rpc", kRequest, options),
      [done = std::move(done)](std::exception_ptr, std::expected<std::string, openrpc::OpenRpcError> r) {
        // Any JSON-RPC answer, an error member included, shows the action is up.
        done(r && openrpc::parse_response_envelope(*r).has_value());
      });
}

std::optional<std::string> ProcessLauncher::clear_stale_socket(const std::string& path) {
  struct stat st {};
  // Nothing at the path is fine.
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // A socket that still answers belongs to a live listener and is left alone.
  if (S_ISSOCK(st.st_mode) && openrpc_server::socket_answers(path)) return std::nullopt;
  // Anything else is handed to remove_socket_file, which refuses non-sockets. Its reason is
  // returned on failure.
  if (auto removed = remove_socket_file(path); !removed) return removed.error();
  return std::nullopt;
}

void ProcessLauncher::report(const std::string& line) {
  std::fprintf(stderr, "vorn_proc: %s\n", line.c_str());
  // Flushed so each line shows at once, whatever buffering stderr has.
  std::fflush(stderr);
}

std::expected<void, std::string> prepare_folder(const fs::path& dir) {
  std::vector<fs::path> missing;
  fs::path at = dir;
  struct stat st {};
  // Walks up from dir, collecting missing folders, until one exists. Any error other than ENOENT
  // aborts.
  while (::stat(at.c_str(), &st) != 0) {
    if (errno != ENOENT) return std::unexpected("cannot use " + at.string() + ": " + std::strerror(errno));
    missing.push_back(at);
    // Stops at the root, or at a relative path with no parent left.
    if (!at.has_parent_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  // The nearest existing ancestor must be a folder. The check is skipped when even the top of the
  // walk was missing, since st then holds nothing.
  if (missing.empty() || missing.back() != at) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected("cannot use " + at.string() + ": not a folder");
  }
  // Applies only when dir already exists. For example, mode 0777 is refused, while 1777 (sticky,
  // like /tmp) is accepted.
  if (missing.empty() && (st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return std::unexpected("refusing to use " + dir.string() +
                           ": others may write to it and it is not sticky, so they could replace the socket");
  }
  // Creates folders from the topmost missing one down. EEXIST is accepted, in case another process
  // made the folder in the meantime.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      ::chmod(it->c_str(), 0700);  // whatever the umask
    } else if (errno != EEXIST) {
      return std::unexpected("cannot create " + it->string() + ": " + std::strerror(errno));
    }
  }
  return {};
}

std::expected<void, std::string> remove_socket_file(const fs::path& path) {
  struct stat st {};
  // lstat judges a symlink itself, not its target.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected("cannot look at " + path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISSOCK(st.st_mode)) return std::unexpected("not removing " + path.string() + ": it is not a socket");
  // ENOENT here means the file vanished after lstat, which counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return std::unexpected("cannot remove " + path.string() + ": " + std::strerror(errno));
  return {};
}

}  // namespace vorn::vorn_proc
