#pragma once
// UTF-8 text helpers. Every cut lands on a character boundary; trims use the Unicode White_Space set.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i] (1 for ASCII), 0 when it is ill-formed: overlong
// forms, surrogates, code points above U+10FFFF and cut sequences.
size_t utf8_sequence_length(std::string_view s, size_t i);

// Decodes bytes as UTF-8, each invalid sequence replaced by U+FFFD (maximal-subpart rule).
std::string decode_utf8_lossy(std::string_view s);

// True for the 25 code points of Unicode's White_Space property (U+3000 included).
bool is_unicode_white_space(char32_t c);

// Trims Unicode White_Space from both ends (or one end). Input must be valid UTF-8 for the
// result to be meaningful; invalid bytes are never treated as white space.
std::string_view trim_ws(std::string_view s);
std::string_view trim_ws_start(std::string_view s);
std::string_view trim_ws_end(std::string_view s);

// The runs of characters between Unicode White_Space, in order; views into `s`.
std::vector<std::string_view> split_ws_words(std::string_view s);

// Number of characters (code points) in valid UTF-8; invalid bytes count one each.
size_t char_count(std::string_view s);

// The first n characters of s (all of s when it is shorter).
std::string_view cut_chars(std::string_view s, size_t n);

// Largest index <= i that starts a character (or equals s.size()).
size_t floor_char_boundary(std::string_view s, size_t i);
// Smallest index >= i that starts a character (or equals s.size()).
size_t ceil_char_boundary(std::string_view s, size_t i);

// Decodes the character at byte offset i; advances i. Invalid bytes give U+FFFD and advance one byte.
char32_t next_code_point(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t c);

// The text in double quotes with \\, \", \t, \r, \n, \0 and \u{hex} for other control or
// non-printable characters; everything else as it is.
std::string quoted_literal(std::string_view text);

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix);
std::string to_lower_ascii(std::string_view s);

}  // namespace velmo
