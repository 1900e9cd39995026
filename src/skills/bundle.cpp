/*
 * Turns a parsed answer into a typed bundle and supplies digest, text and clock helpers. Each
 * reader first requires an object, then reads its members through shared helpers that leave the
 * default in place when a member is absent and stop at the first one of a wrong type. The source
 * text travels along only for the error messages. File contents stay base64 here, and digests are
 * carried but not compared by the readers.
 */
#include "skills/bundle.h"

#include <sodium.h>

#include <chrono>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace velmo {

namespace {

// The type of a JSON value as the reader's messages name it.
std::string describe(const Json& v) {
  // Scalars are shown with their value, containers by kind alone, so a large array or object does
  // not swell the message.
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    default: return "a value";
  }
}

using Fail = std::unexpected<std::string>;

Fail fail(std::string_view text, std::string_view description) {
  return Fail(json_error_at_end(text, description).message);
}

// For a number 5 where text is due, the description reads: invalid type: integer `5`, expected a
// string.
Fail wrong_type(std::string_view text, const Json& v, std::string_view expected) {
  return fail(text, fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

// Reads the optional string member `key` into `out`.
std::expected<void, std::string> string_member(const Json& obj, const char* key, std::string& out,
                                               std::string_view text) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) return wrong_type(text, *it, "a string");
  out = it->get<std::string>();
  return {};
}

std::expected<void, std::string> ver_member(const Json& obj, int64_t& out, std::string_view text) {
  auto it = obj.find("ver");
  if (it == obj.end()) return {};
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for both
  // kinds; this branch therefore takes the signed ones, such as -3, which always fit.
  if (it->is_number_integer() && !it->is_number_unsigned()) {
    out = it->get<int64_t>();
    return {};
  }
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    // 9223372036854775807 is the largest version accepted; one more would turn negative in the
    // cast and is refused instead.
    if (u <= static_cast<uint64_t>(INT64_MAX)) {
      out = static_cast<int64_t>(u);
      return {};
    }
    return fail(text, fmt::format("invalid value: integer `{}`, expected i64", u));
  }
  return wrong_type(text, *it, "i64");
}

std::expected<void, std::string> expect_object(const Json& value, std::string_view text, const char* what) {
  if (value.is_object()) return {};
  return wrong_type(text, value, fmt::format("struct {}", what));
}

}  // namespace

std::expected<RulesBundle, std::string> read_rules_bundle(const Json& value, std::string_view text) {
  if (auto r = expect_object(value, text, "Bundle"); !r) return Fail(r.error());
  RulesBundle b;
  if (auto r = ver_member(value, b.ver, text); !r) return Fail(r.error());
  for (auto [key, out] : {std::pair{"content", &b.content}, {"sha256", &b.sha256}, {"note", &b.note}})
    if (auto r = string_member(value, key, *out, text); !r) return Fail(r.error());
  return b;
}

std::expected<SkillsBundle, std::string> read_skills_bundle(const Json& value, std::string_view text) {
  if (auto r = expect_object(value, text, "Bundle"); !r) return Fail(r.error());
  SkillsBundle b;
  if (auto r = ver_member(value, b.ver, text); !r) return Fail(r.error());
  if (auto r = string_member(value, "note", b.note, text); !r) return Fail(r.error());
  auto files = value.find("files");
  if (files == value.end()) return b;
  if (!files->is_array()) return wrong_type(text, *files, "a sequence");
  b.files.reserve(files->size());
  for (const Json& f : *files) {
    if (auto r = expect_object(f, text, "RemoteFile"); !r) return Fail(r.error());
    RemoteFile rf;
    // Presence of both is checked before any type: an entry with a numeric path and no b64 is
    // reported as missing b64. A missing sha256 is allowed and stays empty.
    for (const char* key : {"path", "b64"})
      if (!f.contains(key)) return fail(text, fmt::format("missing field `{}`", key));
    for (auto [key, out] : {std::pair{"path", &rf.path}, {"b64", &rf.b64}, {"sha256", &rf.sha256}})
      if (auto r = string_member(f, key, *out, text); !r) return Fail(r.error());
    b.files.push_back(std::move(rf));
  }
  return b;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  // sodium_bin2hex also writes a terminating zero, hence 65 bytes for 64 digits; the zero is not
  // part of the result.
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

bool digest_matches(std::string_view computed, std::string_view expected) {
  if (computed.size() != expected.size()) return false;
  // Only the letters A-Z are mapped, independent of the locale, so AB12 equals ab12.
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < computed.size(); ++i)
    if (lower(computed[i]) != lower(expected[i])) return false;
  return true;
}

std::string_view head_bytes(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // With a limit of 8 and three-byte characters the result has 6 bytes, because the third
  // character would be split.
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

uint64_t unix_now_secs() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A negative count would become a huge number in the unsigned cast.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace velmo
