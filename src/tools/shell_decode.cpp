// The decoding parts of the shell reading: `$'…'` escapes and brace alternatives.
#include <algorithm>

#include "core/text.h"
#include "tools/shell_lexer.h"

namespace velmo::shell {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_ansi_c(std::string_view body) {
  std::string out;
  // The shell's strings end at a NUL: "r$'\\0'm" is "rm".
  const auto ended = [&] { return !out.empty() && out.back() == '\0'; };
  for (size_t i = 0; i < body.size() && !ended(); ++i) {
    const char c = body[i];
    if (c != '\\' || i + 1 >= body.size()) {
      out.push_back(c);
      continue;
    }
    const char e = body[++i];
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'e': case 'E': out.push_back('\x1b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': case '\'': case '"': case '?': out.push_back(e); break;
      case 'c':
        if (i + 1 < body.size()) out.push_back(static_cast<char>(body[++i] & 0x1F));
        break;
      case 'x': case 'u': case 'U': {
        const size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        char32_t v = 0;
        size_t n = 0;
        // Looks ahead at body[i + 1], so i stays on the last digit used and the outer ++i steps
        // past it: \x414 gives "A", then a plain "4".
        while (n < max && i + 1 < body.size() && hex_value(body[i + 1]) >= 0) {
          v = v * 16 + static_cast<char32_t>(hex_value(body[++i]));
          ++n;
        }
        if (n == 0) {
          out.push_back('\\');
          out.push_back(e);
        } else if (e == 'x' || v == 0) {
          out.push_back(static_cast<char>(v));
        } else {
          append_utf8(out, v);
        }
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          unsigned v = static_cast<unsigned>(e - '0');
          for (int n = 1; n < 3 && i + 1 < body.size() && body[i + 1] >= '0' && body[i + 1] <= '7'; ++n) {
            v = v * 8 + static_cast<unsigned>(body[++i] - '0');
          }
          // Three octal digits can exceed one byte, so only the low eight bits stay: \401 is 257
          // and becomes 1.
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          out.push_back('\\');
          out.push_back(e);
        }
    }
  }
  if (ended()) out.pop_back();
  return out;
}

// Each turn expands one brace group of one queued word and queues the results, until no group is
// left: "{a,b}{c,d}" becomes "a{c,d}" and "b{c,d}", then ac, ad, bc, bd. A limit of 0 gives an
// empty list.
std::vector<std::string> expand_braces(std::string_view text, size_t limit) {
  std::vector<std::string> done;
  // First in, first out: the results come in the order the shell gives them.
  std::vector<std::string> work{std::string(text)};
  for (size_t next = 0; next < work.size() && done.size() < limit; ++next) {
    // Moved out of the queue, since push_back below may reallocate work and leave a reference
    // dangling.
    std::string w = std::move(work[next]);
    // The first "{" whose matching "}" holds a top-level comma.
    bool expanded = false;
    for (size_t open = w.find('{'); open != std::string::npos && !expanded; open = w.find('{', open + 1)) {
      int depth = 0;
      std::vector<size_t> commas;
      size_t close = std::string::npos;
      for (size_t k = open; k < w.size(); ++k) {
        if (w[k] == '{') ++depth;
        if (w[k] == '}' && --depth == 0) {
          close = k;
          break;
        }
        if (w[k] == ',' && depth == 1) commas.push_back(k);
      }
      if (close == std::string::npos) break;
      // In "{a{b,c}}" the comma sits at depth 2 for the outer brace, so the search goes on to the
      // inner group and gives "{ab}" and "{ac}".
      if (commas.empty()) continue;
      // The closing brace serves as the last separator, so "x{a,b}y" is cut at 3 and 5 and gives
      // xay and xby.
      commas.push_back(close);
      size_t from = open + 1;
      for (const size_t c : commas) {
        // Counts the words still queued plus those done. At the limit the remaining alternatives
        // are dropped: "{a,b,c}" with limit 2 gives a and b.
        if (work.size() - next - 1 + done.size() >= limit) break;
        work.push_back(w.substr(0, open) + w.substr(from, c - from) + w.substr(close + 1));
        from = c + 1;
      }
      expanded = true;
    }
    if (!expanded) done.push_back(std::move(w));
  }
  return done;
}

}  // namespace velmo::shell
