// The command policy's text helpers and the rules over the whole text.
#include <algorithm>
#include <vector>

#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_internal.h"

namespace velmo {

namespace policy_detail {

namespace {

constexpr std::string_view kFormatDrives[] = {"c:", "d:"};

bool is_word_start_byte(char c) {
  switch (c) {
    case '\t': case '\n': case ' ': case '"': case '\'': case '&': case '(': case ';': case '|':
      return true;
    default:
      return false;
  }
}

// Whether the first character of s is white space.
bool starts_with_ws(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  return is_unicode_white_space(next_code_point(s, i));
}

// Whether the first white-space-separated word of s (s must not start with white space) is one of
// `words`. Looks at no more bytes than the longest of them needs.
template <class Range>
bool first_word_is_one_of(std::string_view s, const Range& words) {
  size_t longest = 0;
  for (const std::string_view w : words) longest = std::max(longest, w.size());
  size_t i = 0;
  while (i < s.size() && i <= longest) {
    size_t next = i;
    if (is_unicode_white_space(next_code_point(s, next))) break;
    i = next;
  }
  return one_of(s.substr(0, i), words);
}

// For every byte offset i of s (and s.size()), the offset just after the last white-space character
// that ends at or before i: where a word ending at i begins. One pass, so looking up the last word
// before many positions stays linear.
std::vector<size_t> word_starts(std::string_view s) {
  std::vector<size_t> starts(s.size() + 1, 0);
  size_t last = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const bool ws = is_unicode_white_space(next_code_point(s, i));
    for (size_t k = at; k < i; ++k) starts[k] = last;
    if (ws) last = i;
  }
  starts[s.size()] = last;
  return starts;
}

// `rm -rf` of the root or home: the path ends where ends_at_boundary says, and also when white space
// follows (more arguments, or trailing blanks), directly or after one slash. "rm -rf ~ x" removes the
// home folder just as "rm -rf ~" does.
bool ends_root_or_home(std::string_view rest) {
  if (ends_at_boundary(rest) || starts_with_ws(rest)) return true;
  return !rest.empty() && rest.front() == '/' && starts_with_ws(rest.substr(1));
}

// Every word-start occurrence of `pattern`: the first from the start of the text, each further one
// from the end of the previous occurrence (an occurrence starting exactly there counts). Stops when
// `hit` answers true and reports that.
template <class Hit>
bool any_word_start_occurrence(std::string_view lower, std::string_view pattern, Hit hit) {
  size_t base = 0;
  while (base <= lower.size()) {
    const auto rel = find_at_word_start(lower.substr(base), pattern);
    if (!rel) return false;
    const size_t end = base + *rel + pattern.size();
    if (hit(lower.substr(end))) return true;
    base = end;
  }
  return false;
}

// ---- Fork bombs ----

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t skip_blanks_back(std::string_view s, size_t end) {
  while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t' || s[end - 1] == '\n' || s[end - 1] == '\r')) --end;
  return end;
}

// The body (after "{", up to "}") calls `name` in the background or in a pipe: every call starts
// more copies of itself ("f|f&", "f&f", "f & }").
bool body_forks_itself(std::string_view body, std::string_view name) {
  for (size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
    const size_t end = at + name.size();
    if ((at > 0 && !ends_function_name(body[at - 1])) || (end < body.size() && !ends_function_name(body[end]))) continue;
    const size_t after = skip_blanks(body, end);
    const char next = after < body.size() ? body[after] : '\0';
    const char next2 = after + 1 < body.size() ? body[after + 1] : '\0';
    if ((next == '&' && next2 != '&') || (next == '|' && next2 != '|')) return true;
    const size_t before = skip_blanks_back(body, at);
    if (before > 0 && body[before - 1] == '|' && (before < 2 || body[before - 2] != '|')) return true;
  }
  return false;
}

// The body up to its "}" (or up to a "{" that would open another body, so no text is read twice).
std::string_view function_body(std::string_view lower, size_t open_brace) {
  const size_t close = lower.find_first_of("{}", open_brace + 1);
  return lower.substr(open_brace + 1, close == std::string_view::npos ? std::string_view::npos : close - open_brace - 1);
}

// A function that calls itself in a pipe in the background, whatever its name and spacing:
// "name() { name | name & }" and "function name { ... }".
bool defines_fork_bomb(std::string_view lower) {
  for (size_t p = lower.find('('); p != std::string_view::npos; p = lower.find('(', p + 1)) {
    size_t q = skip_blanks(lower, p + 1);
    if (q >= lower.size() || lower[q] != ')') continue;
    q = skip_blanks(lower, q + 1);
    if (q >= lower.size() || lower[q] != '{') continue;
    size_t end = p;
    while (end > 0 && (lower[end - 1] == ' ' || lower[end - 1] == '\t')) --end;
    size_t begin = end;
    while (begin > 0 && !ends_function_name(lower[begin - 1])) --begin;
    const std::string_view name = lower.substr(begin, end - begin);
    if (!name.empty() && body_forks_itself(function_body(lower, q), name)) return true;
  }
  for (size_t at = lower.find("function"); at != std::string_view::npos; at = lower.find("function", at + 1)) {
    if (at > 0 && !ends_function_name(lower[at - 1])) continue;
    const size_t i = at + 8;
    const size_t name_at = skip_blanks(lower, i);
    if (name_at == i) continue;
    size_t name_end = name_at;
    while (name_end < lower.size() && !ends_function_name(lower[name_end])) ++name_end;
    const std::string_view name = lower.substr(name_at, name_end - name_at);
    size_t q = skip_blanks(lower, name_end);
    if (lower.substr(q).starts_with("()")) q = skip_blanks(lower, q + 2);
    if (name.empty() || q >= lower.size() || lower[q] != '{') continue;
    if (body_forks_itself(function_body(lower, q), name)) return true;
  }
  return false;
}

}  // namespace

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ascii_ci(a, b);
}

