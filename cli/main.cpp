// caldrex: the command-line client of VornCaldrex. Parses the command line,
// hands the chosen command its Context and turns its outcome into an exit
// status: 0 success, 1 failure, 2 usage error.
#include <malloc.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <cstdint>
#include <map>
#include <thread>

#include "command.hpp"
#include "context.hpp"
#include "vorn/core/hash.hpp"

namespace {

using namespace vorn::cli;

const std::array kCommands = {
    init_command(),   repos_command(),  checkout_command(), status_command(),   diff_command(),
    commit_command(), update_command(), log_command(),      show_command(),     ls_command(),
    cat_command(),    tag_command(),    tags_command(),     branches_command(), verify_command(),
};

std::string usage_hint(const CLI::App& app) {
  const auto chosen = app.get_subcommands();
  const std::string name = chosen.empty() ? "" : " " + chosen.front()->get_name();
  return "Try 'caldrex" + (name.empty() ? std::string(" --help") : " help" + name) + "'.";
}

int run(int argc, char** argv) {
  Context context;
  CLI::App app("caldrex: make, change and read VornCaldrex repositories", "caldrex");
  app.fallthrough();
  app.require_subcommand(0, 1);
  app.add_option("-R,--repository", context.options.repository,
                 "The repository: a NAME under ~/vorn/var/caldrex, or a PATH holding a '/'");
  app.add_option("-C", context.options.directory, "Run as if started in DIR")->type_name("DIR");
  app.add_option("--color", context.options.color, "Colour: auto (a terminal only), always or never")
      ->check(CLI::IsMember({"auto", "always", "never"}))
      ->type_name("WHEN");
  app.add_flag("--no-pager", context.options.no_pager, "Never send output through a pager");
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("--version", "caldrex " VORN_VERSION, "Print the version and exit");

  std::map<std::string, std::pair<Runner, bool>, std::less<>> runners;  // with Command::hashes
  for (const Command& command : kCommands) {
    CLI::App* sub = app.add_subcommand(std::string(command.name), std::string(command.summary));
    runners.emplace(std::string(command.name), std::pair{command.setup(*sub), command.hashes});
    sub->set_help_flag("-h,--help", "Print help");
  }
  std::string help_topic;
  CLI::App* help = app.add_subcommand("help", "Help on caldrex or one of its commands");
  help->add_option("command", help_topic, "The command");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    std::printf("%s\n", e.what());
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "caldrex: error: %s\n%s\n", e.what(), usage_hint(app).c_str());
    return kExitUsage;
  }

  const auto chosen = app.get_subcommands();
  if (chosen.empty()) {
    std::fputs(app.help().c_str(), stderr);
    return kExitUsage;
  }
  CLI::App* command = chosen.front();
  if (command == help) {
    if (help_topic.empty()) {
      std::fputs(app.help().c_str(), stdout);
      return kExitOk;
    }
    CLI::App* topic = nullptr;
    try {
      topic = app.get_subcommand(help_topic);
    } catch (const CLI::OptionNotFound&) {
    }
    if (topic == nullptr || topic == help) {
      std::fprintf(stderr, "caldrex: error: no such command: %s\nTry 'caldrex --help'.\n",
                   help_topic.c_str());
      return kExitUsage;
    }
    std::fputs(topic->help("caldrex").c_str(), stdout);
    return kExitOk;
  }

  context.decide_colour();
  // Loading the digest library costs milliseconds of relocation that a
  // command which hashes would otherwise wait for; another core does it
  // meanwhile. The rest load it only if they come to need it, which a
  // status of an unchanged folder or a log never does. Joined before the
  // program ends.
  const auto& [runner, hashes] = runners.find(command->get_name())->second;
  std::jthread digests;
  if (hashes) digests = std::jthread([] { (void)vorn::core::digests_ready(); });
  auto outcome = runner(context);
  std::fflush(context.out());
  const bool write_failed = std::ferror(context.out()) != 0 && errno != EPIPE;
  context.finish();
  if (!outcome) {
    context.message(outcome.error().message);
    if (outcome.error().status == kExitUsage) std::fprintf(stderr, "%s\n", usage_hint(app).c_str());
    return outcome.error().status;
  }
  if (write_failed) {
    context.message("cannot write the output");
    return kExitFailure;
  }
  return *outcome;
}

// Every command builds its lists (a folder's files, a check-in's files, the
// stat cache) in fresh memory, and on virtual machines each 4 KB page first
// touched costs microseconds of hypervisor work: a status over 10,000 files
// spent more time faulting pages in than reading the folder. So the heap
// grows in large steps backed by huge pages where the kernel allows them on
// request, and freed memory stays in it for reuse instead of going back.
void prepare_heap() {
  constexpr std::size_t kHuge = 2u << 20;
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  mallopt(M_TOP_PAD, 64 << 20);
  void* probe = std::malloc(1 << 20);  // moves the heap's end out by the pad
  if (probe == nullptr) return;
  const auto low = (reinterpret_cast<std::uintptr_t>(probe) + kHuge - 1) & ~(kHuge - 1);
  const auto high = reinterpret_cast<std::uintptr_t>(::sbrk(0)) & ~(kHuge - 1);
  if (high > low) (void)::madvise(reinterpret_cast<void*>(low), high - low, MADV_HUGEPAGE);
  std::free(probe);
}

}  // namespace

int main(int argc, char** argv) {
  prepare_heap();
  // Repositories are read through SQLite's memory map, as the server reads
  // them: a checkout or a commit over 10,000 files otherwise copies every
  // page in with a read call of its own (a fifth of a checkout's time). The
  // price, as there: an I/O error on the file ends the program with a signal.
  constexpr sqlite3_int64 kMapBytes = sqlite3_int64{1} << 40;
  ::sqlite3_config(SQLITE_CONFIG_MMAP_SIZE, kMapBytes, kMapBytes);
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "caldrex: %s\n", e.what());
    return kExitFailure;
  }
}
