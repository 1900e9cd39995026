/*
 * Reads JSON text into a tree in one recursive-descent pass, and writes trees back as text. The
 * strict readers share read_json, which drives a Reader along a single byte offset. A fault is
 * thrown as a ParseFault with a count of consumed bytes, and only then are line and column worked
 * out from the text, so a successful read pays nothing for positions. In return, a failing branch
 * must leave i_ at the right byte before it throws. Text from outside the process takes another
 * route: a flat bracket scan bounds its nesting before the library's own parser runs.
 */
#include "core/json.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"

namespace velmo {

namespace {

constexpr std::size_t kDepthCeiling = 1000;

// Each value has its wording in describe(). A duplicate key has no value here because its text
// carries the field name, so it goes through fail_at directly.
enum class Fault {
  kEofList,
  kEofObject,
  kEofString,
  kEofValue,
  kExpectedColon,
  kExpectedListCommaOrEnd,
  kExpectedObjectCommaOrEnd,
  kExpectedIdent,
  kExpectedValue,
  kExpectedDoubleQuote,
  kInvalidEscape,
  kInvalidNumber,
  kNumberOutOfRange,
  kInvalidUnicodeCodePoint,
  kControlCharacter,
  kLoneLeadingSurrogate,
  kTrailingComma,
  kTrailingCharacters,
  kUnexpectedEndOfHexEscape,
  kRecursionLimit,
};

const char* describe(Fault f) {
  switch (f) {
    case Fault::kEofList: return "EOF while parsing a list";
    case Fault::kEofObject: return "EOF while parsing an object";
    case Fault::kEofString: return "EOF while parsing a string";
    case Fault::kEofValue: return "EOF while parsing a value";
    case Fault::kExpectedColon: return "expected `:`";
    case Fault::kExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Fault::kExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Fault::kExpectedIdent: return "expected ident";
    case Fault::kExpectedValue: return "expected value";
    case Fault::kExpectedDoubleQuote: return "expected `\"`";
    case Fault::kInvalidEscape: return "invalid escape";
    case Fault::kInvalidNumber: return "invalid number";
    case Fault::kNumberOutOfRange: return "number out of range";
    case Fault::kInvalidUnicodeCodePoint: return "invalid unicode code point";
    case Fault::kControlCharacter: return "control character (\\u0000-\\u001F) found while parsing a string";
    case Fault::kLoneLeadingSurrogate: return "lone leading surrogate in hex escape";
    case Fault::kTrailingComma: return "trailing comma";
    case Fault::kTrailingCharacters: return "trailing characters";
    case Fault::kUnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Fault::kRecursionLimit: return "recursion limit exceeded";
  }
  return "invalid JSON";
}

// Position of the fault whose last byte read is text[consumed - 1]: the line of that byte and its
// 1-based column (column 0 when nothing of its line has been read yet).
JsonReadError error_at(std::string_view text, std::size_t consumed, std::string description) {
  // The column below is computed from consumed, so the clamp keeps it within the text even for a
  // count past the end.
  consumed = std::min(consumed, text.size());
  const std::string_view head = text.substr(0, consumed);
  const std::size_t last_lf = head.rfind('\n');
  const std::size_t line_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  JsonReadError e;
  const std::string_view before_line = head.substr(0, line_start);
  e.line = 1 + static_cast<std::size_t>(std::count(before_line.begin(), before_line.end(), '\n'));
  e.column = consumed - line_start;
  e.message = fmt::format("{} at line {} column {}", description, e.line, e.column);
  e.description = std::move(description);
  return e;
}

// Internal unwinding from the point of a fault to the entry point; never leaves this file.
struct ParseFault {
  std::string description;
  std::size_t consumed;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a number token that the reader found out of range: true when its magnitude is too large
// (rather than too small to be told from zero). The token is well formed: -?int(.frac)?(e[+-]?exp)?
bool number_too_large(std::string_view tok) {
  // "1e400" gives e10 = 1 + 400 = 401, too large; "0.001e-400" gives -2 - 400 = -402, too small.
  std::size_t i = 0;
  if (tok[i] == '-') ++i;
  // Decimal exponent of the first significant digit, relative to "0.d...".
  std::int64_t e10 = 0;
  bool seen_nonzero = false;
  for (; i < tok.size() && is_digit(tok[i]); ++i) {
    if (seen_nonzero || tok[i] != '0') {
      seen_nonzero = true;
      ++e10;
    }
  }
  if (i < tok.size() && tok[i] == '.') {
    for (++i; i < tok.size() && is_digit(tok[i]); ++i) {
      if (seen_nonzero) continue;
      if (tok[i] == '0') {
        --e10;
      } else {
        seen_nonzero = true;
      }
    }
  }
  // With only zero digits the value is zero whatever the exponent says.
  if (!seen_nonzero) return false;
  if (i < tok.size() && (tok[i] == 'e' || tok[i] == 'E')) {
    ++i;
    bool negative = false;
    if (tok[i] == '+' || tok[i] == '-') negative = tok[i++] == '-';
    std::int64_t exp = 0;
    // Capped at every step, so that an exponent of any length cannot overflow the 64-bit sum.
    for (; i < tok.size(); ++i) exp = std::min<std::int64_t>(exp * 10 + (tok[i] - '0'), 1'000'000'000);
    e10 += negative ? -exp : exp;
  }
  // The magnitude lies between 10^(e10-1) and 10^e10. An out-of-range number is far from 1 on
  // either side, so the sign of e10 settles it.
  return e10 > 0;
}

// Serves a single read: depth_ is not wound back when a fault is thrown, so an instance cannot be
// used again after one.
template <class J>
class Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options)
      : p_(text.data()),
        n_(text.size()),
        options_(options),
        max_depth_(std::min(options.max_depth, kDepthCeiling)) {}

