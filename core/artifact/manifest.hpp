// The check-in manifest: a text artifact of one-letter cards, one per line,
//   C comment / D time / F name hash ... / P parent / R md5 / T branch cards /
//   U user / Z md5-of-everything-before,
// and the escaping of its free-text values. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/core/error.hpp"

namespace vorn::core::artifact {

// Escapes a card value so it holds no space or line feed: backslash -> "\\",
// space -> "\s", line feed -> "\n", in that order. Nothing else changes.
std::string encode_manifest_string(std::string_view value);

// The inverse of encode_manifest_string; nullopt for a backslash followed by
// anything but a backslash, "s" or "n", or a value holding a space or line feed.
std::optional<std::string> decode_manifest_string(std::string_view encoded);

struct ManifestFile {
  std::string name;  // unescaped
  std::string hash;  // sha3_256_hex of the content

  friend bool operator==(const ManifestFile&, const ManifestFile&) = default;
};

// The cards of a check-in manifest, with free text unescaped.
struct CheckinManifest {
  std::string comment;                // C
  std::string timestamp;              // D, "YYYY-MM-DDTHH:MM:SS.mmm"
  std::vector<ManifestFile> files;    // F, in manifest order
  std::optional<std::string> parent;  // P, as given by the committer
  std::string content_md5;            // R
  std::optional<std::string> branch;  // the two T cards, when present
  std::string user;                   // U
  std::string checksum;               // Z; ignored by build_checkin_manifest
};

// The manifest text, Z card included (computed, not taken from `m`).
std::string build_checkin_manifest(const CheckinManifest& m);

// Parses a manifest and checks its Z card against its bytes. InvalidArtifact
// names what is malformed; the R card is left for the caller, who has the content.
[[nodiscard]] Result<CheckinManifest> parse_checkin_manifest(std::string_view text);

// The same without hashing for the Z card, for callers that hash many
// manifests at once: they compare the MD5 of signed_text(text) themselves,
// and on a mismatch have the error from z_card_mismatch.
[[nodiscard]] Result<CheckinManifest> parse_checkin_manifest_unsigned(std::string_view text);
// The same checks, keeping only what verify needs, as views into `text`:
// no copy of every F card. Names stay as written (escaped); hand one to
// decode_manifest_string for the name itself.
struct ManifestFileView {
  std::string_view encoded_name;
  std::string_view hash;
};
struct CheckinManifestView {
  std::vector<ManifestFileView> files;  // F, in manifest order
  std::string_view content_md5;         // R
  std::string_view checksum;            // Z
};
[[nodiscard]] Result<CheckinManifestView> parse_checkin_manifest_view(std::string_view text);
// The bytes the Z card of a well-formed manifest signs.
std::string_view signed_text(std::string_view text);
VornCaldrexError z_card_mismatch(const CheckinManifest& m, std::string_view actual);
VornCaldrexError z_card_mismatch(std::string_view checksum, std::string_view actual);

}  // namespace vorn::core::artifact
