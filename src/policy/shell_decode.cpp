// The decoding parts of the shell reading: `$'…'` escapes and brace alternatives.
#include <algorithm>

#include "core/text.h"
#include "policy/shell_lexer.h"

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

std::vector<std::string> expand_braces(std::string_view text, size_t limit) {
  std::vector<std::string> done;
  // First in, first out: the results come in the order the shell gives them.
  std::vector<std::string> work{std::string(text)};
  struct Group {
    size_t open;
    std::vector<size_t> commas;  // at its own level
  };
  // Every word taken from the list either ends up among the results or adds at least one more; a
  // word dropped for want of room adds none, so this many steps read every result there is room for.
  size_t steps = 4 * limit + 4;
  for (size_t next = 0; next < work.size() && done.size() < limit && steps-- > 0; ++next) {
    std::string w = std::move(work[next]);
    // The leftmost "{" whose matching "}" holds a comma at its own level, found in one pass.
    std::vector<Group> open;
    size_t best_open = std::string::npos, best_close = 0;
    std::vector<size_t> best_commas;
    for (size_t k = 0; k < w.size(); ++k) {
      if (w[k] == '{') {
        open.push_back({k, {}});
      } else if (w[k] == ',' && !open.empty()) {
        open.back().commas.push_back(k);
      } else if (w[k] == '}' && !open.empty()) {
        Group g = std::move(open.back());
        open.pop_back();
        if (!g.commas.empty() && g.open < best_open) {
          best_open = g.open;
          best_close = k;
          best_commas = std::move(g.commas);
        }
      }
    }
    if (best_open == std::string::npos) {
      done.push_back(std::move(w));
      continue;
    }
    best_commas.push_back(best_close);
    const size_t pending = work.size() - next - 1 + done.size();
    const size_t room = limit > pending ? limit - pending : 0;
    const size_t count = std::min(best_commas.size(), room);
    for (size_t n = 0; n < count; ++n) {
      const size_t from = n == 0 ? best_open + 1 : best_commas[n - 1] + 1;
      work.push_back(w.substr(0, best_open) + w.substr(from, best_commas[n] - from) + w.substr(best_close + 1));
    }
  }
  return done;
}

bool braces_within(std::string_view text, size_t limit) {
  // Per open group: the product of its finished alternatives, their sum, and the current one.
  struct Group {
    size_t product = 1, sum = 0, current = 1;
    bool comma = false;
  };
  const auto times = [&](size_t a, size_t b) { return a > limit || b > limit || a * b > limit ? limit + 1 : a * b; };
  const auto plus = [&](size_t a, size_t b) { return std::min(a + b, limit + 1); };
  std::vector<Group> open(1);
  for (const char c : text) {
    if (c == '{') {
      open.emplace_back();
    } else if (c == ',' && open.size() > 1) {
      Group& g = open.back();
      g.product = times(g.product, g.current);
      g.sum = plus(g.sum, g.current);
      g.current = 1;
      g.comma = true;
    } else if (c == '}' && open.size() > 1) {
      const Group g = open.back();
      open.pop_back();
      open.back().current = times(open.back().current, g.comma ? plus(g.sum, g.current) : g.current);
    }
  }
  // A group never closed is text: what it holds multiplies.
  while (open.size() > 1) {
    const Group g = open.back();
    open.pop_back();
    open.back().current = times(open.back().current, times(g.product, g.current));
  }
  return open.back().current <= limit;
}

}  // namespace velmo::shell