  J read_value() { return parse_value(); }

  void expect_end() {
    if (skip_ws() >= 0) peek_fail(Fault::kTrailingCharacters);
  }

  // Right after read_value this is the byte just past the value; expect_end moves it on over
  // trailing white space.
  std::size_t offset() const { return i_; }

 private:
  using ObjectT = typename J::object_t;
  using ArrayT = typename J::array_t;

  // The noreturn mark lets callers such as parse_value end a switch branch here without a return
  // or break.
  [[noreturn]] void fail_at(std::string description, std::size_t consumed) {
    throw ParseFault{std::move(description), consumed};
  }
  // A fault found after reading its byte (or at the end of the input).
  [[noreturn]] void fail(Fault f) { fail_at(describe(f), i_); }
  // A fault found on looking at the next byte without taking it.
  [[noreturn]] void peek_fail(Fault f) { fail_at(describe(f), std::min(n_, i_ + 1)); }

  // Skips JSON white space; answers the next byte (0..255) or -1 at the end.
  int skip_ws() {
    while (i_ < n_) {
      const char c = p_[i_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        // Without the cast a byte of 0xFF could come out as -1 where char is signed, and pass for
        // the end of the input.
        return static_cast<unsigned char>(c);
      }
    }
    return -1;
  }

  // Chooses the rule by the first byte. White space before the value is skipped here, but white
  // space after it is left to the caller, which keeps offset() exact.
  J parse_value() {
    const int c = skip_ws();
    switch (c) {
      case -1: peek_fail(Fault::kEofValue);
      // What follows the word is not looked at: "nullx" reads as null, and the x is left for the
      // caller to refuse.
      case 'n': ++i_; parse_ident("ull"); return J(nullptr);
      case 't': ++i_; parse_ident("rue"); return J(true);
      case 'f': ++i_; parse_ident("alse"); return J(false);
      case '-': ++i_; return parse_number(false);
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        return parse_number(true);
      case '"': {
        ++i_;
        std::string s;
        parse_string(s);
        return J(std::move(s));
      }
      case '[': {
        // Comes before the bracket is taken, so that a recursion fault, which counts one byte
        // ahead, points at the bracket itself.
        enter();
        ++i_;
        J arr = parse_array();
        --depth_;
        return arr;
      }
      case '{': {
        enter();
        ++i_;
        J obj = parse_object();
        --depth_;
        return obj;
      }
      default: peek_fail(Fault::kExpectedValue);
    }
  }

  void enter() {
    // With a limit of 127 the 128th open bracket fails; with 0 only scalars are accepted.
    if (++depth_ > max_depth_) peek_fail(Fault::kRecursionLimit);
  }

  // The byte is taken before it is compared, so "nul!" is reported at column 4, the byte that
  // differs.
  void parse_ident(std::string_view rest) {
    for (const char expected : rest) {
      if (i_ >= n_) fail(Fault::kEofValue);
      if (p_[i_++] != expected) fail(Fault::kExpectedIdent);
    }
  }