int severity(const PolicyVerdict& v) {
  switch (v.kind) {
    case Decision::Deny: return 2;
    case Decision::Ask: return 1;
    case Decision::Allow: return 0;
  }
  return 0;
}

void keep_stricter(std::optional<PolicyVerdict>& kept, const PolicyVerdict& v) {
  if (v.kind == Decision::Allow) return;
  if (!kept || severity(v) > severity(*kept)) kept = v;
}

std::optional<PolicyVerdict> whole_text_verdict(std::string_view lower) {
  if (contains(lower, ":(){") || defines_fork_bomb(lower) || defines_endless_forks(lower)) return V::deny(kReasonForkBomb);

  for (const auto pattern : wipe_root_patterns()) {
    if (any_word_start_occurrence(lower, pattern, ends_root_or_home)) return V::deny(kReasonWipeRoot);
  }
  for (const auto pattern : wipe_drive_patterns()) {
    const auto pos = find_at_word_start(lower, pattern);
    if (pos && ends_at_boundary(lower.substr(*pos + pattern.size()))) return V::deny(kReasonWipeRoot);
  }
  for (const auto drive : kFormatDrives) {
    const std::string pattern = "format " + std::string(drive);
    const auto ends_word = [](std::string_view rest) {
      if (rest.empty()) return true;
      size_t i = 0;
      return !is_unicode_alphanumeric(next_code_point(rest, i));
    };
    if (any_word_start_occurrence(lower, pattern, ends_word)) return V::deny(kReasonFormatDrive);
  }
  if (contains(lower, "of=\\\\.\\physicaldrive") || contains(lower, "of=/dev/sd") || contains(lower, "of=/dev/nvme")) {
    return V::deny(kReasonWipeDisk);
  }
  if (find_at_word_start(lower, "taskkill") && (contains(lower, "/im ") || lower.ends_with("/im"))) {
    return V::deny(kReasonTaskkillByName);
  }
  if (find_at_word_start(lower, "reg delete") && (contains(lower, "hklm") || contains(lower, "hkklm"))) {
    return V::deny(kReasonRegDeleteMachine);
  }
  return std::nullopt;
}

}  // namespace policy_detail

using namespace policy_detail;

namespace {

constexpr std::string_view kDownloaders[] = {"curl", "wget", "iwr", "invoke-webrequest"};
constexpr std::string_view kPipeShells[] = {"sh", "bash", "zsh", "fish", "pwsh", "powershell", "iex"};

bool flag_in(std::string_view word, std::span<const std::string_view> flags) {
  for (const auto f : flags) {
    if (!f.empty() && equals_ascii_ci(word, f)) return true;
  }
  return false;
}

}  // namespace

