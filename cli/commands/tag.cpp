// caldrex tag NAME [CHECKIN]: names a check-in (default: the working
// folder's, else the tip of trunk) with a tag.
#include "command.hpp"
#include "session.hpp"

namespace vorn::cli {

namespace {

// Attaches a new tag to a check-in. run checks the name, opens the repository, picks the check-in,
// refuses a name already in use, and then adds the tag.
struct Options {
  std::string name;
  std::optional<std::string> checkin;
};

Outcome<int> run(Context& context, const Options& options) {
  // Bytes up to space, and DEL, are refused, while bytes from 0x80 up pass.
  for (unsigned char c : options.name) {
    if (c <= 0x20 || c == 0x7f) return usage("a tag name cannot hold spaces or control characters");
  }
  // The empty check comes after the loop, which finds nothing to reject in an empty name.
  if (options.name.empty()) return usage("a tag name cannot be empty");
  auto session = open_session(context, true);
  if (!session) return std::unexpected(std::move(session.error()));
  auto chosen = chosen_checkin(*session, options.checkin);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  std::optional<std::string> hash = std::move(*chosen);
  if (!hash) return fail("the repository has no check-ins to tag");
  auto tags = core::repo::tags(session->repo);
  if (!tags) return fail(tags.error());
  // An existing tag is never moved, and the error names the check-in it already marks.
  for (const auto& t : *tags) {
    if (t.name == options.name) {
      return fail("tag '" + t.name + "' already names check-in " + short_hash(t.checkin));
    }
  }
  if (auto r = core::repo::add_tag(session->repo, options.name, *hash); !r)
    return fail(r.error(), "cannot tag");
  context.line("Tagged " + short_hash(*hash) + " as " + options.name);
  return kExitOk;
}

Runner setup(CLI::App& app) {
  auto options = std::make_shared<Options>();
  app.add_option("name", options->name, "The tag")->required();
  app.add_option("checkin", options->checkin, "A hash, unique prefix, branch or tag");
  return [options](Context& context) { return run(context, *options); };
}

}  // namespace

Command tag_command() { return {"tag", "Name a check-in with a tag", &setup}; }

}  // namespace vorn::cli
