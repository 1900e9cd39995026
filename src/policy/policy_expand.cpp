// The bounded static evaluator: words expanded with the values the text itself gave its variables.
#include <fnmatch.h>

#include <charconv>

#include "core/text.h"
#include "policy/policy_expand.h"

namespace velmo::policy_detail {

namespace {

// Expands a shell word without running anything. expand_fields() and expand_value() build an
// Expander over a ShellState and a working folder; parse() walks the raw word and extends a list
// of alternatives, each a row of pieces. Variables and substitutions with known values may
// multiply the alternatives, while a plain one that is not known stays in the text as written. At
// the end the pieces are cut into fields or joined into one string. ShellState holds the variables
// in nested scopes, and both classes charge what they store to the state's budget.
constexpr size_t kMaxAlternatives = 16;  // ways one word or one command may come out
constexpr int kMaxNesting = 4;         // substitutions evaluated inside substitutions
constexpr size_t kMaxSubstitution = 4096;  // longer substitutions are not evaluated
constexpr size_t kMaxWord = 64 * 1024;     // nor are longer words

// One stretch of a word once expanded.
struct Piece {
  std::string text;
  bool split = false;  // an unquoted expansion: cut at IFS characters
  bool brk = false;    // a boundary between array elements ("${a[@]}")
};
using Alt = std::vector<Piece>;

// Names are limited to ASCII letters, digits and "_", whatever the locale.
bool is_name_start(char c) { return c == '_' || is_ascii_letter(c); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool has_glob(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

// Just past the character that closes the group opened right before `i` (`close` for "(" or "{"),
// skipping quotes; npos when it does not close.
size_t match_close(std::string_view r, size_t i, char open, char close) {
  // The opening character is already behind `i`, hence 1. In "a (b) c) d" the depth goes to 2,
  // back to 1, and reaches 0 at the second ")".
  int depth = 1;
  while (i < r.size()) {
    const char c = r[i];
    if (c == '\\') {
      i += 2;
    } else if (c == '\'') {
      const size_t q = r.find('\'', i + 1);
      // An unclosed quote hides the rest of the text, so the group cannot close.
      if (q == std::string_view::npos) return q;
      i = q + 1;
    } else if (c == '"') {
      ++i;
      while (i < r.size() && r[i] != '"') i += r[i] == '\\' ? 2 : 1;
      ++i;
    } else {
      if (c == open) ++depth;
      if (c == close && --depth == 0) return i + 1;
      ++i;
    }
  }
  return std::string_view::npos;
}

// Changes ASCII letters only; other bytes, such as those of UTF-8 characters, pass through.
std::string case_changed(std::string s, bool upper) {
  for (char& c : s) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// `value` with the shortest or longest match of the glob `pattern` removed from its start or end.
std::string trimmed(const std::string& value, const std::string& pattern, bool front, bool longest) {
  const size_t n = value.size();
  for (size_t k = 0; k <= n; ++k) {
    // Tries lengths upward for the shortest match and downward for the longest. Removing "*." from
    // the front of "a.b.c" leaves "b.c" for the shortest and "c" for the longest.
    const size_t len = longest ? n - k : k;
    const std::string part = front ? value.substr(0, len) : value.substr(n - len);
    // With flags 0 a "*" also matches "/", as it does in the shell's own trimming. The empty part
    // is tried too, so a pattern that matches nothing at all is harmless to the value.
    if (fnmatch(pattern.c_str(), part.c_str(), 0) == 0) return front ? value.substr(len) : value.substr(0, n - len);
  }
  // No part matched: the value stays whole.
  return value;
}

// Holds the state of one evaluation. It keeps references to the ShellState and the Folder, so both
// must outlive it. `resolved_` and `over_` are never reset, so they speak for all the words read
// through the same object.
class Expander {
 public:
  Expander(const ShellState& state, const Folder& cwd, int nesting = 0)
      : state_(state), cwd_(cwd), nesting_(nesting), formed_(state.budget()) {
  }

  // True once some expansion was evaluated instead of being kept as written. It means something
  // only after fields() or joined() has run.
  bool resolved() const { return resolved_; }

  // The ways the word `raw` may come out, each as its fields after splitting.
  std::vector<std::vector<std::string>> fields(std::string_view raw) {
    std::vector<std::vector<std::string>> out;
    // A way can have no fields at all, as when an unquoted variable holds only blanks.
    for (const Alt& alt : parse_word(raw)) out.push_back(split(alt));
    return out;
  }

  // The ways an assignment's value may come out (no splitting).
  std::vector<std::string> joined(std::string_view raw) {
    std::vector<std::string> out;
    for (const Alt& alt : parse_word(raw)) {
      std::string s;
      // Breaks between array elements turn into one space and the split marks are ignored, so
      // elements "a" and "b" come out as "a b".
      for (const Piece& p : alt) s += p.brk ? " " : p.text;
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  std::vector<Alt> parse_word(std::string_view raw) {
    // Starts from one empty alternative, since add() and add_values() extend what is there and
    // would have nothing to extend in an empty list.
    std::vector<Alt> alts{Alt{}};
    parse(raw, 0, false, alts);
    return alts;
  }

  // Counts `bytes` formed against the budget; once it is spent nothing more is formed.
  bool afford(size_t bytes) {
    // After the first refusal the budget is not asked again.
    if (!over_ && !formed_.take(bytes)) over_ = true;
    return !over_;
  }

  void add(std::vector<Alt>& alts, std::string_view text, bool split = false) {
    // The text is copied into each alternative, so the charge is multiplied: "ab" added to 3
    // alternatives costs 3 * (2 + 1) = 9. The extra 1 makes empty pieces cost something too.
    if (!afford(alts.size() * (text.size() + 1))) return;
    for (Alt& a : alts) a.push_back({std::string(text), split, false});
  }

  // Every alternative so far followed by every value (its elements separated by breaks).
  void add_values(std::vector<Alt>& alts, const Values& values, bool split) {
    std::vector<Alt> out;
    for (const Alt& a : alts) {
      for (const auto& v : values) {
        // Caps the product of both lists: 4 alternatives and 5 values would make 20, and the first
        // 16 are kept.
        if (out.size() >= kMaxAlternatives) break;
        size_t bytes = 0;
        for (const Piece& p : a) bytes += p.text.size() + 1;
        for (const auto& e : v) bytes += e.size() + 1;
        // Leaves `alts` as it was; the partial list is dropped.
        if (!afford(bytes)) return;
        Alt b = a;
        for (size_t k = 0; k < v.size(); ++k) {
          if (k > 0) b.push_back({"", false, true});
          b.push_back({v[k], split, false});
        }
        out.push_back(std::move(b));
      }
    }
    // With no values to add, the alternatives must survive, or the rest of the word would be lost.
    if (!out.empty()) alts = std::move(out);
  }

  std::vector<std::string> split(const Alt& alt) const {
    std::string ifs = " \t\n";
    // A set IFS is used only when its value is certain, that is, when it has a single alternative.
    // If that value is the empty string, nothing is split.
    if (const Values* v = state_.find("IFS"); v && v->size() == 1 && !(*v)[0].empty()) ifs = (*v)[0][0];
    std::vector<std::string> out;
    std::string cur;
    // Tells an empty field from no field, which `cur` alone cannot do.
    bool have = false;
    const auto end_field = [&] {
      if (have) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is cleared before reuse.
      cur.clear();
      have = false;
    };
    for (const Piece& p : alt) {
      if (p.brk) {
        end_field();
        continue;
      }
      if (!p.split) {
        cur += p.text;
        // An unsplit piece makes a field even if it is empty, so '' still counts as an argument.
        have = true;
        continue;
      }
      for (const char c : p.text) {
        if (ifs.find(c) != std::string::npos) {
          // A run of separators makes one cut, since `have` is false after the first: "a" + an
          // unquoted "b  c" gives "ab" and "c".
          end_field();
        } else {
          cur.push_back(c);
          have = true;
        }
      }
    }
    // The last field has no separator behind it to end it.
    end_field();
    return out;
  }

  // Reads `r` from `i`; inside double quotes it stops after the closing quote. Returns where it stopped.
  size_t parse(std::string_view r, size_t i, bool dq, std::vector<Alt>& alts) {
    const size_t start = i;
    while (i < r.size() && !over_) {
      const char c = r[i];
      const char next = i + 1 < r.size() ? r[i + 1] : '\0';
      if (c == '\\') {
        if (next == '\n') {
          // A line continuation: both characters disappear.
          i += 2;
        } else if (!dq || std::string_view("$`\"\\").find(next) != std::string_view::npos) {
          // Outside quotes a backslash protects any character; inside double quotes only "$", "`",
          // the quote and the backslash itself. Elsewhere it is an ordinary character, kept by the
          // next branch.
          add(alts, r.substr(i + 1, 1));
          i += 2;
        } else {
          add(alts, "\\");
          ++i;
        }
      } else if (dq && c == '"') {
        return i + 1;
      } else if (!dq && c == '\'') {
        // An unclosed quote takes the rest of the word; `i` then lies past the end and the loop
        // stops.
        const size_t q = std::min(r.find('\'', i + 1), r.size());
        add(alts, r.substr(i + 1, q - i - 1));
        i = q + 1;
      } else if (!dq && c == '"') {
        // The nested call appends to the same alternatives and returns the index after the closing
        // quote.
        i = parse(r, i + 1, true, alts);
      } else if (!dq && c == '$' && next == '\'') {
        size_t j = i + 2;
        while (j < r.size() && r[j] != '\'') j += r[j] == '\\' ? 2 : 1;
        add(alts, shell::decode_ansi_c(r.substr(i + 2, std::min(j, r.size()) - i - 2)));
        i = j + 1;
      } else if (!dq && c == '$' && next == '"') {
        // Read like an ordinary double-quoted string, with no translation.
        i = parse(r, i + 2, true, alts);
      } else if (c == '$' && next == '(') {
        const size_t end = std::min(match_close(r, i + 2, '(', ')'), r.size());
        if (r.substr(i + 2).starts_with('(')) {
          add(alts, r.substr(i, end - i));  // arithmetic: kept as written
        } else {
          // Passes the inside and the whole text, the latter for when the output cannot be told.
          // "$(pwd)" has `end` 6, so the inside is 3 characters from 2. The test on `end` keeps
          // the unsigned subtraction from wrapping.
          substitution(r.substr(i + 2, end > i + 2 ? end - i - 3 : 0), r.substr(i, end - i), dq, alts);
        }
        i = end;
      } else if (c == '`') {
        size_t j = i + 1;
        std::string body;
        while (j < r.size() && r[j] != '`') {
          // Within backquotes a backslash is dropped only before "`", "\" and "$"; before others
          // it stays for the inner command to read.
          if (r[j] == '\\' && j + 1 < r.size() && std::string_view("`\\$").find(r[j + 1]) != std::string_view::npos) ++j;
          body.push_back(r[j++]);
        }
        substitution(body, r.substr(i, std::min(j + 1, r.size()) - i), dq, alts);
        i = j + 1;
      } else if (c == '$' && next == '{') {
        const size_t end = std::min(match_close(r, i + 2, '{', '}'), r.size());
        parameter(r.substr(i + 2, end > i + 2 ? end - i - 3 : 0), r.substr(i, end - i), dq, alts);
        i = end;
      } else if (c == '$' && (is_name_start(next) || (next >= '0' && next <= '9') || next == '@' || next == '*' || next == '#')) {
        // Digits and special parameters are one character long without braces: "$10" is "$1"
        // followed by "0". Only names are read further.
        size_t j = i + 2;
        if (is_name_start(next)) {
          while (j < r.size() && is_name_char(r[j])) ++j;
        }
        parameter(r.substr(i + 1, j - i - 1), r.substr(i, j - i), dq, alts);
        i = j;
      } else if (!dq && c == '~' && i == start && i == 0) {
        // "~+" is the working folder; "~" stays as written, which names the home folder.
        if (next == '+' && (i + 2 == r.size() || r[i + 2] == '/') && cwd_.is_known()) {
          // Added as an unsplit piece, so blanks in the path do not cut the word.
          add(alts, *cwd_.path);
          resolved_ = true;
          i += 2;
        } else {
          add(alts, "~");
          ++i;
        }
      } else {
        // Ordinary text goes in one character at a time, so each costs 2 bytes of budget per
        // alternative.
        add(alts, r.substr(i, 1));
        ++i;
      }
    }
    // May lie past the end of `r` when a construct was not closed.
    return i;
  }

  const Values* lookup(std::string_view name) const {
    static const Values kHome{{"~"}};
    // A value set by the text comes before the built-in answers for HOME and PWD.
    if (const Values* v = state_.find(name)) return v;
    if (name == "HOME") return &kHome;
    if (name == "PWD" && cwd_.is_known()) {
      // Kept in a member because the caller gets a pointer, which must stay valid after the
      // return.
      if (pwd_.empty()) pwd_ = Values{{*cwd_.path}};
      return &pwd_;
    }
    return nullptr;
  }

  // The positional parameter `number` ("1", "2", …) in each way the parameters may come out; false
  // when they are not known.
  bool positional(const std::string& number, Values& out) const {
    const Values* all = lookup("@");
    if (!all) return false;
    size_t k = 0;
    // Zero, text that is no number and numbers too large for size_t all become SIZE_MAX, so the
    // step below cannot wrap and the index is past any list.
    if (std::from_chars(number.data(), number.data() + number.size(), k).ec != std::errc() || k == 0) k = SIZE_MAX;
    --k;  // past any count when too big
    // Adds one value per way to `out` without clearing it, which the indirect lookup in
    // parameter() relies on. A number beyond the count gives an empty string.
    for (const auto& v : *all) out.push_back({k < v.size() ? v[k] : std::string()});
    return true;
  }

  // Keeps the expansion's own text as an unsplit piece, so the word still shows that something
  // stood there.
  void unknown(std::string_view written, std::vector<Alt>& alts) { add(alts, written); }

  void known(const Values& values, bool dq, std::vector<Alt>& alts) {
    resolved_ = true;
    // Only expansions outside double quotes are cut at IFS characters later.
    add_values(alts, values, !dq);
  }

  // "$name", "${name}", "${name[i]}" and "${name<op>…}".
  void parameter(std::string_view inner, std::string_view written, bool dq, std::vector<Alt>& alts) {
    // "${#name}", the length, is not evaluated; a lone "#" is the parameter count and goes on.
    if (inner.starts_with('#') && inner.size() > 1) return unknown(written, alts);
    bool indirect = false;
    if (inner.starts_with('!')) {
      indirect = true;
      inner.remove_prefix(1);
    }
    size_t j = 0;
    if (!inner.empty() && (inner[0] == '@' || inner[0] == '*' || inner[0] == '#' || (inner[0] >= '0' && inner[0] <= '9'))) {
      // In braces a number may have several digits, so "${10}" is the tenth parameter.
      j = 1;
      while (inner[0] >= '0' && inner[0] <= '9' && j < inner.size() && inner[j] >= '0' && inner[j] <= '9') ++j;
    } else {
      while (j < inner.size() && is_name_char(inner[j])) ++j;
    }
    if (j == 0) return unknown(written, alts);
    std::string name(inner.substr(0, j));
    std::string index;
    if (j < inner.size() && inner[j] == '[') {
      const size_t close = inner.find(']', j);
      if (close == std::string_view::npos) return unknown(written, alts);
      index = std::string(inner.substr(j + 1, close - j - 1));
      j = close + 1;
    }
    const std::string_view op = inner.substr(j);
    Values values;
    const Values* found = nullptr;
    if (name == "@" || name == "*") {
      found = lookup("@");
      // "$@" and "$*" stand for the whole list, so the selection below must take all elements, not
      // the first.
      index = "@";
    } else if (name[0] >= '1' && name[0] <= '9') {
      if (positional(name, values)) found = &values;
    } else if (name == "#") {
      // The count of the positional parameters.
      if (const Values* all = lookup("@")) {
        // One count for each way the list may come out: lists of 2 and 3 elements give "2" and
        // "3".
        for (const auto& v : *all) values.push_back({std::to_string(v.size())});
        found = &values;
      }
    } else {
      found = lookup(name);
    }
    if (found && indirect) {
      Values through;
      for (const auto& v : *found) {
        if (v.empty()) continue;
        // Each possible value is taken as a variable name first, and only then as the number of a
        // positional parameter.
        if (const Values* t = lookup(v[0])) {
          through.insert(through.end(), t->begin(), t->end());
        } else if (v[0].find_first_not_of("0123456789") == std::string::npos && v[0][0] != '0') {
          positional(v[0], through);  // "${!#}": the last one
        }
      }
      values = std::move(through);
      // If no target is known, the expansion is treated as unknown.
      found = values.empty() ? nullptr : &values;
    } else if (indirect) {
      found = nullptr;
    }
    std::optional<Values> chosen;
    if (found) {
      Values picked;
      for (const auto& v : *found) {
        if (index == "@" || index == "*") {
          picked.push_back(v);
        } else {
          // A name without an index means its first element, as in bash. With a=(x y), "$a" gives
          // "x", "${a[1]}" gives "y" and "${a[5]}" an empty string.
          const size_t k = index.empty() ? 0 : static_cast<size_t>(std::atoi(index.c_str()));
          picked.push_back({k < v.size() ? v[k] : std::string()});
        }
      }
      chosen = std::move(picked);
    }
    // operation() has to run before `chosen` is tested, as it may empty it.
    if (!operation(op, chosen, dq, alts) && chosen) known(*chosen, dq, alts);
    if (!chosen && op.empty()) unknown(written, alts);
  }

  // Applies ${name<op>…}; returns whether it added to `alts` itself. `values` is emptied (nullopt)
  // when the operation cannot be evaluated.
  bool operation(std::string_view op, std::optional<Values>& values, bool dq, std::vector<Alt>& alts) {
    if (op.empty()) return false;
    const bool colon = op.starts_with(':');
    const std::string_view rest = colon ? op.substr(1) : op;
    if (!rest.empty() && (rest[0] == '-' || rest[0] == '=' || rest[0] == '+')) {
      // One unset way is enough, or one empty way when the operator has a colon, so `empty` means
      // "may be empty".
      const bool empty = !values || std::any_of(values->begin(), values->end(), [&](const auto& v) {
        return v.empty() || (colon && v.size() == 1 && v[0].empty());
      });
      std::vector<Alt> word = alts;
      for (Alt& a : word) a.clear();
      parse(rest.substr(1), 0, dq, word);
      // The word of "-" and "=" is used when the value may be missing, that of "+" when the value
      // is unknown or is not empty.
      const bool use_word = rest[0] == '+' ? !empty || !values : empty;
      std::vector<Alt> out;
      if (values && !(rest[0] == '+' && empty)) {
        std::vector<Alt> mine = alts;
        // Where both outcomes are possible, both are kept: if x may be "" or "a", "${x:-y}" gives
        // "", "a" and "y". With "+" the value itself is never inserted. "=" acts like "-" here,
        // and nothing is stored, as the state is const.
        if (rest[0] != '+') add_values(mine, *values, !dq);
        out.insert(out.end(), mine.begin(), mine.end());
      }
      if (use_word) {
        resolved_ = true;
        const auto with_word = followed_by(alts, word, kMaxAlternatives);
        out.insert(out.end(), with_word.begin(), with_word.end());
      }
      if (!out.empty()) alts = std::move(out);
      if (rest[0] != '+' && values) resolved_ = true;
      return true;
    }
    if (!values) return true;  // an operation on an unknown value: keep the alternatives as they are
    Values changed;
    for (const auto& v : *values) {
      std::vector<std::string> elements;
      for (const auto& e : v) {
        auto r = apply(op, e);
        if (!r) {
          // One element that cannot be evaluated discards all the values, so no partly changed
          // list gets out.
          values.reset();
          return true;
        }
        elements.push_back(std::move(*r));
      }
      changed.push_back(std::move(elements));
    }
    known(changed, dq, alts);
    return true;
  }

  // Applies the operator to one element; nullopt means it is not one that can be evaluated here.
  static std::optional<std::string> apply(std::string_view op, const std::string& v) {
    // "," changes the first character ("ABC" to "aBC"), ",," all of them. The min matters for an
    // empty value, where substr(1) would throw.
    if (op == ",," || op == ",") return op == "," ? case_changed(v.substr(0, 1), false) + v.substr(std::min<size_t>(1, v.size())) : case_changed(v, false);
    if (op == "^^" || op == "^") return op == "^" ? case_changed(v.substr(0, 1), true) + v.substr(std::min<size_t>(1, v.size())) : case_changed(v, true);
    if (op.starts_with('/')) {
      std::string_view body = op.substr(1);
      const bool all = body.starts_with('/');
      if (all || body.starts_with('#') || body.starts_with('%')) body.remove_prefix(1);
      const size_t slash = body.find('/');
      const std::string pattern(body.substr(0, slash));
      // Without a second slash the match is deleted.
      const std::string with = slash == std::string_view::npos ? std::string() : std::string(body.substr(slash + 1));
      // Only a literal pattern is replaced; globs, quotes and nested expansions are refused rather
      // than matched wrongly.
      if (pattern.empty() || has_glob(pattern) || pattern.find_first_of("\\'\"$") != std::string::npos) return std::nullopt;
      std::string out = v;
      // The search goes on behind the inserted text, so replacing "a" with "aa" everywhere still
      // ends. "//-/+" turns "a-b-c" into "a+b+c".
      for (size_t p = out.find(pattern); p != std::string::npos; p = all ? out.find(pattern, p + with.size()) : std::string::npos) {
        out.replace(p, pattern.size(), with);
      }
      return out;
    }
    if (op.starts_with('#') || op.starts_with('%')) {
      const bool longest = op.size() > 1 && op[1] == op[0];
      const std::string pattern(op.substr(longest ? 2 : 1));
      if (pattern.find_first_of("\\'\"$") != std::string::npos) return std::nullopt;
      return trimmed(v, pattern, op[0] == '#', longest);
    }
    // Takes plain numbers only, so negative offsets and arithmetic are refused. ":1:2" on "abcd"
    // starts at 1, takes 2 and gives "bc".
    if (op.starts_with(':') && op.size() > 1 && op.find_first_not_of("0123456789: ") == std::string_view::npos) {
      const size_t colon = op.find(':', 1);
      const size_t from = static_cast<size_t>(std::atoi(std::string(op.substr(1, colon - 1)).c_str()));
      // substr() would throw on a start past the end.
      if (from > v.size()) return std::string();
      if (colon == std::string_view::npos) return v.substr(from);
      return v.substr(from, static_cast<size_t>(std::atoi(std::string(op.substr(colon + 1)).c_str())));
    }
    return std::nullopt;
  }

  // What a command substitution prints, when it only prints text the evaluator can form.
  void substitution(std::string_view body, std::string_view written, bool dq, std::vector<Alt>& alts) {
    if (body.size() > kMaxSubstitution) return unknown(written, alts);
    const shell::Script script = shell::lex(body);
    // One command, or a pipeline of a few with nothing else around them.
    if (nesting_ >= kMaxNesting || script.commands.empty() || script.commands.size() > 4 || script.inexact) return unknown(written, alts);
    // One level deeper, so that nested substitutions reach kMaxNesting. It is shared by all the
    // words of this body.
    Expander inner(state_, cwd_, nesting_ + 1);
    std::vector<std::vector<std::string>> lines{{}};
    for (const auto& w : script.commands[0].words) {
      const auto ways = w.fixed() ? std::vector<std::vector<std::string>>{{w.text}} : inner.fields(w.raw);
      // Builds the possible command lines word by word, starting from a single empty one and
      // capped like the alternatives of a word.
      lines = followed_by(lines, ways, kMaxAlternatives);
    }
    Values outputs;
    for (const auto& l : lines) {
      const Located c = locate(as_words(l));
      // A pipeline of a few commands: each reads what the one before it printed.
      std::optional<std::string> out = determined_output(c, cwd_, state_, std::nullopt, true);
      for (size_t k = 1; k < script.commands.size() && k < 4 && out; ++k) {
        const shell::Command& next = script.commands[k];
        // Each command must read from the one just before it; a ";" or "&&" between them keeps the
        // text as written. A pipeline is followed only if its first command can come out in one
        // way.
        if (next.pipe_from != k - 1 || lines.size() != 1) return unknown(written, alts);
        std::vector<std::string> words;
        for (const auto& w : next.words) {
          const auto ways = w.fixed() ? std::vector<std::vector<std::string>>{{w.text}} : inner.fields(w.raw);
          // Later commands must be certain as well, since their words are not multiplied out.
          if (ways.size() != 1) return unknown(written, alts);
          words.insert(words.end(), ways[0].begin(), ways[0].end());
        }
        out = determined_output(locate(as_words(words)), cwd_, state_, out, true);
      }
      // All or nothing: a single way with unknown output leaves the whole substitution as written.
      if (!out) return unknown(written, alts);
      while (out->ends_with('\n')) out->pop_back();
      outputs.push_back({std::move(*out)});
    }
    // The output goes through the same path as a variable's value, so it is split unless quoted.
    known(outputs, dq, alts);
  }

  const ShellState& state_;
  const Folder& cwd_;
  // Mutable because lookup(), which is const, fills it on first use.
  mutable Values pwd_;  // the working folder's path, once asked for
  int nesting_;
  bool resolved_ = false;
  Held formed_;        // bytes of the alternatives formed so far
  bool over_ = false;  // the budget is spent: nothing more is formed
};

}  // namespace

const Values* ShellState::find(std::string_view name) const {
  for (const ShellState* s = this; s; s = s->parent_) {
    // The nearest scope that has the name decides. An entry without values marks it as unset there
    // and hides what an outer scope holds, so the search must not go on to the parent.
    if (const auto it = s->vars_.find(name); it != s->vars_.end()) return it->second.empty() ? nullptr : &it->second;
  }
  return nullptr;
}

// The charge for one variable: its text plus a flat amount per name and per element. "x" holding
// "ab" counts 1 + 64 + 2 + 32 = 99. set() uses this same sum to charge and to release.
size_t ShellState::bytes_of(const std::string& name, const Values& values) {
  size_t bytes = name.size() + 64;
  for (const auto& v : values) {
    for (const auto& e : v) bytes += e.size() + 32;
  }
  return bytes;
}

void ShellState::set(const std::string& name, Values values) {
  const auto it = vars_.find(name);
  if (it != vars_.end()) {
    // The old value is released before the new one is charged, so a replacement does not count
    // twice. The min keeps `held_` from wrapping below zero.
    const size_t old = bytes_of(name, it->second);
    held_ -= std::min(old, held_);
    if (budget_) budget_->release(old);
  }
  // Unset with nothing around to hide: nothing to keep.
  if (values.empty() && !(parent_ && parent_->find(name))) {
    if (it != vars_.end()) vars_.erase(it);
    return;
  }
  const size_t bytes = bytes_of(name, values);
  if (budget_ && !budget_->take(bytes)) {
    // Hands the refused amount back. The name is then stored without values, so find() reports it
    // as unknown and does not fall back to an outer scope's value.
    budget_->release(bytes);
    values.clear();  // the judgement ends with the budget's verdict; the name is only forgotten
  } else {
    held_ += bytes;
  }
  vars_.insert_or_assign(name, std::move(values));
}

Expanded expand_fields(const ShellState& state, std::string_view raw, const Folder& cwd) {
  Expanded out;
  if (raw.size() > kMaxWord) {
    // The word comes back as one field exactly as written, quotes and blanks included.
    out.ways.push_back({std::string(raw)});
    return out;
  }
  Expander e(state, cwd);
  out.ways = e.fields(raw);
  // Must be read after fields(), which sets it.
  out.resolved = e.resolved();
  return out;
}

std::vector<std::string> expand_value(const ShellState& state, std::string_view raw, const Folder& cwd) {
  // A word that is too long is its own single value, still unexpanded.
  if (raw.size() > kMaxWord) return {std::string(raw)};
  Expander e(state, cwd);
  return e.joined(raw);
}

// Wraps texts that are already expanded, so that locate() can read them. There is one word per
// text, in the same order.
std::vector<shell::Word> as_words(std::span<const std::string> texts) {
  std::vector<shell::Word> out;
  for (const auto& t : texts) out.push_back(shell::Word{t});
  return out;
}

}  // namespace velmo::policy_detail