// ---- Helpers ----

std::optional<size_t> find_at_word_start(std::string_view haystack, std::string_view pattern) {
  size_t from = 0;
  while (from <= haystack.size()) {
    const size_t pos = haystack.find(pattern, from);
    if (pos == std::string_view::npos) return std::nullopt;
    if (pos == 0 || is_word_start_byte(haystack[pos - 1])) return pos;
    from = pos + 1;
  }
  return std::nullopt;
}

bool ends_at_boundary(std::string_view rest) {
  if (rest.empty()) return true;
  switch (rest.front()) {
    case '"': case '\'': case '#': case '&': case ')': case '*': case ';': case '<': case '>': case '|':
      return true;
    case '/': {
      const std::string_view after = trim_ws_start(rest.substr(1));
      if (after.empty()) return true;
      switch (after.front()) {
        case '"': case '\'': case '&': case '*': case ';': case '|':
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

std::vector<std::string> split_command_segments(std::string_view text) {
  std::vector<std::string> segments;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      cur.push_back(c);
      if (c == '\'') quote = 0;
      continue;
    }
    if (quote == '"') {
      cur.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        cur.push_back(text[++i]);
      } else if (c == '"') {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '\n': case ';':
        segments.push_back(std::move(cur));
        cur.clear();
        break;
      case '&': case '|':
        segments.push_back(std::move(cur));
        cur.clear();
        if (i + 1 < text.size() && text[i + 1] == c) ++i;
        break;
      case '\'': case '"':
        quote = c;
        cur.push_back(c);
        break;
      default:
        cur.push_back(c);
    }
  }
  segments.push_back(std::move(cur));
  return segments;
}

std::vector<std::string> split_shell_words(std::string_view segment) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  char32_t quote = 0;
  size_t i = 0;
  while (i < segment.size()) {
    const size_t start = i;
    const char32_t c = next_code_point(segment, i);
    const std::string_view raw = segment.substr(start, i - start);
    if (quote == 0) {
      if (is_unicode_white_space(c)) {
        if (!cur.empty() || quoted) words.push_back(std::move(cur));
        cur.clear();
        quoted = false;
      } else if (c == '\'' || c == '"') {
        quote = c;
        quoted = true;
      } else {
        cur.append(raw);
      }
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
      else cur.append(raw);
    } else {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\') {
        if (i < segment.size()) {
          const size_t s2 = i;
          next_code_point(segment, i);
          cur.append(segment.substr(s2, i - s2));
        }
      } else {
        cur.append(raw);
      }
    }
  }
  if (!cur.empty() || quoted) words.push_back(std::move(cur));
  return words;
}

std::string program_name(std::string_view word) {
  std::string_view w = trim_ws(word);
  const size_t sep = w.find_last_of("/\\");
  if (sep != std::string_view::npos) w.remove_prefix(sep + 1);
  while (w.ends_with(".exe")) w.remove_suffix(4);
  return to_lower_unicode(w);
}

bool any_word_matches(std::span<const std::string> words, std::span<const std::string_view> flags) {
  for (const auto& w : words) {
    if (flag_in(w, flags)) return true;
  }
  return false;
}

std::optional<std::string_view> detect_download_exec(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  const std::string_view l = lower;
  if (std::none_of(std::begin(kDownloaders), std::end(kDownloaders), [&](std::string_view d) { return contains(l, d); })) {
    return std::nullopt;
  }
  for (size_t p = l.find('|'); p != std::string_view::npos; p = l.find('|', p + 1)) {
    if (first_word_is_one_of(trim_ws_start(l.substr(p + 1)), kPipeShells)) return kReasonDownloadExec;
  }
  std::vector<size_t> starts;
  for (size_t p = l.find("$("); p != std::string_view::npos; p = l.find("$(", p + 1)) {
    // The last word before the substitution, after trailing white space and quotes.
    std::string_view before = trim_ws_end(l.substr(0, p));
    while (!before.empty() && (before.back() == '"' || before.back() == '\'')) before.remove_suffix(1);
    before = trim_ws_end(before);
    if (starts.empty()) starts = word_starts(l);
    const std::string_view w = before.substr(std::min(starts[before.size()], before.size()));
    const bool saves_to_file = w.ends_with('>') || w == "-o" || w == "-outfile" || w == "-outputfile" ||
                               w.starts_with("-o\"") || w.starts_with("--output");
    if (!saves_to_file) return kReasonDownloadExec;
  }
  return std::nullopt;
}

