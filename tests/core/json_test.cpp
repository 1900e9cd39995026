/*
 * Pins down a strict JSON reader, the matching writers, and a more forgiving path for JSON from
 * outside. The fault table feeds each bad text to both the plain and the ordered reader, which
 * must fail with the same message. Later tests cover positions, depth, numbers, duplicate keys and
 * prefixes, then write values out and read them back. The reader reports faults as a result
 * holding an error, while the outside path gives a discarded value instead. The tests share the
 * constant fault table and small helpers, but no changing state, so they can run in any order.
 */
#include "core/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace velmo {
namespace {

struct Rejection {
  const char* name;
  // A std::string rather than a C string, because some rows hold a NUL byte and are built with an
  // explicit length; a char pointer would end at that NUL.
  std::string text;
  std::string message;
};

// Puts all openers before all closers, so depth 2 gives "[[]]". With square brackets this is valid
// JSON; braces would lack the keys that an object needs.
std::string nested(char open, char close, size_t depth) {
  return std::string(depth, open) + std::string(depth, close);
}

// Exact messages, positions included. Columns count bytes; a fault seen on looking at a byte points
// at that byte, a fault seen after reading (end of input, bad escape, bad ident) at the last byte read.
const std::vector<Rejection>& rejections() {
  static const std::vector<Rejection> rows = {
      {"empty text", "", "EOF while parsing a value at line 1 column 0"},
      {"only white space", "  \t", "EOF while parsing a value at line 1 column 3"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"trailing text", "{} x", "trailing characters at line 1 column 4"},
      {"second value", "{}{}", "trailing characters at line 1 column 3"},
      {"NUL after value", std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"hex number", "0x10", "trailing characters at line 1 column 2"},
      {"trailing comma in list", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"missing comma in list", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"missing comma in object", R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"missing colon", R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"bare key", "{a:1}", "expected `\"` at line 1 column 2"},
      {"number key", "{1:1}", "expected `\"` at line 1 column 2"},
      {"comma first in object", "{,}", "expected `\"` at line 1 column 2"},
      {"NUL right after the brace", std::string("{\0}", 3), "expected `\"` at line 1 column 2"},
      {"NUL as a list element", std::string("[\0]", 3), "expected value at line 1 column 2"},
      {"comma first in list", "[,1]", "expected value at line 1 column 2"},
      {"unterminated list", "[", "EOF while parsing a list at line 1 column 1"},
      {"unterminated list after element", "[1", "EOF while parsing a list at line 1 column 2"},
      {"unterminated list after comma", "[1,", "EOF while parsing a value at line 1 column 3"},
      {"unterminated object", "{", "EOF while parsing an object at line 1 column 1"},
      {"object ends after key", R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"object ends after colon", R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {"object ends after value", R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {"object ends after comma", R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"unterminated string", R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {"string ends in backslash", "\"a\\", "EOF while parsing a string at line 1 column 3"},
      {"cut ident", "tru", "EOF while parsing a value at line 1 column 3"},
      {"wrong ident", "trux", "expected ident at line 1 column 4"},
      {"capital ident", "[True]", "expected value at line 1 column 2"},
      {"NaN", "NaN", "expected value at line 1 column 1"},
      {"single quotes", "'a'", "expected value at line 1 column 1"},
      {"comment", "// c\n{}", "expected value at line 1 column 1"},
      {"form feed is not white space", "\f{}", "expected value at line 1 column 1"},
      {"no-break space is not white space", "\xC2\xA0{}", "expected value at line 1 column 1"},
      {"bad escape", R"("\x")", "invalid escape at line 1 column 3"},
      {"escaped single quote", R"("\'")", "invalid escape at line 1 column 3"},
      {"short hex escape at end", R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {"non-hex digit in escape", R"("\u12G4")", "invalid escape at line 1 column 6"},
      {"lone trailing surrogate", R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then quote", R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {"leading surrogate then other escape", R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {"leading surrogate then non-surrogate", R"("\uD800\u0041")",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"two leading surrogates", R"("\uD800\uD800")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"leading surrogate at end", R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"tab in string", "\"a\tb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"NUL in string", std::string("\"a\0\"", 4),
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      // The line feed itself is the last byte read, so the position is the start of the next line.
      {"line feed in string", "\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"invalid UTF-8 in string", "\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"UTF-8 surrogate in string", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"overlong UTF-8 in string", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2"},
      {"cut UTF-8 at end", "\"\xE4\xB8", "invalid unicode code point at line 1 column 2"},
      {"invalid UTF-8 outside string", "\xFF", "expected value at line 1 column 1"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"negative leading zero", "-01", "invalid number at line 1 column 3"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-x", "invalid number at line 1 column 2"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"leading dot", ".5", "expected value at line 1 column 1"},
      {"dot at end", "1.", "EOF while parsing a value at line 1 column 2"},
      {"dot letter", "[1.x]", "invalid number at line 1 column 4"},
      {"exponent at end", "1e", "EOF while parsing a value at line 1 column 2"},
      {"exponent sign at end", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"exponent letter", "1ex", "invalid number at line 1 column 3"},
      {"second dot", "1.5.", "trailing characters at line 1 column 4"},
      {"overflowing fraction", "1e400", "number out of range at line 1 column 5"},
      {"overflowing negative", "[-1.5e309]", "number out of range at line 1 column 9"},
      {"overflowing integer", std::string(400, '9'), "number out of range at line 1 column 400"},
      {"128 nested lists", nested('[', ']', 128), "recursion limit exceeded at line 1 column 128"},
  };
  return rows;
}

TEST(JsonStrictRead, RejectsWithExactMessages) {
  for (const auto& row : rejections()) {
    // Adds the row's name to a failure report, since the assertions below are the same lines for
    // each row.
    SCOPED_TRACE(row.name);
    auto r = parse_json_strict(row.text);
    // error() may be read only from a result without a value, so this has to be an ASSERT. A
    // failure here leaves the whole test, and the remaining rows are not tried.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, row.message);
    // Ties the separate fields to the message: description, line and column must rebuild it
    // exactly, so a change to the message format has to be made here too.
    EXPECT_EQ(fmt::format("{} at line {} column {}", r.error().description, r.error().line, r.error().column),
              row.message);
    // The ordered reader shares the grammar.
    auto o = parse_json_strict_ordered(row.text);
    // Checked separately from the plain reader's result, for the same reason: the next line reads
    // its error.
    ASSERT_FALSE(o.has_value());
    EXPECT_EQ(o.error().message, row.message);
  }
}

TEST(JsonStrictRead, PositionsOnSeveralLines) {
  struct Row {
    std::string text;
    std::string message;
    size_t line, column;
  };
  const std::vector<Row> rows = {
      {"{\n  \"a\": 1,\n  \"b\": [1, 2,],\n}", "trailing comma at line 3 column 14", 3, 14},
      // Columns count bytes: each Chinese character before the fault adds 3.
      {"{\n\"名字\": x}", "expected value at line 2 column 11", 2, 11},
      // A carriage return is an ordinary byte of its line.
      {"{\r\n  \"a\": tru\r\n}", "expected ident at line 2 column 11", 2, 11},
      {"[\n", "EOF while parsing a list at line 2 column 0", 2, 0},
      {"{\n  \"a\": 1\n}\n\nx", "trailing characters at line 5 column 1", 5, 1},
      {"\n\n\xEF\xBB\xBF", "expected value at line 3 column 1", 3, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = parse_json_strict(row.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, row.message);
    EXPECT_EQ(r.error().line, row.line);
    EXPECT_EQ(r.error().column, row.column);
    // The error can be handed to fmt directly and prints as its message, so a caller's prefix gets
    // the position without adding it again.
    EXPECT_EQ(fmt::format("配置文件损坏：{}", r.error()), "配置文件损坏：" + row.message);
  }
}

// The default limit admits 127 open containers and refuses the 128th, whichever mix of lists and
// objects they are. The refusal comes at the opening bracket, before anything inside it is read.
TEST(JsonStrictRead, DepthLimitCountsArraysAndObjectsTogether) {
  EXPECT_TRUE(parse_json_strict(nested('[', ']', 127)).has_value());

  std::string objects;
  for (int i = 0; i < 127; ++i) objects += "{\"k\":";
  EXPECT_TRUE(parse_json_strict(objects + "1" + std::string(127, '}')).has_value());
  // Each {"k": is 5 bytes, so 127 of them fill columns 1 to 635 and the bracket that opens level
  // 128 stands at 636.
  EXPECT_EQ(parse_json_strict(objects + "[]" + std::string(127, '}')).error().message,
            "recursion limit exceeded at line 1 column 636");

  // Depth is released on leaving a container: many shallow siblings are fine.
  std::string siblings = "[";
  // Opens 50,000 lists in total but never more than 101 at once, counting the outer one. A counter
  // that was not lowered on closing would fail at the second sibling.
  for (int i = 0; i < 500; ++i) siblings += nested('[', ']', 100) + ",";
  // The final 1 follows the last sibling's comma, which would otherwise be a trailing comma and a
  // fault of its own.
  siblings += "1]";
  EXPECT_TRUE(parse_json_strict(siblings).has_value());

  JsonReadOptions shallow;
  // The limit is inclusive: two levels pass, and the third opener, at column 3, fails.
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_json_strict("[[1]]", shallow).has_value());
  EXPECT_EQ(parse_json_strict("[[[1]]]", shallow).error().message, "recursion limit exceeded at line 1 column 3");

  // Deep input far past the limit stops at the limit instead of exhausting the stack.
  EXPECT_FALSE(parse_json_strict(std::string(1'000'000, '[')).has_value());
  JsonReadOptions huge;
  // A caller may ask for any depth, yet a million openers must still end in the depth error rather
  // than a stack overflow, so the reader needs a ceiling of its own. Comparing the description
  // alone leaves the exact ceiling open.
  huge.max_depth = std::numeric_limits<size_t>::max();
  EXPECT_EQ(parse_json_strict(std::string(1'000'000, '['), huge).error().description, "recursion limit exceeded");
}

TEST(JsonStrictRead, AcceptsCornerCases) {
  // Places all four JSON white space bytes around and between tokens, and uses an empty key, which
  // is valid.
  auto ws = parse_json_strict(" \t\r\n{ \"a\" :\n[ ] , \"\" : { } }\r\n\t ");
  ASSERT_TRUE(ws.has_value()) << ws.error().message;
  // The extra parentheses are needed: the preprocessor does not group by braces and would split
  // the macro's arguments at the commas inside them.
  EXPECT_EQ(*ws, (Json{{"a", Json::array()}, {"", Json::object()}}));

  // Any kind of value may stand at the top level, not just a list or an object.
  for (const char* scalar : {"null", "true", "false", "0", "\"\"", "-1.5e-3"})
    EXPECT_TRUE(parse_json_strict(scalar).has_value()) << scalar;

  auto s = parse_json_strict(R"("\"\\\/\b\f\n\r\t\u0041\u00e9\u4e2d\uD83D\uDE00\u0000")");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  // The length is given because the text ends in a real NUL. The count is 8 single-byte escapes, 1
  // for A, 2 for é, 3 for 中, 4 for the emoji and 1 for the NUL, 19 in all. The emoji comes from a
  // surrogate pair: 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  EXPECT_EQ(s->get<std::string>(), std::string("\"\\/\b\f\n\r\tA\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\0", 19));

  // The last code point there is, from the highest surrogate pair.
  auto top = parse_json_strict(R"("\uDBFF\uDFFF")");
  ASSERT_TRUE(top.has_value()) << top.error().message;
  // 0x10000 + (0x3FF << 10) + 0x3FF = 0x10FFFF, which takes four bytes in UTF-8.
  EXPECT_EQ(top->get<std::string>(), "\xF4\x8F\xBF\xBF");

  // Unescaped UTF-8 passes through byte for byte. 0x7F is allowed too, since the refused control
  // characters end at 0x1F.
  auto raw = parse_json_strict("\"中文 😀 \x7F\"");
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->get<std::string>(), "中文 😀 \x7F");

  auto keys = parse_json_strict(R"({"名字": "值", "a\u0000b": 1})");
  ASSERT_TRUE(keys.has_value());
  EXPECT_EQ((*keys)["名字"], "值");
  // The escape in the key becomes a real NUL, so the lookup needs a three-byte string; a plain
  // literal would look for "a".
  EXPECT_TRUE(keys->contains(std::string("a\0b", 3)));
}

TEST(JsonStrictRead, NumbersKeepTheirKind) {
  // Values sit on both sides of each 64-bit edge. A whole number that fits uint64_t stays
  // unsigned, a negative one that fits int64_t stays signed, and one step beyond either edge it
  // becomes a double. A fraction or an exponent makes a double even when the value is whole, as
  // with 1E2.
  auto v = parse_json_strict(
      "[0, 18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809,"
      " -0, 1E2, 1.0, 1e-400, -1e-400, 2.5, 1.7976931348623157e308]");
  ASSERT_TRUE(v.has_value()) << v.error().message;
  const Json& a = *v;
  EXPECT_TRUE(a[0].is_number_unsigned());
  EXPECT_EQ(a[1].get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(a[2].is_number_float());
  EXPECT_DOUBLE_EQ(a[2].get<double>(), 18446744073709551616.0);
  // is_number_integer() is true for unsigned values as well, so the second test is what shows that
  // this one is signed.
  EXPECT_TRUE(a[3].is_number_integer() && !a[3].is_number_unsigned());
  EXPECT_EQ(a[3].get<int64_t>(), std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(a[4].is_number_float());
  // -0 keeps its sign, which only a fraction can hold.
  EXPECT_TRUE(a[5].is_number_float());
  // -0.0 compares equal to 0.0, so only the sign bit can tell them apart.
  EXPECT_TRUE(std::signbit(a[5].get<double>()));
  EXPECT_TRUE(a[6].is_number_float());
  EXPECT_EQ(a[6].get<double>(), 100.0);
  EXPECT_TRUE(a[7].is_number_float());
  // Too small to tell from zero is zero, not an error.
  EXPECT_EQ(a[8].get<double>(), 0.0);
  // -1e-400 underflows to zero but must keep its minus sign.
  EXPECT_TRUE(std::signbit(a[9].get<double>()));
  EXPECT_EQ(a[10].get<double>(), 2.5);
  EXPECT_EQ(a[11].get<double>(), std::numeric_limits<double>::max());
  EXPECT_EQ(parse_json_strict("-42")->get<int64_t>(), -42);
  EXPECT_EQ(parse_json_strict("1.5e+3")->get<double>(), 1500.0);
}

TEST(JsonStrictRead, DuplicateKeys) {
  // By default the later value wins; an ordered read keeps the first position.
  auto last = parse_json_strict(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, (Json{{"a", 3}, {"b", 2}}));
  auto ordered = parse_json_strict_ordered(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(ordered.has_value());
  EXPECT_EQ(dump_compact(*ordered), R"({"b":3,"a":2})");

  JsonReadOptions reject;
  reject.reject_duplicate_keys = true;
  // The fault is placed at the last byte before the colon. Here that is the closing quote of the
  // second key, column 10; in the next case the key is followed by a space, and the column is that
  // of the space, 20.
  EXPECT_EQ(parse_json_strict(R"({"a":1,"a":2})", reject).error().message,
            "duplicate field `a` at line 1 column 10");
  EXPECT_EQ(parse_json_strict("{\n  \"a\": 1,\n  \"b\": {\"x\": 1, \"x\" : 2}\n}", reject).error().message,
            "duplicate field `x` at line 3 column 20");
  EXPECT_EQ(parse_json_strict_ordered(R"([{"k":1},{"k":1,"k":1}])", reject).error().message,
            "duplicate field `k` at line 1 column 19");
  // Keys are compared within one object only, so a nested object or a sibling may use the same
  // name.
  EXPECT_TRUE(parse_json_strict(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", reject).has_value());

  // Record-style checking: only the record's own fields count, an alias clashes with its field,
  // and other keys (or nested objects) may repeat freely.
  JsonReadOptions record;
  record.reject_duplicate_keys = true;
  // Returns the field a key stands for, or nullopt to leave the key out of the check. Depth 1 is
  // the outermost object. Both api_key spellings map to one name, so having both counts as a
  // repeat even though the keys differ.
  record.duplicate_field = [](size_t depth, std::string_view key) -> std::optional<std::string> {
    if (depth != 1) return std::nullopt;
    if (key == "api_key_enc" || key == "api_key_b64") return "api_key_enc";
    if (key == "model") return "model";
    return std::nullopt;
  };
  EXPECT_EQ(parse_json_strict(R"({"api_key_b64":"a","model":"m","api_key_enc":"b"})", record).error().message,
            "duplicate field `api_key_enc` at line 1 column 44");
  EXPECT_EQ(parse_json_strict(R"({"model":"a","model":"b"})", record).error().description, "duplicate field `model`");
  // x repeats but maps to no field, and the inner model keys are at depth 2, so neither is
  // refused. The later x still wins.
  auto fine = parse_json_strict(R"({"x":1,"x":2,"model":"m","o":{"model":1,"model":2}})", record);
  ASSERT_TRUE(fine.has_value()) << fine.error().message;
  EXPECT_EQ((*fine)["x"], 2);

  // The depth handed to the field test counts arrays as levels too.
  std::vector<std::pair<std::string, size_t>> asked;
  JsonReadOptions probe;
  probe.reject_duplicate_keys = true;
  // Answering nullopt lets the whole document be read while the calls are recorded. The key is
  // copied because a string_view does not own its bytes.
  probe.duplicate_field = [&](size_t depth, std::string_view key) -> std::optional<std::string> {
    asked.emplace_back(std::string(key), depth);
    return std::nullopt;
  };
  ASSERT_TRUE(parse_json_strict(R"({"a":{"b":[{"c":1}]},"d":[]})", probe).has_value());
  // a is at level 1 and b at 2; the list takes level 3, which puts c at 4, and d is back at 1.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, size_t>>{{"a", 1}, {"b", 2}, {"c", 4}, {"d", 1}}));
}

TEST(JsonStrictRead, TrailingCharactersOnRequestAndPrefixes) {
  JsonReadOptions lenient;
  lenient.allow_trailing_characters = true;
  // The option only drops the check for what follows the value.
  auto v = parse_json_strict("{\"a\":1} garbage", lenient);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["a"], 1);
  // A fault inside the value is still a fault.
  EXPECT_EQ(parse_json_strict("[1,] x", lenient).error().message, "trailing comma at line 1 column 4");

  auto p = parse_json_prefix("  [1, 2]\n{\"b\":true}");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->value, Json::parse("[1,2]"));
  // The end is a byte offset into the text as given, leading white space included: 2 spaces plus
  // the 6 bytes of "[1, 2]". Cutting there leaves the line feed in front, which the next read
  // skips, so values can be read one after another.
  EXPECT_EQ(p->end, 8u);
  auto q = parse_json_prefix(std::string_view("  [1, 2]\n{\"b\":true}").substr(p->end));
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->value, (Json{{"b", true}}));
  // A number ends where its digits end.
  EXPECT_EQ(parse_json_prefix("12x")->end, 2u);
}

TEST(JsonStrictRead, CallersFaultPointsAtTheEndOfTheValue) {
  const auto e = json_error_at_end("{\n  \"base_url\": \"x\"\n}\n\n", "missing field `model`");
  EXPECT_EQ(e.message, "missing field `model` at line 3 column 1");
  EXPECT_EQ(e.line, 3u);
  EXPECT_EQ(e.column, 1u);
  EXPECT_EQ(json_error_at_end("{\"a\": \"中\"}", "x").message, "x at line 1 column 12");
  EXPECT_EQ(json_error_at_end("", "x").message, "x at line 1 column 0");
}

// Every cut of a valid document, and random damage to it, must give a value or a positioned
// error: never a crash, never a read past the end (run under ASan).
TEST(JsonStrictRead, SurvivesCutAndDamagedInput) {
  const std::string doc =
      "{\"名字\": [1, -2.5e3, true, false, null, \"\\u4e2d\\uD83D\\uDE00\\n\"], \"o\": {\"k\": \"v\"}, \"n\": -0}";
  ASSERT_TRUE(parse_json_strict(doc).has_value());
  for (size_t cut = 0; cut < doc.size(); ++cut) {
    auto r = parse_json_strict(std::string_view(doc).substr(0, cut));
    if (cut == 0 || !r) {
      ASSERT_FALSE(r.has_value()) << cut;
      EXPECT_GE(r.error().line, 1u);
      // The document is a single line, as its \n is a two-character escape, so a column cannot
      // exceed the number of bytes kept.
      EXPECT_LE(r.error().column, cut);
    }
  }
  // The fixed seed makes each run damage the same bytes, so a failure can be repeated.
  std::mt19937 rng(20261217);
  for (int round = 0; round < 3000; ++round) {
    // Starts again from the intact text, so damage does not build up over the rounds.
    std::string damaged = doc;
    const int edits = 1 + static_cast<int>(rng() % 4);
    // Makes 1 to 4 edits, which may hit the same byte twice or write back the value already there.
    for (int e = 0; e < edits; ++e) damaged[rng() % damaged.size()] = static_cast<char>(rng() % 256);
    auto r = parse_json_strict(damaged);
    // Damage can leave valid JSON, for example another letter inside a string, so success is
    // accepted too.
    if (!r) {
      EXPECT_NE(r.error().message.find(" at line "), std::string::npos);
    }
  }
}

TEST(JsonWrite, CompactKeepsUtf8AndReplacesInvalidBytes) {
  // Json sorts its keys, so b then a is written as a then b; OrderedJson below keeps the order of
  // insertion. UTF-8 and the slash are written unescaped.
  EXPECT_EQ(dump_compact(Json{{"b", 1}, {"a", "中 😀/"}}), "{\"a\":\"中 😀/\",\"b\":1}");
  OrderedJson o;
  o["z"] = Json::array({1, 2.5, nullptr});
  o["a"] = Json::object();
  EXPECT_EQ(dump_compact(o), R"({"z":[1,2.5,null],"a":{}})");
  EXPECT_EQ(dump_compact(Json(std::string("q\"\\\n\x01\x7F"))), "\"q\\\"\\\\\\n\\u0001\x7F\"");
  // A broken byte in a value or a key becomes U+FFFD rather than an exception.
  EXPECT_EQ(dump_compact(Json{{"k\xFF", "a\xC3"}}), "{\"k\xEF\xBF\xBD\":\"a\xEF\xBF\xBD\"}");
  OrderedJson bad;
  bad["v"] = "\xED\xA0\x80";
  // The library's own dump throws on invalid UTF-8 by default, so the writers must ask for
  // replacement. How many replacement characters an encoded surrogate yields is not fixed here.
  EXPECT_NO_THROW(dump_compact(bad));
}

TEST(JsonWrite, PrettyIsTheSettingsFileForm) {
  OrderedJson o;
  o["base_url"] = "https://例子.cn";
  o["extra_roots"] = Json::array();
  o["opts"] = Json::object();
  o["list"] = Json::array({1, "x"});
  o["nested"] = {{"k", true}};
  // Fixes the exact layout: two spaces a level, empty containers on one line, keys in insertion
  // order, and no line feed at the end.
  EXPECT_EQ(dump_pretty(o),
            "{\n"
            "  \"base_url\": \"https://例子.cn\",\n"
            "  \"extra_roots\": [],\n"
            "  \"opts\": {},\n"
            "  \"list\": [\n"
            "    1,\n"
            "    \"x\"\n"
            "  ],\n"
            "  \"nested\": {\n"
            "    \"k\": true\n"
            "  }\n"
            "}");
  EXPECT_EQ(dump_pretty(Json{{"b", 1}, {"a", 2}}), "{\n  \"a\": 2,\n  \"b\": 1\n}");
  EXPECT_EQ(dump_pretty(Json::object()), "{}");
  EXPECT_EQ(dump_pretty(Json("a\xFF")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonWrite, WrittenTextReadsBackTheSame) {
  // The braces of n become a list and those of o an object, because a braced list whose items are
  // all pairs starting with a string is taken as an object.
  const Json v = {
      {"s", "中\n\t\"😀"}, {"n", {-1, 0, 18446744073709551615ull, 0.1, -2.5e-300}}, {"o", {{"", nullptr}}}};
  for (const std::string& text : {dump_compact(v), dump_pretty(v)}) {
    auto back = parse_json_strict(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    // The 0 is stored signed here but read back unsigned; the library compares numbers of
    // different kinds by value, so they are still equal.
    EXPECT_EQ(*back, v) << text;
  }
}

}  // namespace
}  // namespace velmo

namespace velmo {
namespace {

// Both unnamed namespaces in this file are one and the same, so helper names must not clash with
// those above.
std::string nested_arrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// The check looks at the text alone and does not need it to be valid JSON, as the empty and
// stray-bracket rows show. The limit is inclusive: in {"a":[{"b":[]}]} object, list, object, list
// make 4 levels, which fit a limit of 4 but not 3.
TEST(OutsideJson, NestingIsMeasuredBeforeATreeExists) {
  struct Row {
    std::string text;
    size_t max;
    bool within;
  };
  const Row rows[] = {
      {"", 0, true},
      {"1", 0, true},
      {"[]", 0, false},
      {"[]", 1, true},
      {R"({"a":[{"b":[]}]})", 4, true},
      {R"({"a":[{"b":[]}]})", 3, false},
      {R"(["[[[[", "\"[[[["])", 1, true},  // brackets inside strings, escaped quotes
      {"[][][][]", 1, true},                 // siblings do not add up
      {"]]]][", 1, true},                    // stray closers do not lend depth
      {nested_arrays(kOutsideJsonMaxDepth), kOutsideJsonMaxDepth, true},
      {nested_arrays(kOutsideJsonMaxDepth + 1), kOutsideJsonMaxDepth, false},
  };
  // Shows only the first 40 bytes, since the rows built from the limit can be long.
  for (const auto& r : rows) EXPECT_EQ(json_nesting_within(r.text, r.max), r.within) << r.text.substr(0, 40);
}

// Too deep and malformed both come back as a discarded value, so a caller cannot tell them apart
// and must test is_discarded() before use. The second case has 601 levels, so it needs
// kOutsideJsonMaxDepth to stay below that.
TEST(OutsideJson, TooDeepIsUnreadableAndNothingElseChanges) {
  EXPECT_TRUE(parse_outside_json(nested_arrays(200'000)).is_discarded());
  EXPECT_TRUE(parse_outside_json("{\"a\":" + nested_arrays(600) + "}").is_discarded());
  EXPECT_EQ(parse_outside_json(nested_arrays(3)), Json::parse("[[[]]]"));
  EXPECT_EQ(parse_outside_json(R"({"k":"v","n":[1,2]})"), Json::parse(R"({"k":"v","n":[1,2]})"));
  EXPECT_TRUE(parse_outside_json("{").is_discarded());
  EXPECT_TRUE(parse_outside_json("").is_discarded());
}

}  // namespace
}  // namespace velmo
