// A caldrex command: its name, its one-line summary, and the function that
// adds its options to the parser and returns what runs it. Each command lives
// in one file under commands/ and is listed once in the table in main.cpp.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <string_view>

#include "context.hpp"

namespace vorn::cli {

// Runs the parsed command; the value is the exit status when it did not fail
// (0, or 1 for "differences found" and "problems found").
using Runner = std::function<Outcome<int>(Context&)>;

struct Command {
  std::string_view name;
  std::string_view summary;
  Runner (*setup)(CLI::App& app);
  // Whether the command is all but sure to hash something (read a stored
  // content, write a check-in): the digest library is then loaded on another
  // core while the command starts, rather than when it is first needed.
  bool hashes = true;
};

Command init_command();
Command repos_command();
Command checkout_command();
Command status_command();
Command diff_command();
Command commit_command();
Command update_command();
Command log_command();
Command show_command();
Command ls_command();
Command cat_command();
Command tag_command();
Command tags_command();
Command branches_command();
Command verify_command();

}  // namespace vorn::cli
