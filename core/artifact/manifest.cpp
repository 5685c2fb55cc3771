/*
 * Builds and parses check-in manifests: text of one-letter cards in a fixed order, one per line,
 * ending with a Z card that holds the MD5 of every byte before it. build_checkin_manifest writes
 * C, D, every F, an optional P, R, an optional pair of T cards, U, then Z. The parse template
 * walks the same order with Lines and card, one card kind at a time, and fills either an owned
 * CheckinManifest or a view of string_views into the text. Free-text values go through
 * encode_manifest_string, so no value holds a space or line feed that would split a card.
 */
#include "vorn/core/artifact/manifest.hpp"

#include <algorithm>
#include <cctype>
#include <type_traits>

#include "vorn/core/hash.hpp"

namespace vorn::core::artifact {

namespace {

// Verify checks a million of these per ten thousand check-ins: a plain
// loop without early exit, which the compiler vectorises.
bool is_lower_hex(std::string_view s, std::size_t n) {
  // A wrong length fails at once; after that every byte is checked, with no exit on the first bad
  // one.
  if (s.size() != n) return false;
  unsigned bad = 0;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    // Both subtractions wrap in unsigned char, so one comparison covers each range; for 'A' (65),
    // 'A' - '0' is 17 and 'A' - 'a' wraps to 224, both too large, so upper-case hex counts as bad.
    bad |= static_cast<unsigned>(static_cast<unsigned char>(c - '0') > 9 &&
                                 static_cast<unsigned char>(c - 'a') > 5);
  }
  return bad == 0;
}

bool is_timestamp(std::string_view s) {
  // Only the shape is checked: each d takes any digit and every other byte must match exactly, for
  // 23 bytes in all.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddd";
  if (s.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool ok =
        kShape[i] == 'd' ? std::isdigit(static_cast<unsigned char>(s[i])) != 0 : s[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

std::unexpected<VornCaldrexError> malformed(std::string what) {
  return std::unexpected(VornCaldrexError::invalid_artifact("manifest " + std::move(what)));
}

// Walks the manifest one line at a time; every line must end with a line feed.
class Lines {
 public:
  explicit Lines(std::string_view text) : text_(text) {}
  bool done() const { return pos_ == text_.size(); }
  // The next line without its line feed, or nullopt when it has none.
  std::optional<std::string_view> peek() const {
    // peek stores the line end in the mutable end_, so a peek followed by advance searches for the
    // line feed only once.
    if (end_ == kUnknown) end_ = text_.find('\n', pos_);
    if (end_ == std::string_view::npos) return std::nullopt;
    return text_.substr(pos_, end_ - pos_);
  }
  void advance() {
    if (end_ == kUnknown) end_ = text_.find('\n', pos_);
    // parse calls this only after a peek has found a line, so end_ is a real position and pos_
    // moves just past its line feed.
    pos_ = end_ + 1;
    end_ = kUnknown;
  }

 private:
  // One below npos, so "not looked for yet" stays apart from npos, which means "no line feed
  // left".
  static constexpr std::size_t kUnknown = std::string_view::npos - 1;
  std::string_view text_;
  std::size_t pos_ = 0;
  mutable std::size_t end_ = kUnknown;  // of the line at pos_, once looked for
};

// The argument of the next line when it is card `letter`.
std::optional<std::string_view> card(const Lines& lines, char letter) {
  const auto line = lines.peek();
  // The letter must be followed by a space; "C " gives an empty argument, while a bare "C" is not
  // a card.
  if (!line || line->size() < 2 || (*line)[0] != letter || (*line)[1] != ' ') return std::nullopt;
  return line->substr(2);
}

}  // namespace

std::string encode_manifest_string(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      // Each byte is handled once, so escapes never double: "a b\" becomes "a\sb\\".
      case '\\': out += "\\\\"; break;
      case ' ': out += "\\s"; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

namespace {

// What decode_manifest_string accepts, without making the decoded text.
bool is_encoded_string(std::string_view encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == ' ' || c == '\n') return false;
    if (c != '\\') continue;
    // A lone backslash at the end has nothing to escape and is refused.
    if (++i == encoded.size()) return false;
    if (encoded[i] != '\\' && encoded[i] != 's' && encoded[i] != 'n') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> decode_manifest_string(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (c == ' ' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == encoded.size()) return std::nullopt;
    switch (encoded[i]) {
      case '\\': out += '\\'; break;
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      default: return std::nullopt;
    }
  }
  return out;
}

std::string build_checkin_manifest(const CheckinManifest& m) {
  std::string text;
  text.reserve(256 + m.files.size() * 100);
  text += "C " + encode_manifest_string(m.comment) + '\n';
  text += "D " + m.timestamp + '\n';
  // The hash and, below, the parent, branch and user are written as given, not escaped.
  for (const auto& f : m.files) text += "F " + encode_manifest_string(f.name) + ' ' + f.hash + '\n';
  if (m.parent) text += "P " + *m.parent + '\n';
  text += "R " + m.content_md5 + '\n';
  if (m.branch) {
    text += "T *branch * " + *m.branch + '\n';
    text += "T *sym-" + *m.branch + " *\n";
  }
  text += "U " + m.user + '\n';
  // Z covers everything appended so far; its line is "Z ", 32 hex digits and a line feed, the 35
  // bytes that signed_text strips off.
  text += "Z " + md5_hex(text) + '\n';
  return text;
}

namespace {

// The Z card line: "Z ", 32 digits and a line feed.
constexpr std::size_t kZLine = 35;

// One parser for both forms, so they accept and refuse the same texts with
// the same words; the view keeps only what it has fields for.
template <typename Manifest>
Result<Manifest> parse(std::string_view text, bool check_signature) {
  // Chooses at compile time whether values are decoded and copied or only checked and kept as
  // views.
  constexpr bool kOwned = std::is_same_v<Manifest, CheckinManifest>;
  Manifest m;
  Lines lines(text);

  auto c = card(lines, 'C');
  if (!c) return malformed("does not start with a C card");
  if constexpr (kOwned) {
    auto comment = decode_manifest_string(*c);
    if (!comment) return malformed("C card has a malformed value");
    m.comment = std::move(*comment);
  } else if (!is_encoded_string(*c)) {
    return malformed("C card has a malformed value");
  }
  lines.advance();

  auto d = card(lines, 'D');
  if (!d || !is_timestamp(*d)) return malformed("lacks a well-formed D card");
  if constexpr (kOwned) m.timestamp = *d;
  lines.advance();

  while (auto f = card(lines, 'F')) {
    // The escaped name holds no space, so the first space ends it; the hash is the rest, and any
    // further space makes it fail the 64-digit test.
    const auto space = f->find(' ');
    if (space == std::string_view::npos) return malformed("F card lacks a hash");
    const auto encoded = f->substr(0, space);
    const auto hash = f->substr(space + 1);
    if constexpr (kOwned) {
      auto name = decode_manifest_string(encoded);
      if (!name || name->empty() || !is_lower_hex(hash, 64)) return malformed("F card is malformed");
      m.files.push_back({std::move(*name), std::string(hash)});
    } else {
      if (encoded.empty() || !is_encoded_string(encoded) || !is_lower_hex(hash, 64)) {
        return malformed("F card is malformed");
      }
      m.files.push_back({encoded, hash});
    }
    lines.advance();
  }

  if (auto p = card(lines, 'P')) {
    if (p->empty()) return malformed("P card is empty");
    if constexpr (kOwned) m.parent = std::string(*p);
    lines.advance();
  }

  auto r = card(lines, 'R');
  if (!r || !is_lower_hex(*r, 32)) return malformed("lacks a well-formed R card");
  // Kept by both forms; the Z card below is kept the same way.
  m.content_md5 = *r;
  lines.advance();

  if (auto t = card(lines, 'T')) {
    constexpr std::string_view kBranch = "*branch * ";
    if (!t->starts_with(kBranch)) return malformed("T card is not a branch card");
    const std::string_view branch = t->substr(kBranch.size());
    lines.advance();
    auto sym = card(lines, 'T');
    constexpr std::string_view kSym = "*sym-", kSymEnd = " *";
    // The length test comes first so the middle comparison is exact: for branch "trunk" the card
    // must be "*sym-trunk *", 5 + 5 + 2 = 12 bytes.
    if (!sym || sym->size() != kSym.size() + branch.size() + kSymEnd.size() || !sym->starts_with(kSym) ||
        sym->substr(kSym.size(), branch.size()) != branch || !sym->ends_with(kSymEnd)) {
      return malformed("lacks the sym- T card of its branch");
    }
    if constexpr (kOwned) m.branch = std::string(branch);
    lines.advance();
  }

  auto u = card(lines, 'U');
  if (!u) return malformed("lacks a U card");
  if constexpr (kOwned) m.user = *u;
  lines.advance();

  auto z = card(lines, 'Z');
  if (!z || !is_lower_hex(*z, 32)) return malformed("lacks a well-formed Z card");
  m.checksum = *z;
  lines.advance();
  // Any bytes after the Z line, even a blank line, are refused.
  if (!lines.done()) return malformed("has text after its Z card");

  if (check_signature) {
    // The Z line was just checked to be exactly 35 bytes and last, so signed_text cuts off
    // precisely that line.
    const std::string actual = md5_hex(signed_text(text));
    if (actual != m.checksum) return std::unexpected(z_card_mismatch(m.checksum, actual));
  }
  return m;
}

}  // namespace

Result<CheckinManifest> parse_checkin_manifest(std::string_view text) {
  return parse<CheckinManifest>(text, true);
}

Result<CheckinManifest> parse_checkin_manifest_unsigned(std::string_view text) {
  return parse<CheckinManifest>(text, false);
}

Result<CheckinManifestView> parse_checkin_manifest_view(std::string_view text) {
  return parse<CheckinManifestView>(text, false);
}

std::string_view signed_text(std::string_view text) {
  // A text shorter than a Z line gives an empty prefix rather than wrapping around.
  return text.substr(0, text.size() >= kZLine ? text.size() - kZLine : 0);
}

VornCaldrexError z_card_mismatch(std::string_view checksum, std::string_view actual) {
  return VornCaldrexError::invalid_artifact("manifest Z card " + std::string(checksum) +
                                            " does not match its content (" + std::string(actual) + ")");
}

VornCaldrexError z_card_mismatch(const CheckinManifest& m, std::string_view actual) {
  return z_card_mismatch(m.checksum, actual);
}

}  // namespace vorn::core::artifact
