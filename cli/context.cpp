/*
 * Implements the shared output conventions. Data goes to out_, which starts as stdout and switches
 * to a pager's pipe once start_pager succeeds; messages and progress always go to stderr.
 * decide_colour must run before paint, because colour_ starts false. finish restores stdout and
 * waits for the pager. The destructor calls it too, and since pager_ has been reset, a second call
 * only flushes.
 */
#include "context.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "vorn/core/time.hpp"

extern char** environ;

namespace vorn::cli {

std::unexpected<Failure> fail(const core::VornCaldrexError& error, std::string_view doing) {
  std::string text = doing.empty() ? error.message() : std::string(doing) + ": " + error.message();
  return std::unexpected(Failure{std::move(text), kExitFailure});
}

namespace {

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

}  // namespace

Context::Context() {
  // A pager that quits early closes the pipe: the write fails with EPIPE and
  // the program ends quietly instead of dying on the signal.
  ::signal(SIGPIPE, SIG_IGN);
}

Context::~Context() { finish(); }

void Context::write(std::string_view data) const { std::fwrite(data.data(), 1, data.size(), out_); }

void Context::line(std::string_view text) const {
  write(text);
  std::fputc('\n', out_);
}

void Context::json(const Json& document) const {
  // Indents by two spaces, keeps non-ASCII characters as they are, and replaces invalid UTF-8
  // instead of throwing.
  line(document.dump(2, ' ', false, Json::error_handler_t::replace));
}

void Context::decide_colour() {
  if (options.color == "always") {
    colour_ = true;
  } else if (options.color == "never") {
    colour_ = false;
  } else {
    // In auto mode, colour needs all three conditions: stdout is a terminal, NO_COLOR is unset or
    // empty, and TERM is not "dumb". An unset TERM still allows colour.
    const char* term = std::getenv("TERM");
    colour_ = ::isatty(STDOUT_FILENO) == 1 && !env_set("NO_COLOR") &&
              !(term != nullptr && std::string_view(term) == "dumb");
  }
}

std::string Context::paint(std::string_view text, Colour colour) const {
  if (!colour_) return std::string(text);
  const char* code = "";
  switch (colour) {
    case Colour::Yellow: code = "\x1b[33m"; break;
    case Colour::Green: code = "\x1b[32m"; break;
    case Colour::Red: code = "\x1b[31m"; break;
    case Colour::Cyan: code = "\x1b[36m"; break;
    case Colour::Bold: code = "\x1b[1m"; break;
    case Colour::Dim: code = "\x1b[2m"; break;
  }
  // Every painted span ends with a reset, so a colour never runs into the text that follows.
  return std::string(code) + std::string(text) + "\x1b[0m";
}

void Context::start_pager() {
  // Does nothing when paging is turned off, a pager is already running, or stdout is not a
  // terminal; a PAGER that is empty or "cat" also means no pager.
  if (options.no_pager || pager_ != nullptr || ::isatty(STDOUT_FILENO) != 1) return;
  std::string command = "less";
  if (const char* pager = std::getenv("PAGER"); pager != nullptr) command = pager;
  if (command.empty() || command == "cat") return;

  int fds[2];
  if (::pipe(fds) != 0) return;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child takes the read end as its stdin and closes both original descriptors, so the pager
  // sees end of file once the parent closes the write end.
  posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  // The environment is copied so LESS=FRX can be added for the child alone, and only when the user
  // has not set LESS.
  if (std::getenv("LESS") == nullptr) env.emplace_back("LESS=FRX");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string sh = "/bin/sh", dash_c = "-c";
  char* argv[] = {sh.data(), dash_c.data(), command.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return;
  }
  pager_ = ::fdopen(fds[1], "w");
  if (pager_ == nullptr) {
    ::close(fds[1]);
    ::waitpid(pid, nullptr, 0);
    // If no stream can be made, closing the write end lets the pager exit, and waitpid then reaps
    // it.
    return;
  }
  std::fflush(stdout);
  pager_pid_ = pid;
  out_ = pager_;
}

void Context::finish() {
  std::fflush(stdout);
  if (pager_ == nullptr) return;
  // Closing the stream gives the pager end of file; the wait is repeated only when a signal
  // interrupts it.
  std::fclose(pager_);
  pager_ = nullptr;
  out_ = stdout;
  int status = 0;
  while (::waitpid(pager_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pager_pid_ = -1;
}

void Context::message(std::string_view text) const {
  std::string whole = "caldrex: " + std::string(text) + "\n";
  std::fwrite(whole.data(), 1, whole.size(), stderr);
}

void Context::warning(std::string_view text) const { message("warning: " + std::string(text)); }

Progress::Progress(std::string verb)
    : verb_(std::move(verb)),
      start_(std::chrono::steady_clock::now()),
      enabled_(::isatty(STDERR_FILENO) == 1) {}

Progress::~Progress() { done(); }

void Progress::update(std::size_t done, std::size_t total) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  // Nothing is shown for the first half second. After that, updates appear at most every 100 ms,
  // except that the final update, where done equals total, always prints.
  if (now - start_ < std::chrono::milliseconds(500)) return;
  if (shown_ && now - last_ < std::chrono::milliseconds(100) && done != total) return;
  last_ = now;
  shown_ = true;
  const std::string text =
      "\r" + verb_ + ": " + std::to_string(done) + "/" + std::to_string(total) + " files";
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void Progress::done() {
  if (!shown_) return;
  shown_ = false;
  // Returns to the start of the line and erases it.
  std::fputs("\r\x1b[K", stderr);
}

std::string display_path(std::string_view path) {
  bool plain = true;
  for (unsigned char c : path) {
    // A first pass decides whether any quoting is needed, so plain paths come back unchanged.
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') plain = false;
  }
  if (plain) return std::string(path);
  std::string out = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          // Any other control byte becomes a three-digit octal escape; byte 1, for example,
          // becomes "\001".
          std::snprintf(buf, sizeof buf, "\\%03o", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string path_line(std::string_view path, bool nul_terminated) {
  if (nul_terminated) return std::string(path) + '\0';
  return display_path(path) + '\n';
}

std::string format_time(double julian_day) { return core::format_utc(julian_day); }

std::string short_hash(std::string_view hash) { return std::string(hash.substr(0, 12)); }

}  // namespace vorn::cli
