#pragma once
// The two bundles the maker's service publishes (rules and skills), read from its JSON answer, and
// the digest and clock routines both installers use.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/message.h"

namespace velmo {

struct RulesBundle {
  int64_t ver = 0;      // 0 or less: nothing published
  std::string content;  // the whole rules text
  std::string sha256;   // expected digest of content, hexadecimal
  std::string note;     // the service's remark when nothing is published
};

struct RemoteFile {
  std::string path;    // relative to the skills folder, '/' (or '\') separated
  std::string b64;     // the bytes, standard base64 with canonical padding
  std::string sha256;  // expected digest of the decoded bytes, hexadecimal
};

struct SkillsBundle {
  int64_t ver = 0;
  std::vector<RemoteFile> files;
  std::string note;
};

// Reading a parsed answer (`text` is its source, for the error's position). Unlisted members are
// ignored; a listed member of another type (null included) fails, as does a `ver` that is not a
// JSON integer within the signed 64-bit range. The error is the JSON reader's text.
std::expected<RulesBundle, std::string> read_rules_bundle(const Json& value, std::string_view text);
std::expected<SkillsBundle, std::string> read_skills_bundle(const Json& value, std::string_view text);

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// A computed digest against an expected text: same length, equal after mapping ASCII A-Z to a-z.
bool digest_matches(std::string_view computed, std::string_view expected);
// At most the first `max_bytes` bytes of `text`, ending on a character boundary.
std::string_view head_bytes(std::string_view text, size_t max_bytes);

// Whole seconds since 1970-01-01 UTC by the system clock; 0 before that.
uint64_t unix_now_secs();

}  // namespace velmo