  // Checks the grammar byte by byte before converting, because from_chars alone would accept "01"
  // or "1.". For a negative number the minus is already taken, so the token starts one byte back.
  // 7 becomes an unsigned integer, -7 a signed one, 7.0 and 7e0 a double.
  J parse_number(bool positive) {
    const std::size_t start = positive ? i_ : i_ - 1;
    if (i_ >= n_) fail(Fault::kEofValue);
    const char first = p_[i_++];
    if (first == '0') {
      if (i_ < n_ && is_digit(p_[i_])) peek_fail(Fault::kInvalidNumber);
    } else if (first >= '1' && first <= '9') {
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
    } else {
      fail(Fault::kInvalidNumber);
    }
    bool integral = true;
    if (i_ < n_ && p_[i_] == '.') {
      integral = false;
      const std::size_t digits = ++i_;
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
      // "1.x" is reported at the x, while "1." is an input that ended too early.
      if (i_ == digits) peek_fail(i_ < n_ ? Fault::kInvalidNumber : Fault::kEofValue);
    }
    if (i_ < n_ && (p_[i_] == 'e' || p_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < n_ && (p_[i_] == '+' || p_[i_] == '-')) ++i_;
      if (i_ >= n_) fail(Fault::kEofValue);
      if (!is_digit(p_[i_++])) fail(Fault::kInvalidNumber);
      while (i_ < n_ && is_digit(p_[i_])) ++i_;
    }
    const std::string_view tok(p_ + start, i_ - start);
    if (integral) {
      // from_chars takes no minus sign for an unsigned type, so the magnitude is read alone.
      const std::string_view digits = positive ? tok : tok.substr(1);
      std::uint64_t magnitude = 0;
      const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
      // An integer beyond 64 bits, such as 18446744073709551616, falls through and is read as a
      // double.
      if (r.ec == std::errc()) {
        if (positive) return J(magnitude);
        // "-0" stays a fraction so that its sign survives; negatives beyond int64 become fractions.
        constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
        // A magnitude of 2^63 has no positive int64 counterpart to negate, so the minimum is named
        // directly.
        if (magnitude != 0 && magnitude <= kMinMagnitude)
          return J(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                              : -static_cast<std::int64_t>(magnitude));
      }
    }
    double v = 0;
    const auto r = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    // from_chars gives the same error for overflow and underflow and leaves v unchanged, so the
    // token itself is examined: 1e400 is a fault, 1e-400 becomes 0.0 and -1e-400 becomes -0.0.
    if (r.ec == std::errc::result_out_of_range) {
      if (number_too_large(tok)) fail(Fault::kNumberOutOfRange);
      v = positive ? 0.0 : -0.0;
    } else if (r.ec != std::errc() || r.ptr != tok.data() + tok.size()) {
      fail(Fault::kInvalidNumber);  // not reached for a token of the grammar above
    }
    return J(v);
  }

  // After the opening quote; leaves i_ past the closing quote.
  void parse_string(std::string& out) {
    // Start of the plain bytes not yet copied; they are appended in one piece at the next escape
    // or closing quote.
    std::size_t run = i_;
    for (;;) {
      while (i_ < n_) {
        const unsigned char c = static_cast<unsigned char>(p_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      if (i_ >= n_) fail(Fault::kEofString);
      const unsigned char c = static_cast<unsigned char>(p_[i_]);
      if (c >= 0x80) {
        // A length of 0 counts as an invalid sequence. Otherwise only i_ moves, so the bytes stay
        // in the run and are copied with it.
        const std::size_t len = utf8_sequence_length(std::string_view(p_, n_), i_);
        if (len == 0) {
          ++i_;
          fail(Fault::kInvalidUnicodeCodePoint);
        }
        i_ += len;
        continue;
      }
      // The run must be flushed before the escape is decoded, or the text in front of an escape
      // would land behind it.
      out.append(p_ + run, i_ - run);
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        ++i_;
        parse_escape(out);
        run = i_;
        continue;
      }
      // Only bytes below 0x20 get this far; the byte is taken so that the fault points at it.
      ++i_;
      fail(Fault::kControlCharacter);
    }
  }

  void parse_escape(std::string& out) {
    if (i_ >= n_) fail(Fault::kEofString);
    switch (p_[i_++]) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': parse_unicode_escape(out); break;
      default: fail(Fault::kInvalidEscape);
    }
  }