namespace {

// The plain arithmetic of a text: for each "((" (a command or, after "$", an expansion) that the
// shell reads as arithmetic and that holds no quotes, escapes or commands, where it ends. Only in
// those is every ">" and "<" an operator of arithmetic. Built in one pass.
class PlainArithmetic {
 public:
  explicit PlainArithmetic(std::string_view s) : s_(s) {
    if (s.find("((") == std::string_view::npos) return;
    close_.assign(s.size(), std::string_view::npos);
    unsafe_before_.assign(s.size() + 1, 0);
    std::vector<size_t> open;
    for (size_t j = 0; j < s.size(); ++j) {
      const char c = s[j];
      const bool unsafe = c == '\\' || c == '\'' || c == '"' || c == '`' || (c == '$' && j + 1 < s.size() && s[j + 1] == '(');
      unsafe_before_[j + 1] = unsafe_before_[j] + (unsafe ? 1 : 0);
      if (c == '(') {
        open.push_back(j);
      } else if (c == ')' && !open.empty()) {
        close_[open.back()] = j;
        open.pop_back();
      }
    }
  }
  // Just past the "))" closing the "((" at `at`, or npos. As the shell does, the first ")" that
  // closes the inner "(" must be followed by another.
  size_t end_of(size_t at) const {
    if (close_.empty() || at + 1 >= s_.size()) return std::string_view::npos;
    const size_t inner = close_[at + 1];
    if (inner == std::string_view::npos || inner + 1 >= s_.size() || s_[inner + 1] != ')') return std::string_view::npos;
    if (unsafe_before_[inner] != unsafe_before_[at + 2]) return std::string_view::npos;
    return inner + 2;
  }

 private:
  std::string_view s_;
  std::vector<size_t> close_;          // where the ")" matching the "(" at each position is
  std::vector<size_t> unsafe_before_;  // how many quotes, escapes and "$(" come before each position
};

}  // namespace

bool has_redirection(std::string_view lower) {
  char quote = 0;
  const PlainArithmetic arithmetic(lower);
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i];
    if (quote == 0 && c == '(' && i + 1 < lower.size() && lower[i + 1] == '(') {
      if (const size_t end = arithmetic.end_of(i); end != std::string_view::npos) {
        i = end - 1;
        continue;
      }
    }
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      continue;
    }
    if (quote == '"') {
      if (c == '\\') {
        if (i + 1 >= lower.size()) return false;
        ++i;
      } else if (c == '"') {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != '>') continue;
    const char before = i == 0 ? ' ' : lower[i - 1];
    // "->" and "=>" are arrows, not redirections; "&>" sends both streams to the target.
    if (before == '-' || before == '=') continue;
    const char after = i + 1 < lower.size() ? lower[i + 1] : '\0';
    // ">&2" and ">&-" duplicate or close a descriptor; ">&file" writes the file like "&>".
    if (after == '&') {
      const std::string_view dup = lower.substr(i + 2);
      const size_t digits = dup.find_first_not_of("0123456789");
      const char end = digits == std::string_view::npos ? '\0' : dup[digits];
      const bool descriptor = (digits > 0 && (end == '\0' || end == ' ' || end == '\t' || end == '\n' || end == ';' ||
                                              end == '&' || end == '|' || end == ')')) ||
                              dup.starts_with('-');
      if (descriptor) continue;
    }
    // ">>" appends and ">|" overwrites even where the shell refuses to clobber files.
    std::string_view target = trim_ws_start(lower.substr(after == '>' || after == '|' || after == '&' ? i + 2 : i + 1));
    size_t end = 0;
    while (end < target.size()) {
      size_t next = end;
      const char32_t t = next_code_point(target, next);
      if (is_unicode_white_space(t) || t == '&' || t == ';' || t == '|') break;
      end = next;
    }
    target = target.substr(0, end);
    while (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == '"' || target.back() == '\'')) target.remove_suffix(1);
    if (equals_ascii_ci(target, "nul") || equals_ascii_ci(target, "/dev/null")) continue;
    return true;
  }
  return false;
}

}  // namespace velmo
