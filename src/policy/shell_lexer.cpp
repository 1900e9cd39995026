// Reading a command text as the shell does: the main loop, words, commands, operators and `case`.
#include "policy/shell_lexer.h"

#include <algorithm>

#include "core/text.h"
#include "policy/shell_reader.h"

namespace velmo::shell {

namespace detail {

// Reads commands from `i_` to the end of the text, or up to the unmatched ")" that closes a
// substitution when `closer` is ')'.
void Lexer::run(char closer) {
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
void Lexer::read_quoted_body(Word& w) {
  double_quote(true);
  finish_word_into(w);
}

void Lexer::start_word() {
  if (!in_word_) word_begin_ = token_begin_;
  in_word_ = true;
}

void Lexer::mark_inexact(size_t at) {
  if (out_.too_deep) return;  // asked for already; what is past it is not read at all
  out_.inexact = true;
  if (same_text_ && out_.inexact_at == static_cast<size_t>(-1)) out_.inexact_at = at;
}

// In a `case` pattern: "(" before it, "|" between alternatives and the ")" that ends it are read
// here. Returns whether `c` was taken.
bool Lexer::case_pattern_char(char c) {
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
bool Lexer::case_word(const Word& w) {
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

void Lexer::append(std::string_view t) {
  start_word();
  word_.text += t;
}

void Lexer::append_raw(size_t from, size_t to) {
  append(s_.substr(from, to - from));
  word_.expands = true;
}

void Lexer::reset_word() {
  word_ = Word{};
  in_word_ = false;
  brace_depth_ = 0;
  brace_alternatives_ = false;
  bracket_open_ = false;
}

void Lexer::finish_word_into(Word& w) {
  w = std::move(word_);
  if (word_begin_ <= i_ && i_ <= s_.size()) w.raw = std::string(s_.substr(word_begin_, i_ - word_begin_));
  reset_word();
}

void Lexer::finish_word() {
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
    out_.function_bodies.push_back(out_.commands.size());
    cur_.words.clear();
  }
}

void Lexer::finish_command(bool pipe_after) {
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

void Lexer::begin_redirect(std::string op) {
  if (has_redirect_) cur_.redirects.push_back({std::move(redirect_op_), {}, {}, true});
  has_redirect_ = true;
  redirect_op_ = std::move(op);
}

void Lexer::open_paren() {
  // "name=(a b c)" assigns an array: its words are values, not a command.
  if (in_word_ && !word_.quoted && word_.text.ends_with('=')) {
    const size_t start = i_;
    i_ = scan_group(i_ + 1, '(', ')');
    append(s_.substr(start, i_ - start));
    word_.expands = true;
    return;
  }
  finish_word();
  // "(( expr ))" where a command starts (or after "for") is arithmetic, not two subshells: what it
  // holds is no command and its "<" and ">" are no redirections. Substitutions in it are read.
  const bool command_start = std::all_of(cur_.words.begin(), cur_.words.end(), [&](const Word& w) {
    static constexpr std::string_view kBefore[] = {"if", "then", "else", "elif", "do", "while", "until", "!", "{", "time"};
    return !w.quoted && (std::find(std::begin(kBefore), std::end(kBefore), w.text) != std::end(kBefore) ||
                         (w.text == "for" && &w == &cur_.words.back()));
  });
  const bool within_bound = out_.arithmetic_misses <= 2 * s_.size() + 65536;
  if (command_start && !has_redirect_ && peek(1) == '(' && within_bound) {
    if (const size_t end = arithmetic_end(i_ + 2); end != 0) {
      if (!cur_.words.empty() && cur_.words.back().text == "for") cur_.words.pop_back();  // the loop's head
      if (level_ == 0) out_.reading += "(( )) ";
      i_ = end;
      return;
    }
  }
  // "name ()" defines a function: the name is not a command.
  size_t j = i_ + 1;
  while (j < s_.size() && is_blank(s_[j])) ++j;
  if (cur_.words.size() == 1 && !has_redirect_ && j < s_.size() && s_[j] == ')') {
    out_.functions.push_back(cur_.words[0].text);
    out_.function_bodies.push_back(out_.commands.size());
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

void Lexer::redirect(char c, char next) {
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

void Lexer::plain(char c) {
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

}  // namespace detail

using detail::Lexer;

Script lex(std::string_view text, Backslash backslash) {
  Script out;
  Lexer lexer(text, out, 0, backslash);
  lexer.run(0);
  return out;
}

}  // namespace velmo::shell
