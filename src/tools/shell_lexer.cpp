#include "tools/shell_lexer.h"

#include <algorithm>

#include "core/text.h"

namespace velmo::shell {

namespace {

// Substitutions nested deeper than this are not read; the script is marked too deep instead.
constexpr int kMaxLevel = 12;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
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

struct PendingDoc {
  size_t redirect = 0;
  size_t command = 0;
  std::string delim;
  bool strip_tabs = false;
  bool literal = false;
};

class Lexer {
 public:
  Lexer(std::string_view s, Script& out, int level, Backslash backslash)
      : s_(s), out_(out), level_(level), literal_backslash_(backslash == Backslash::Literal) {}

  // Reads commands from `i_` to the end of the text, or up to the unmatched ")" that closes a
  // substitution when `closer` is ')'.
  void run(char closer) {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const char next = peek(1);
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
        const char32_t cp = next_code_point(s_, j);
        if (is_unicode_white_space(cp)) {
          finish_word();
        } else {
          append(s_.substr(i_, j - i_));
        }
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
          i_ += (next == ';' || next == '&') ? 2 : 1;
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

  void start_word() { in_word_ = true; }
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
      int depth = 0;
      char quote = 0;
      for (; i_ < s_.size(); ++i_) {
        const char c = s_[i_];
        if (quote) {
          if (c == quote) quote = 0;
        } else if (c == '\\') {
          ++i_;
        } else if (c == '\'' || c == '"') {
          quote = c;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          ++i_;
          break;
        }
      }
      i_ = std::min(i_, s_.size());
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
    if (fd) {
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
    const size_t end = close == std::string_view::npos ? s_.size() : close;
    append(s_.substr(i_ + 1, end - i_ - 1));
    word_.quoted = true;
    i_ = close == std::string_view::npos ? s_.size() : close + 1;
  }

  // From an opening double quote (or, for a here-document body, from the start) to the closing one.
  void double_quote(bool body) {
    start_word();
    word_.quoted = true;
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
    const size_t inner_end = sub.closed() ? end - 1 : end;
    last_inner_ = s_.substr(from, inner_end - from);
    out_.substitutions.push_back(last_inner_);
    return end;
  }

  void dollar(bool in_double_quotes) {
    const char next = peek(1);
    const size_t start = i_;
    if (!in_double_quotes && next == '\'') {
      size_t j = i_ + 2;
      while (j < s_.size() && s_[j] != '\'') j += (s_[j] == '\\' && j + 1 < s_.size()) ? 2 : 1;
      append(decode_ansi_c(s_.substr(i_ + 2, std::min(j, s_.size()) - i_ - 2)));
      word_.quoted = true;
      i_ = std::min(j + 1, s_.size());
    } else if (!in_double_quotes && next == '"') {
      ++i_;
      double_quote(false);
    } else if (next == '(') {
      i_ = substitution(i_ + 2);
      append_raw(start, i_);
    } else if (next == '{') {
      size_t j = i_ + 2;
      int depth = 1;
      while (j < s_.size() && depth > 0) {
        const char c = s_[j];
        if (c == '\\') {
          j += 2;
        } else if (c == '$' && j + 1 < s_.size() && s_[j + 1] == '(') {
          j = substitution(j + 2);
        } else {
          depth += c == '{' ? 1 : c == '}' ? -1 : 0;
          ++j;
        }
      }
      i_ = std::min(j, s_.size());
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
    std::string body;
    size_t j = i_ + 1;
    while (j < s_.size() && s_[j] != '`') {
      if (!literal_backslash_ && s_[j] == '\\' && j + 1 < s_.size() && (s_[j + 1] == '`' || s_[j + 1] == '\\' || s_[j + 1] == '$')) {
        body.push_back(s_[j + 1]);
        j += 2;
      } else {
        body.push_back(s_[j++]);
      }
    }
    i_ = std::min(j + 1, s_.size());
    if (level_ >= kMaxLevel) {
      out_.too_deep = true;
    } else {
      Lexer sub(body, out_, level_ + 1, backslash());
      sub.run(0);
      out_.substitutions.push_back(std::move(body));
    }
    append_raw(start, i_);
  }

  void process_substitution() {
    const size_t from = i_ + 2;
    const size_t end = substitution(from);
    Word w;
    w.process_sub = true;
    w.expands = true;
    w.text = last_inner_;
    i_ = end;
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
      while (i_ < s_.size()) {
        const size_t nl = s_.find('\n', i_);
        const size_t end = nl == std::string_view::npos ? s_.size() : nl;
        std::string_view line = s_.substr(i_, end - i_);
        i_ = nl == std::string_view::npos ? s_.size() : nl + 1;
        std::string_view check = line;
        if (d.strip_tabs) {
          while (!check.empty() && check.front() == '\t') check.remove_prefix(1);
        }
        if (check.ends_with('\r')) check.remove_suffix(1);
        if (check == d.delim) break;
        body += d.strip_tabs ? check : line;
        body.push_back('\n');
      }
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
      Lexer sub(body, out_, level_ + 1, backslash());
      sub.read_quoted_body(w);
      literal = !w.expands;
      body = std::move(w.text);
    }
    Redirect& r = out_.commands[d.command].redirects[d.redirect];
    r.body = std::move(body);
    r.literal = literal;
  }

  Backslash backslash() const { return literal_backslash_ ? Backslash::Literal : Backslash::Escapes; }

  std::string_view s_;
  Script& out_;
  int level_;
  bool literal_backslash_;
  size_t i_ = 0;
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
