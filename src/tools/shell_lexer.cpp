#include "tools/shell_lexer.h"

#include <algorithm>
#include <map>

#include "core/text.h"

namespace velmo::shell {

namespace {

// Substitutions nested deeper than this are not read; the script is marked too deep instead.
constexpr int kMaxLevel = 12;

// Only these end a word: a carriage return, a form feed or a no-break space is part of one.
bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return c == '_' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_special_parameter(char c) {
  switch (c) {
    case '@': case '*': case '#': case '?': case '$': case '!': case '-':
      return true;
    default:
      return false;
  }
}

// Where a `case` command is: its subject word, the "in", a pattern or a branch's commands.
enum class CaseAt : uint8_t { Subject, In, Pattern, Body };

struct PendingDoc {
  size_t redirect = 0;
  size_t command = 0;
  std::string delim;
  bool strip_tabs = false;
  bool literal = false;
};

class Lexer {
 public:
  Lexer(std::string_view s, Script& out, int level, Backslash backslash, bool same_text = true)
      : s_(s), out_(out), level_(level), literal_backslash_(backslash == Backslash::Literal), same_text_(same_text) {}

  // Reads commands from `i_` to the end of the text, or up to the unmatched ")" that closes a
  // substitution when `closer` is ')'.
  void run(char closer) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const char next = peek(1);
      if (!in_word_) token_begin_ = i_;
      if (in_case(CaseAt::Pattern) && case_pattern_char(c)) continue;
      if (level_ == 0 && (c == '\n' || c == ';' || c == '&' || c == '|' || c == ')')) {
        finish_word();
        out_.reading.push_back(c);
        if (c != '\n' && c != ')' && next == c) out_.reading.push_back(c);  // "&&", "||", ";;"
      }
      if (c == '\n') {
        finish_command(false);
        ++i_;
        read_documents();
        continue;
      }
      if (is_blank(c)) {
        finish_word();
        ++i_;
        continue;
      }
      if (static_cast<unsigned char>(c) >= 0x80) {
        size_t j = i_;
        next_code_point(s_, j);
        append(s_.substr(i_, j - i_));
        i_ = j;
        continue;
      }
      if (c == '#' && !in_word_) {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
        continue;
      }
      switch (c) {
        case ';':
          finish_command(false);
          if (next == ';' || next == '&') {
            i_ += (next == ';' && peek(2) == '&') ? 3 : 2;
            if (in_case(CaseAt::Body)) cases_.back() = CaseAt::Pattern;
          } else {
            ++i_;
          }
          break;
        case '&':
          if (next == '&') {
            finish_command(false);
            i_ += 2;
          } else if (next == '>') {
            finish_word();
            const bool twice = peek(2) == '>';
            begin_redirect(twice ? "&>>" : "&>");
            i_ += twice ? 3 : 2;
          } else {
            finish_command(false);
            ++i_;
          }
          break;
        case '|':
          if (next == '|') {
            finish_command(false);
            i_ += 2;
          } else {
            finish_command(true);
            i_ += next == '&' ? 2 : 1;
          }
          break;
        case '(':
          open_paren();
          break;
        case ')':
          finish_command(false);
          ++i_;
          if (parens_ > 0) {
            --parens_;
          } else if (closer == ')') {
            closed_ = true;
            read_documents_at_end();
            return;
          }
          break;
        case '<': case '>':
          redirect(c, next);
          break;
        case '\\':
          if (literal_backslash_) {
            plain(c);
          } else {
            escape();
          }
          break;
        case '\'':
          single_quote();
          break;
        case '"':
          double_quote(false);
          break;
        case '$':
          dollar(false);
          break;
        case '`':
          backticks();
          break;
        default:
          plain(c);
      }
    }
    finish_command(false);
    read_documents_at_end();
  }

  // Reads the rest of the text as the inside of double quotes (a here-document body) into `w`.
  void read_quoted_body(Word& w) {
    double_quote(true);
    finish_word_into(w);
  }

  size_t pos() const { return i_; }
  void seek(size_t i) { i_ = i; }
  bool closed() const { return closed_; }

