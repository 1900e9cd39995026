// Fork bombs: shell functions that start copies of themselves without end, under any name, and
// program code that forks in a loop. One pass over the text and one over the call graph.
#include <unordered_map>

#include "policy/policy_internal.h"

namespace velmo::policy_detail {

// The same set cuts the words ForkScan reads, so a function's name has the same bounds in its
// definition and in a call to it. "$" is left out, which keeps "$funcname" in one piece.
bool ends_function_name(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case ';': case '&': case '|': case '(': case ')': case '{': case '}':
    case '<': case '>': case '`': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

namespace {

bool separates(char c) { return ends_function_name(c); }

// Newline is left out on purpose: definition_at and runs_apart step backwards over blanks and must
// not leave the line. skip_blanks adds it when going forward, so a body may open on the line after
// the name.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && (blank(s[i]) || s[i] == '\n')) ++i;
  return i;
}

// Words after which the next word is again a command.
constexpr std::string_view kCommandKeywords[] = {"then", "do", "else", "elif", "if", "while", "until", "time", "!"};

// An edge of the call graph. The callee stays a name until the scan is over, because the function
// it names may be defined further down.
struct Call {
  size_t caller;
  std::string_view callee;  // "" for the caller itself ($FUNCNAME)
  bool forks;
};

// One open bracket. `function` and `forks` are already resolved against the enclosing frames when
// it is pushed, so looking at the top of the stack is enough.
struct Frame {
  char open;
  size_t function;  // innermost function whose body this is in; npos outside every function
  bool forks;       // a subshell: every command in it runs in a new process
};

constexpr size_t kNone = static_cast<size_t>(-1);

// scan() fills `ids_` and `calls_`, then forking_cycle() reads them, so the order in endless()
// matters. Names are kept as views into the scanned text, which must outlive the object.
class ForkScan {
 public:
  explicit ForkScan(std::string_view s) : s_(s) {}

  bool endless() {
    scan();
    return forking_cycle();
  }

 private:
  // "name ( ) {" / "name ( ) (" ending at the "(" at `p`: the name and where its body opens.
  std::optional<std::pair<std::string_view, size_t>> definition_at(size_t p) const {
    // For ":(){ :|:& };:" with `p` at 1, the ")" is found at 2 and the "{" at 3; walking back from
    // `p` gives the name ":" and the result {":", 3}.
    size_t q = skip_blanks(s_, p + 1);
    if (q >= s_.size() || s_[q] != ')') return std::nullopt;
    q = skip_blanks(s_, q + 1);
    if (q >= s_.size() || (s_[q] != '{' && s_[q] != '(')) return std::nullopt;
    size_t end = p;
    while (end > 0 && blank(s_[end - 1])) --end;
    size_t begin = end;
    while (begin > 0 && !separates(s_[begin - 1])) --begin;
    if (begin == end) return std::nullopt;
    return std::pair{s_.substr(begin, end - begin), q};
  }

  // "function name [()] {" starting at `at`.
  std::optional<std::pair<std::string_view, size_t>> keyword_definition_at(size_t at) const {
    // 8 is the length of "function". At least one blank must follow it, otherwise no name was
    // given.
    const size_t i = at + 8;
    const size_t name_at = skip_blanks(s_, i);
    if (name_at == i) return std::nullopt;
    size_t name_end = name_at;
    while (name_end < s_.size() && !separates(s_[name_end])) ++name_end;
    if (name_end == name_at) return std::nullopt;
    size_t q = skip_blanks(s_, name_end);
    if (s_.substr(q).starts_with("(")) {
      q = skip_blanks(s_, q + 1);
      if (q >= s_.size() || s_[q] != ')') return std::nullopt;
      q = skip_blanks(s_, q + 1);
    }
    if (q >= s_.size() || (s_[q] != '{' && s_[q] != '(')) return std::nullopt;
    return std::pair{s_.substr(name_at, name_end - name_at), q};
  }

  size_t function_id(std::string_view name) {
    // Ids run from 0 without gaps, so forking_cycle can use them as vector indexes. A second
    // definition of a name gets the first one's id, and the calls of both bodies are counted
    // together.
    const auto [it, added] = ids_.try_emplace(name, ids_.size());
    return it->second;
  }

  size_t current() const { return stack_.empty() ? kNone : stack_.back().function; }
  bool in_subshell() const { return !stack_.empty() && stack_.back().forks; }

  void open(char c, size_t function, bool forks) {
    const size_t outer = current();
    // A plain group or subshell inside a body still belongs to that function, and whatever is
    // opened inside a subshell stays in the new process.
    stack_.push_back({c, function == kNone ? outer : function, forks || in_subshell()});
  }

  void close(char c) {
    const char want = c == '}' ? '{' : '(';
    // A closer that does not match the innermost bracket is ignored, so a stray "}" cannot end a
    // "(" frame.
    if (!stack_.empty() && stack_.back().open == want) stack_.pop_back();
  }

  // Whether the simple command whose first word ends at `end` runs in the background or in a pipe.
  bool runs_apart(size_t begin, size_t end) const {
    size_t before = begin;
    while (before > 0 && blank(s_[before - 1])) --before;
    if (before > 0 && s_[before - 1] == '`') return true;
    // A single "|" before the word means a pipe; "||" only chains commands in the same shell.
    if (before > 0 && s_[before - 1] == '|' && (before < 2 || s_[before - 2] != '|')) return true;
    size_t k = end;
    while (k < s_.size() && s_[k] != ';' && s_[k] != '&' && s_[k] != '|' && s_[k] != '\n' && s_[k] != ')' && s_[k] != '}' &&
           s_[k] != '`') {
      ++k;
    }
    if (k >= s_.size() || (s_[k] != '&' && s_[k] != '|')) return false;
    // A doubled operator is "&&" or "||" and starts no process. In ":|:&" the first ":" runs into
    // a lone "|" and the second has one before it, so both count as forking.
    return k + 1 >= s_.size() || s_[k + 1] != s_[k];
  }

  void word(size_t begin, size_t end, bool at_command) {
    std::string_view w = s_.substr(begin, end - begin);
    if (!at_command) return;
    const size_t caller = current();
    // Calls made outside every function cannot be part of a cycle between functions.
    if (caller == kNone) return;
    // "$funcname", "${funcname}", "${funcname[0]}": the function running now.
    std::string_view name = w;
    if (name.starts_with("${") && name.ends_with('}')) name = name.substr(2, name.size() - 3);
    if (name.starts_with('$')) name.remove_prefix(1);
    if (name.ends_with("[0]")) name.remove_suffix(3);
    const bool self = w.starts_with('$') && name == "funcname";
    // An empty callee can stand for the function itself because scan() never passes an empty word.
    calls_.push_back({caller, self ? std::string_view() : w, in_subshell() || runs_apart(begin, end)});
  }

  void scan() {
    bool at_command = true;
    size_t pending = kNone;  // the function whose body opens at `body_at`
    size_t body_at = kNone;
    for (size_t i = 0; i < s_.size();) {
      const char c = s_[i];
      if (i == body_at) {
        // A body in "( )" is itself a subshell, so every call in it forks.
        open(c, pending, c == '(');
        pending = body_at = kNone;
        at_command = true;
        ++i;
        continue;
      }
      if (c == '(') {
        if (auto def = definition_at(i)) {
          pending = function_id(def->first);
          body_at = def->second;
          // Jump straight to the opening bracket; the next turn sees `i == body_at` and opens the
          // frame under the function's id.
          i = def->second;
          continue;
        }
        open('(', kNone, true);
        at_command = !(i + 1 < s_.size() && s_[i + 1] == '(');  // "((" is arithmetic
        ++i;
        continue;
      }
      if (c == '{' || c == '}' || c == ')') {
        if (c == '{') {
          open('{', kNone, false);
        } else {
          close(c);
        }
        at_command = c != ')';
        ++i;
        continue;
      }
      if (c == ';' || c == '&' || c == '|' || c == '\n' || c == '`') {
        at_command = true;
        ++i;
        continue;
      }
      // Blanks, quotes and redirections leave `at_command` as it is, so a quoted function name at
      // the start of a command is still read as a call.
      if (separates(c)) {
        ++i;
        continue;
      }
      size_t end = i;
      if (c == '$' && i + 1 < s_.size() && s_[i + 1] == '{') {  // "${name}" is one word
        // Search again only once the remembered "}" is behind `i`. With npos kept as well, a text
        // full of "${" is not searched to its end each time.
        if (next_close_ != std::string_view::npos && next_close_ <= i) next_close_ = s_.find('}', i);
        end = next_close_ == std::string_view::npos ? s_.size() : next_close_ + 1;
      }
      while (end < s_.size() && !separates(s_[end])) ++end;
      const std::string_view w = s_.substr(i, end - i);
      if (w == "function" && at_command) {
        if (auto def = keyword_definition_at(i)) {
          pending = function_id(def->first);
          body_at = def->second;
          i = def->second;
          continue;
        }
      }
      word(i, end, at_command);
      // After "do" in "do f &" the next word is a command again; after an ordinary word the rest
      // are arguments.
      at_command = at_command && one_of(w, kCommandKeywords);
      i = end;
    }
  }

  // A cycle of calls in which some call starts a new process: the copies never stop.
  bool forking_cycle() const {
    const size_t n = ids_.size();
    if (n == 0) return false;
    std::vector<std::vector<size_t>> out(n), in(n);
    std::vector<std::pair<size_t, size_t>> forking;
    for (const Call& c : calls_) {
      size_t to = c.caller;
      if (!c.callee.empty()) {
        const auto it = ids_.find(c.callee);
        // Not a function defined in this text, so it cannot lead back to the caller.
        if (it == ids_.end()) continue;
        to = it->second;
      }
      out[c.caller].push_back(to);
      in[to].push_back(c.caller);
      if (c.forks) forking.emplace_back(c.caller, to);
    }
    // Recursion without a new process is not a fork bomb.
    if (forking.empty()) return false;
    // Strongly connected parts (Kosaraju, without recursion).
    std::vector<size_t> order;
    std::vector<bool> seen(n, false);
    for (size_t s = 0; s < n; ++s) {
      if (seen[s]) continue;
      std::vector<std::pair<size_t, size_t>> st{{s, 0}};
      seen[s] = true;
      while (!st.empty()) {
        auto& [v, k] = st.back();
        if (k < out[v].size()) {
          // `k` moves on before the push, since emplace_back may move the stack's storage and
          // leave `v` and `k` dangling.
          const size_t w = out[v][k++];
          if (!seen[w]) {
            seen[w] = true;
            st.emplace_back(w, 0);
          }
        } else {
          order.push_back(v);
          st.pop_back();
        }
      }
    }
    std::vector<size_t> part(n, kNone);
    size_t parts = 0;
    // Latest finished first, following the edges backwards: each walk then collects exactly one
    // strongly connected part.
    for (size_t idx = order.size(); idx-- > 0;) {
      const size_t s = order[idx];
      if (part[s] != kNone) continue;
      std::vector<size_t> st{s};
      part[s] = parts;
      while (!st.empty()) {
        const size_t v = st.back();
        st.pop_back();
        for (const size_t w : in[v]) {
          if (part[w] == kNone) {
            part[w] = parts;
            st.push_back(w);
          }
        }
      }
      ++parts;
    }
    // A call lies on a cycle exactly when both its ends are in the same part. ":" calling ":"
    // does; in "a(){ b & }; b(){ ls; }" the call from a to b does not, as b never returns to a.
    return std::any_of(forking.begin(), forking.end(), [&](const auto& e) { return part[e.first] == part[e.second]; });
  }

  std::string_view s_;
  size_t next_close_ = 0;  // the first "}" at or after the last "${" read (npos: none left)
  std::vector<Frame> stack_;
  std::unordered_map<std::string_view, size_t> ids_;
  std::vector<Call> calls_;
};

bool identifier_char(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '_'; }

// `word` stands on its own in `text` (not part of a longer identifier).
bool has_identifier(std::string_view text, std::string_view word) {
  for (size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    // "os.fork()" matches, "forklift" does not.
    if ((at == 0 || !identifier_char(text[at - 1])) && (end >= text.size() || !identifier_char(text[end]))) return true;
  }
  return false;
}

}  // namespace

bool defines_endless_forks(std::string_view lower) { return ForkScan(lower).endless(); }

bool code_forks_in_loop(std::string_view lower) {
  if (!has_identifier(lower, "fork")) return false;
  constexpr std::string_view kLoops[] = {"while", "until", "loop", "repeat", "goto"};
  // The loop word may stand anywhere in the code; whether the fork is inside that loop is not
  // checked. A plain "for" is not in the list, only its endless forms below count.
  if (std::any_of(std::begin(kLoops), std::end(kLoops), [&](std::string_view k) { return has_identifier(lower, k); })) return true;
  return contains(lower, "for(;;)") || contains(lower, "for (;;)") || contains(lower, "iter(") || contains(lower, "itertools.count");
}

}  // namespace velmo::policy_detail