  std::uint32_t hex_escape() {
    // Fewer than four bytes left counts as the end of the input, even when one of them is no hex
    // digit.
    if (i_ + 4 > n_) {
      i_ = n_;
      fail(Fault::kEofString);
    }
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(p_[i_++]);
      if (h < 0) fail(Fault::kInvalidEscape);
      v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
  }

  // After "\u". A surrogate pair makes one character; a surrogate without its partner is a fault.
  void parse_unicode_escape(std::string& out) {
    const std::uint32_t hi = hex_escape();
    if (hi >= 0xDC00 && hi <= 0xDFFF) fail(Fault::kLoneLeadingSurrogate);
    if (hi < 0xD800 || hi > 0xDBFF) {
      append_utf8(out, hi);
      return;
    }
    for (const char expected : {'\\', 'u'}) {
      if (i_ >= n_) fail(Fault::kEofString);
      if (p_[i_++] != expected) fail(Fault::kUnexpectedEndOfHexEscape);
    }
    const std::uint32_t lo = hex_escape();
    if (lo < 0xDC00 || lo > 0xDFFF) fail(Fault::kLoneLeadingSurrogate);
    append_utf8(out, 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
  }

  // After '['; leaves i_ past ']'.
  J parse_array() {
    J arr = J::array();
    auto& items = arr.template get_ref<ArrayT&>();
    int c = skip_ws();
    if (c < 0) peek_fail(Fault::kEofList);
    if (c == ']') {
      ++i_;
      return arr;
    }
    for (;;) {
      items.push_back(parse_value());
      c = skip_ws();
      if (c < 0) peek_fail(Fault::kEofList);
      if (c == ']') {
        ++i_;
        return arr;
      }
      if (c != ',') peek_fail(Fault::kExpectedListCommaOrEnd);
      ++i_;
      // Looked at here rather than in parse_value, which would call the bracket in "[1,]" an
      // expected value. After a comma a value is due, so the end of the input is reported as a
      // missing value and not as an open list.
      c = skip_ws();
      if (c == ']') peek_fail(Fault::kTrailingComma);
      if (c < 0) peek_fail(Fault::kEofValue);
    }
  }

  // After '{'; leaves i_ past '}'.
  J parse_object() {
    J obj = J::object();
    auto& members = obj.template get_ref<ObjectT&>();
    std::vector<std::string> fields_seen;  // only with options_.duplicate_field
    // enter() has already counted this object, so a top-level one has depth 1.
    const std::size_t depth = depth_;
    bool first = true;
    for (;;) {
      int c = skip_ws();
      if (c < 0) peek_fail(Fault::kEofObject);
      if (c == '}') {
        // An empty object, or the end after a member; "{"a":1,}" is caught below.
        ++i_;
        return obj;
      }
      // A comma is required from the second member on: {"a":1 "b":2} faults at column 8, the quote
      // of the second key.
      if (!first) {
        if (c != ',') peek_fail(Fault::kExpectedObjectCommaOrEnd);
        ++i_;
        c = skip_ws();
        if (c == '}') peek_fail(Fault::kTrailingComma);
        if (c < 0) peek_fail(Fault::kEofValue);
      }
      first = false;
      if (c != '"') peek_fail(Fault::kExpectedDoubleQuote);
      ++i_;
      std::string key;
      parse_string(key);
      // Must run before the member is stored, since the plain check searches members and would
      // otherwise find the key itself.
      if (options_.reject_duplicate_keys) check_duplicate(members, fields_seen, depth, key);
      c = skip_ws();
      if (c < 0) peek_fail(Fault::kEofObject);
      if (c != ':') peek_fail(Fault::kExpectedColon);
      ++i_;
      J value = parse_value();
      members[std::move(key)] = std::move(value);  // a repeated key keeps its later value
    }
  }

  // Without the callback the members read so far are the record of what was seen. With it, its
  // answers are compared instead, through fields_seen, which belongs to one object; a key it
  // answers with nullopt is exempt and may repeat.
  void check_duplicate(const ObjectT& members, std::vector<std::string>& fields_seen, std::size_t depth,
                       const std::string& key) {
    bool repeated;
    std::string name;
    if (options_.duplicate_field) {
      auto field = options_.duplicate_field(depth, key);
      if (!field) return;
      name = std::move(*field);
      repeated = std::find(fields_seen.begin(), fields_seen.end(), name) != fields_seen.end();
      if (!repeated) fields_seen.push_back(name);
    } else {
      repeated = members.find(key) != members.end();
      if (repeated) name = key;
    }
    if (!repeated) return;
    // Reported where the record reader stands when it meets the repeat: past the key and any
    // white space after it.
    skip_ws();
    fail_at(fmt::format("duplicate field `{}`", name), i_);
  }

  const char* p_;
  std::size_t n_;
  // Index of the next byte and also the number of bytes taken, which is why fail() can pass it on
  // as the consumed count.
  std::size_t i_ = 0;
  std::size_t depth_ = 0;
  // Held by reference, so the options must outlive the Reader.
  const JsonReadOptions& options_;
  std::size_t max_depth_;
};

template <class J>
std::expected<std::pair<J, std::size_t>, JsonReadError> read_json(std::string_view text, const JsonReadOptions& options,
                                                                  bool stop_after_value) {
  // Declared outside the try so that the handlers can still ask for its offset.
  Reader<J> reader(text, options);
  try {
    J value = reader.read_value();
    if (!stop_after_value) reader.expect_end();
    return std::pair<J, std::size_t>(std::move(value), reader.offset());
  } catch (ParseFault& f) {
    return std::unexpected(error_at(text, f.consumed, std::move(f.description)));
  } catch (const std::bad_alloc&) {
    // Must stand before the std::exception handler, which would also match it. That last handler
    // also covers standard exceptions thrown by the caller's duplicate_field.
    return std::unexpected(error_at(text, reader.offset(), "out of memory"));
  } catch (const std::exception&) {
    return std::unexpected(error_at(text, reader.offset(), "invalid JSON"));
  }
}

template <class J>
std::string dump_with(const J& value, int indent) {
  try {
    // An indent of -1 puts everything on one line, and false leaves non-ASCII characters
    // unescaped. The replace handler matters because the default one throws on invalid UTF-8,
    // which would turn the whole value into "null".
    return value.dump(indent, ' ', false, J::error_handler_t::replace);
  } catch (const std::exception&) {
    return "null";  // only memory exhaustion gets here
  }
}

}  // namespace

std::expected<Json, JsonReadError> parse_json_strict(std::string_view text, const JsonReadOptions& options) {
  auto r = read_json<Json>(text, options, options.allow_trailing_characters);
  if (!r) return std::unexpected(std::move(r.error()));
  // The end offset is dropped here, so a caller that allows trailing characters and needs to know
  // where they begin uses parse_json_prefix.
  return std::move(r->first);
}

std::expected<OrderedJson, JsonReadError> parse_json_strict_ordered(std::string_view text,
                                                                    const JsonReadOptions& options) {
  auto r = read_json<OrderedJson>(text, options, options.allow_trailing_characters);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->first);
}

std::expected<JsonPrefix, JsonReadError> parse_json_prefix(std::string_view text, const JsonReadOptions& options) {
  auto r = read_json<Json>(text, options, true);
  if (!r) return std::unexpected(std::move(r.error()));
  return JsonPrefix{std::move(r->first), r->second};
}

JsonReadError json_error_at_end(std::string_view text, std::string_view description) {
  std::size_t end = text.size();
  while (end > 0) {
    const char c = text[end - 1];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    --end;
  }
  return error_at(text, end, std::string(description));
}

bool json_nesting_within(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string and expose the
        // brackets after it.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // Reached only above zero, as the unsigned depth would wrap on a stray closing bracket. The
      // two kinds of bracket are not matched with each other.
      --depth;
    }
  }
  return true;
}

Json parse_outside_json(std::string_view text, std::size_t max_depth) {
  // The scan keeps its depth in a counter and does not recurse, so deep input is refused before a
  // tree is built. Callers see the same discarded value as for text that fails to parse.
  if (!json_nesting_within(text, max_depth)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, false);
}

std::string dump_compact(const Json& value) { return dump_with(value, -1); }
std::string dump_compact(const OrderedJson& value) { return dump_with(value, -1); }
std::string dump_pretty(const Json& value) { return dump_with(value, 2); }
std::string dump_pretty(const OrderedJson& value) { return dump_with(value, 2); }

std::string json_string_member(const Json& value, std::string_view key) {
  if (!value.is_object()) return {};
  const auto it = value.find(key);
  // The type is tested first because get<std::string>() throws on a value of another type.
  if (it == value.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace velmo