 private:
  char peek(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void start_word() {
    if (!in_word_) word_begin_ = token_begin_;
    in_word_ = true;
  }

  void mark_inexact(size_t at) {
    if (out_.too_deep) return;  // asked for already; what is past it is not read at all
    out_.inexact = true;
    if (same_text_ && out_.inexact_at == static_cast<size_t>(-1)) out_.inexact_at = at;
  }

  bool in_case(CaseAt at) const { return !cases_.empty() && cases_.back() == at; }

  // In a `case` pattern: "(" before it, "|" between alternatives and the ")" that ends it are read
  // here. Returns whether `c` was taken.
  bool case_pattern_char(char c) {
    if (c != ')' && c != '|' && c != '(') return false;
    if (c == '(' && (in_word_ || !cur_.words.empty())) return false;
    finish_word();
    if (!in_case(CaseAt::Pattern)) return false;  // the word was "esac"
    if (c == ')') {
      cur_ = Command{};
      has_redirect_ = false;
      cases_.back() = CaseAt::Body;
    }
    ++i_;
    return true;
  }

  // Follows the words of a `case` command; returns whether the word belongs to no command.
  bool case_word(const Word& w) {
    const bool keyword = !w.quoted && w.fixed();
    if (keyword && cur_.words.empty() && w.text == "case") {
      cases_.push_back(CaseAt::Subject);
      return false;
    }
    if (cases_.empty()) return false;
    switch (cases_.back()) {
      case CaseAt::Subject:
        cases_.back() = CaseAt::In;
        return false;
      case CaseAt::In:
        if (keyword && w.text == "in") {
          cases_.back() = CaseAt::Pattern;
          cur_ = Command{};  // "case word in" runs nothing itself
          return true;
        }
        return false;
      case CaseAt::Pattern:
      case CaseAt::Body:
        if (keyword && cur_.words.empty() && w.text == "esac") {
          cases_.pop_back();
          return true;
        }
        return false;
    }
    return false;
  }
  void append(std::string_view t) {
    start_word();
    word_.text += t;
  }
  void append_raw(size_t from, size_t to) {
    append(s_.substr(from, to - from));
    word_.expands = true;
  }

  void reset_word() {
    word_ = Word{};
    in_word_ = false;
    brace_depth_ = 0;
    brace_alternatives_ = false;
    bracket_open_ = false;
  }

  void finish_word_into(Word& w) {
    w = std::move(word_);
    if (word_begin_ <= i_ && i_ <= s_.size()) w.raw = std::string(s_.substr(word_begin_, i_ - word_begin_));
    reset_word();
  }

  void finish_word() {
    if (!in_word_) return;
    Word w;
    finish_word_into(w);
    if (has_redirect_) {
      has_redirect_ = false;
      Redirect r{std::move(redirect_op_), std::move(w), {}, true};
      if (r.op == "<<" || r.op == "<<-") {
        pending_.push_back({cur_.redirects.size(), 0, r.target.text, r.op == "<<-", r.target.quoted});
      } else if (r.op == "<<<") {
        r.body = r.target.text;
        r.literal = r.target.fixed();
      }
      cur_.redirects.push_back(std::move(r));
      return;
    }
    if (level_ == 0) {
      out_.reading += cur_.words.empty() && w.text == "function" ? "function" : w.text;
      out_.reading.push_back(' ');
    }
    if (case_word(w)) return;
    cur_.words.push_back(std::move(w));
    // "function name" opens a definition: the name is not a command.
    if (cur_.words.size() == 2 && cur_.words[0].fixed() && cur_.words[0].text == "function") {
      out_.functions.push_back(cur_.words[1].text);
      cur_.words.clear();
    }
  }

  void finish_command(bool pipe_after) {
    finish_word();
    if (has_redirect_) {  // an operator with no target
      has_redirect_ = false;
      cur_.redirects.push_back({std::move(redirect_op_), {}, {}, true});
    }
    if (!cur_.words.empty() || !cur_.redirects.empty()) {
      cur_.pipe_from = piped_in_ ? last_ : kNoCommand;
      out_.commands.push_back(std::move(cur_));
      last_ = out_.commands.size() - 1;
      for (auto& d : pending_) {
        d.command = last_;
        documents_.push_back(std::move(d));
      }
    } else if (!pipe_after && !piped_in_) {
      last_ = kNoCommand;
    }
    pending_.clear();
    cur_ = Command{};
    piped_in_ = pipe_after;
  }

  void begin_redirect(std::string op) {
    if (has_redirect_) cur_.redirects.push_back({std::move(redirect_op_), {}, {}, true});
    has_redirect_ = true;
    redirect_op_ = std::move(op);
  }

  void open_paren() {
    // "name=(a b c)" assigns an array: its words are values, not a command.
    if (in_word_ && !word_.quoted && word_.text.ends_with('=')) {
      const size_t start = i_;
      i_ = scan_group(i_ + 1, '(', ')');
      append(s_.substr(start, i_ - start));
      word_.expands = true;
      return;
    }
    finish_word();
    // "name ()" defines a function: the name is not a command.
    size_t j = i_ + 1;
    while (j < s_.size() && is_blank(s_[j])) ++j;
    if (cur_.words.size() == 1 && !has_redirect_ && j < s_.size() && s_[j] == ')') {
      out_.functions.push_back(cur_.words[0].text);
      cur_.words.clear();
      if (level_ == 0) out_.reading += "() ";  // after the name
      i_ = j + 1;
      return;
    }
    if (level_ == 0) out_.reading.push_back('(');
    finish_command(false);
    ++parens_;
    ++i_;
  }

  void redirect(char c, char next) {
    // Digits right before the operator name a descriptor ("2>").
    const bool fd = in_word_ && !word_.quoted && !word_.expands && !word_.text.empty() &&
                    std::all_of(word_.text.begin(), word_.text.end(), is_digit);
    // "{name}>file" puts the descriptor it opens in a variable: the braces are not a word.
    const std::string_view t = word_.text;
    const bool named_fd = in_word_ && !word_.quoted && !word_.braces && t.size() > 2 && t.front() == '{' && t.back() == '}' &&
                          t.find_first_of(" \t{,", 1) == std::string_view::npos;
    if (fd || named_fd) {
      reset_word();
    } else {
      finish_word();
    }
    if (next == '(') {
      process_substitution();
      return;
    }
    std::string op(1, c);
    if (c == '>') {
      if (next == '>' || next == '|' || next == '&') op.push_back(next);
    } else if (next == '<') {
      op = peek(2) == '<' ? "<<<" : peek(2) == '-' ? "<<-" : "<<";
    } else if (next == '>' || next == '&') {
      op.push_back(next);
    }
    begin_redirect(op);
    i_ += op.size();
  }

  void escape() {
    const char next = peek(1);
    if (next == '\n') {
      i_ += 2;
      return;
    }
    if (next == '\0' && i_ + 1 >= s_.size()) {
      append("\\");
      ++i_;
      return;
    }
    size_t j = i_ + 1;
    next_code_point(s_, j);
    const std::string_view ch = s_.substr(i_ + 1, j - i_ - 1);
    start_word();
    word_.quoted = true;
    word_.text += ch;
    i_ = j;
  }

  void single_quote() {
    const size_t close = s_.find('\'', i_ + 1);
    if (close == std::string_view::npos) mark_inexact(i_);
    const size_t end = close == std::string_view::npos ? s_.size() : close;
    append(s_.substr(i_ + 1, end - i_ - 1));
    word_.quoted = true;
    i_ = close == std::string_view::npos ? s_.size() : close + 1;
  }

  // From an opening double quote (or, for a here-document body, from the start) to the closing one.
  void double_quote(bool body) {
    start_word();
    word_.quoted = true;
    const size_t open = i_;
    if (!body) ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"' && !body) {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < s_.size()) {
        const char next = s_[i_ + 1];
        if (next == '\n') {
          i_ += 2;
        } else if (next == '$' || next == '`' || next == '\\' || (next == '"' && !body)) {
          append(std::string_view(&s_[i_ + 1], 1));
          i_ += 2;
        } else {
          append("\\");
          ++i_;
        }
      } else if (c == '$') {
        dollar(true);
      } else if (c == '`') {
        backticks();
      } else {
        append(std::string_view(&s_[i_], 1));
        ++i_;
      }
    }
    if (!body) mark_inexact(open);
  }

  // A nested lexer over the same text from `from`, for a substitution closed by ")". Returns where
  // it stopped.
  size_t substitution(size_t from) {
    last_inner_.clear();
    if (level_ >= kMaxLevel) {
      out_.too_deep = true;
      return s_.size();
    }
    Lexer sub(s_, out_, level_ + 1, backslash());
    sub.seek(from);
    sub.run(')');
    const size_t end = sub.pos();
    if (!sub.closed()) mark_inexact(from);
    const size_t inner_end = sub.closed() ? end - 1 : end;
    last_inner_ = s_.substr(from, inner_end - from);
    out_.substitutions.push_back(last_inner_);
    return end;
  }

  void dollar(bool in_double_quotes) {
    const char next = peek(1);
    const size_t start = i_;
    if (!in_double_quotes && next == '\'') {
      const size_t j = ansi_c_end(i_ + 2) - 1;
      append(decode_ansi_c(s_.substr(i_ + 2, std::min(j, s_.size()) - i_ - 2)));
      word_.quoted = true;
      i_ = std::min(j + 1, s_.size());
    } else if (!in_double_quotes && next == '"') {
      ++i_;
      double_quote(false);
    } else if (next == '(' && peek(2) == '(' && arithmetic_end(i_ + 3) != 0) {
      i_ = arithmetic_end(i_ + 3);
      append_raw(start, i_);
    } else if (next == '(') {
      i_ = substitution(i_ + 2);
      append_raw(start, i_);
    } else if (next == '{') {
      i_ = scan_group(i_ + 2, '{', '}');
      append_raw(start, i_);
    } else if (is_digit(next) || is_special_parameter(next)) {
      i_ += 2;
      append_raw(start, i_);
    } else if (is_name_char(next)) {
      size_t j = i_ + 1;
      while (j < s_.size() && is_name_char(s_[j])) ++j;
      i_ = j;
      append_raw(start, i_);
    } else {
      append("$");
      ++i_;
    }
  }

  void backticks() {
    const size_t start = i_;
    i_ = backticks_at(i_);
    append_raw(start, i_);
  }

  // Just past the quote that closes a `$'…'` whose body starts at `j`.
  size_t ansi_c_end(size_t j) {
    const size_t from = j;
    while (j < s_.size() && s_[j] != '\'') j += (s_[j] == '\\' && j + 1 < s_.size()) ? 2 : 1;
    if (j >= s_.size()) {
      mark_inexact(from);
      return s_.size() + 1;
    }
    return j + 1;
  }

  // From just after an opening `open` ("${" or an array's "(") to just after its matching `close`,
  // reading quotes and the substitutions inside (whose commands are read as well).
  size_t scan_group(size_t j, char open, char close) {
    const size_t from = j;
    int depth = 1;
    while (j < s_.size()) {
      const char c = s_[j];
      const char next = j + 1 < s_.size() ? s_[j + 1] : '\0';
      if (c == '\\') {
        j += 2;
      } else if (c == '\'') {
        const size_t q = s_.find('\'', j + 1);
        j = q == std::string_view::npos ? s_.size() : q + 1;
      } else if (c == '"') {
        j = scan_double(j + 1);
      } else if (c == '$' && next == '\'') {
        j = std::min(ansi_c_end(j + 2), s_.size());
      } else if (const size_t end = scan_substitution(j)) {
        j = end;
      } else {
        if (c == open) ++depth;
        if (c == close && --depth == 0) return j + 1;
        ++j;
      }
    }
    mark_inexact(from);
    return s_.size();
  }

  // Just past the "))" that closes an arithmetic expansion whose expression starts at `j`, or 0 when
  // the text is a substitution of a subshell instead ("$( (a) | b)"). Commands inside are read.
  size_t arithmetic_end(size_t j) {
    if (const auto it = arithmetic_.find(j); it != arithmetic_.end()) return it->second;
    const bool was = out_.inexact;
    const size_t was_at = out_.inexact_at;
    const size_t from_commands = out_.commands.size(), from_subs = out_.substitutions.size();
    size_t end = scan_group(j, '(', ')');
    if (end < s_.size() && s_[end] == ')') {
      ++end;
    } else {
      // Not arithmetic: forget what the scan read; the substitution reads it again.
      out_.commands.resize(from_commands);
      out_.substitutions.resize(from_subs);
      out_.inexact = was;
      out_.inexact_at = was_at;
      end = 0;
    }
    arithmetic_[j] = end;
    return end;
  }

  // Just past a "$(…)", "${…}" or backquoted command at `j` (read on the way), or 0.
  size_t scan_substitution(size_t j) {
    const char c = s_[j];
    const char next = j + 1 < s_.size() ? s_[j + 1] : '\0';
    if (c == '$' && next == '(') return substitution(j + 2);
    if (c == '$' && next == '{') return scan_group(j + 2, '{', '}');
    if (c == '`') return backticks_at(j);
    return 0;
  }

  // From just after an opening double quote inside a group to just after its closing one.
  size_t scan_double(size_t j) {
    const size_t from = j;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '\\') {
        j += 2;
      } else if (c == '"') {
        return j + 1;
      } else if (const size_t end = scan_substitution(j)) {
        j = end;
      } else {
        ++j;
      }
    }
    mark_inexact(from);
    return s_.size();
  }

  // Reads the command inside backticks opening at `at`; returns where they end.
  size_t backticks_at(size_t at) {
    std::string body;
    size_t j = at + 1;
    while (j < s_.size() && s_[j] != '`') {
      if (!literal_backslash_ && s_[j] == '\\' && j + 1 < s_.size() && (s_[j + 1] == '`' || s_[j + 1] == '\\' || s_[j + 1] == '$')) {
        body.push_back(s_[j + 1]);
        j += 2;
      } else {
        body.push_back(s_[j++]);
      }
    }
    if (j >= s_.size()) mark_inexact(at);
    const size_t end = std::min(j + 1, s_.size());
    if (level_ >= kMaxLevel) {
      out_.too_deep = true;
    } else {
      Lexer sub(body, out_, level_ + 1, backslash(), false);
      sub.run(0);
      out_.substitutions.push_back(std::move(body));
    }
    return end;
  }

  void process_substitution() {
    const size_t from = i_ + 2;
    const size_t end = substitution(from);
    Word w;
    w.process_sub = true;
    w.expands = true;
    w.text = last_inner_;
    i_ = end;
    word_begin_ = token_begin_;
    word_ = std::move(w);
    in_word_ = true;
    finish_word();
  }

  void plain(char c) {
    switch (c) {
      case '*': case '?':
        word_.globs = true;
        break;
      case '[':
        bracket_open_ = true;
        break;
      case ']':
        word_.globs = word_.globs || bracket_open_;
        break;
      case '{':
        ++brace_depth_;
        break;
      case ',':
        brace_alternatives_ = brace_alternatives_ || brace_depth_ > 0;
        break;
      case '}':
        if (brace_depth_ > 0) {
          --brace_depth_;
          word_.braces = word_.braces || brace_alternatives_;
        }
        break;
      default:
        break;
    }
    append(std::string_view(&s_[i_], 1));
    ++i_;
  }

  // Here-document bodies begin on the line after their operator.
  void read_documents() {
    for (auto& d : documents_) {
      std::string body;
      const size_t from = i_;
      bool ended = false;
      while (i_ < s_.size()) {
        const size_t nl = s_.find('\n', i_);
        const size_t end = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view line = s_.substr(i_, end - i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
        std::string_view check = line;
        if (d.strip_tabs) {
          while (!check.empty() && check.front() == '\t') check.remove_prefix(1);
        }
        if (check == d.delim) {
          ended = true;
          break;
        }
        body += d.strip_tabs ? check : line;
        body.push_back('\n');
      }
      if (!ended) mark_inexact(from);
      set_document(d, std::move(body));
    }
    documents_.clear();
  }

  void read_documents_at_end() {
    for (auto& d : documents_) set_document(d, {});
    documents_.clear();
  }

  void set_document(const PendingDoc& d, std::string body) {
    bool literal = true;
    if (!d.literal && level_ < kMaxLevel) {
      Word w;
      Lexer sub(body, out_, level_ + 1, backslash(), false);
      sub.read_quoted_body(w);
      literal = !w.expands;
      body = std::move(w.text);
    }
    if (d.command >= out_.commands.size() || d.redirect >= out_.commands[d.command].redirects.size()) return;
    Redirect& r = out_.commands[d.command].redirects[d.redirect];
    r.body = std::move(body);
    r.literal = literal;
  }

  Backslash backslash() const { return literal_backslash_ ? Backslash::Literal : Backslash::Escapes; }

  std::string_view s_;
  Script& out_;
  int level_;
  bool literal_backslash_;
  bool same_text_;  // `s_` is the text given to lex(), so positions in it are positions there
  size_t i_ = 0;
  size_t token_begin_ = 0;  // where the word or operator being read began
  size_t word_begin_ = 0;
  std::vector<CaseAt> cases_;  // the `case` commands being read, innermost last
  std::map<size_t, size_t> arithmetic_;  // where each "$((" read so far ends (0: not arithmetic)
  bool closed_ = false;
  size_t parens_ = 0;
  std::string last_inner_;  // the text inside the last substitution read

  Command cur_;
  Word word_;
  bool in_word_ = false;
  size_t brace_depth_ = 0;
  bool brace_alternatives_ = false;
  bool bracket_open_ = false;
  bool has_redirect_ = false;
  std::string redirect_op_;
  bool piped_in_ = false;
  size_t last_ = kNoCommand;
  std::vector<PendingDoc> pending_;    // here-documents of the command being read
  std::vector<PendingDoc> documents_;  // here-documents whose bodies follow the next line feed
};

}  // namespace

Script lex(std::string_view text, Backslash backslash) {
  Script out;
  Lexer lexer(text, out, 0, backslash);
  lexer.run(0);
  return out;
}

}  // namespace velmo::shell
