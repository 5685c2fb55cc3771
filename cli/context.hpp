// The conventions every caldrex command shares, implemented once: exit
// statuses, the failure value commands return, where data and messages go,
// when colour is used, when output goes through a pager, the progress line,
// and how paths and JSON are printed. One Context per run of the program,
// used from the main thread only.
#pragma once

#include <chrono>
#include <cstdio>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "vorn/core/error.hpp"

namespace vorn::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // also "differences found" for diff --exit-code
inline constexpr int kExitUsage = 2;

// Why a command stopped: a one-line message for standard error and the exit status.
struct Failure {
  std::string message;
  int status = kExitFailure;
};

template <typename T>
using Outcome = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string message, int status = kExitFailure) {
  return std::unexpected(Failure{std::move(message), status});
}
inline std::unexpected<Failure> usage(std::string message) { return fail(std::move(message), kExitUsage); }
// A store error, prefixed with what was being done when it is not obvious.
std::unexpected<Failure> fail(const core::VornCaldrexError& error, std::string_view doing = {});

using Json = nlohmann::ordered_json;

// Options that every command accepts, before or after its name.
struct GlobalOptions {
  std::string repository;  // -R NAME or PATH
  std::string directory;   // -C DIR
  std::string color = "auto";
  bool no_pager = false;
};

enum class Colour : std::uint8_t { Yellow, Green, Red, Cyan, Bold, Dim };

class Context {
 public:
  Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  GlobalOptions options;

  // Where data goes: standard output, or the pager once start_pager() ran.
  std::FILE* out() const { return out_; }
  void write(std::string_view data) const;
  void line(std::string_view text) const;
  // Pretty-printed JSON on one document, invalid UTF-8 replaced.
  void json(const Json& document) const;

  // Sends the rest of the output through $PAGER (else `less`, with LESS=FRX
  // when LESS is unset), but only when standard output is a terminal and
  // --no-pager was not given.
  void start_pager();
  // Waits for the pager, if any; called once before exit.
  void finish();

  // Whether data on standard output is coloured: --color=always, or auto on
  // a terminal without NO_COLOR and with a TERM other than "dumb".
  bool colour() const { return colour_; }
  void decide_colour();
  std::string paint(std::string_view text, Colour colour) const;

  // Messages on standard error.
  void message(std::string_view text) const;
  void warning(std::string_view text) const;

 private:
  std::FILE* out_ = stdout;
  std::FILE* pager_ = nullptr;
  int pager_pid_ = -1;
  bool colour_ = false;
};

// A "\r"-updated line on standard error for long operations: shown only when
// standard error is a terminal and the operation has run for half a second.
class Progress {
 public:
  explicit Progress(std::string verb);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  ~Progress();
  bool enabled() const { return enabled_; }
  void update(std::size_t done, std::size_t total);
  void done();

 private:
  std::string verb_;
  std::chrono::steady_clock::time_point start_, last_;
  bool enabled_ = false;
  bool shown_ = false;
};

// A path as shown in text output: as is, unless it holds control characters,
// a backslash or a double quote, then in double quotes with C escapes.
std::string display_path(std::string_view path);
// Ends a listed path: "\n", or NUL with -z (the path then printed raw).
std::string path_line(std::string_view path, bool nul_terminated);

// "YYYY-MM-DDTHH:MM:SSZ" of a Julian day.
std::string format_time(double julian_day);
// The first 12 digits of a hash.
std::string short_hash(std::string_view hash);

}  // namespace vorn::cli
