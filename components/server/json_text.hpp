// Writing JSON text directly for the answers where content dominates (a
// file's bytes): one pass to validate, one to escape, no intermediate JSON
// value. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>

namespace vorn::server {

// Whether `bytes` is shown as text: valid UTF-8 holding no NUL byte.
bool is_text(std::string_view bytes);
// Whether `bytes` is valid UTF-8 (NUL bytes allowed).
bool is_utf8(std::string_view bytes);

// Appends `utf8` as a JSON string literal (quotes included). `utf8` must be
// valid UTF-8; only '"', '\\' and control characters are escaped.
void append_json_string(std::string& out, std::string_view utf8);

// Appends `bytes` as a JSON string literal, invalid UTF-8 replaced by U+FFFD.
void append_json_text(std::string& out, std::string_view bytes);

// Appends `bytes` as a JSON string literal holding their standard base64 form.
void append_base64_string(std::string& out, std::string_view bytes);

}  // namespace vorn::server
