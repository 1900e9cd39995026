// Reading quotes, escapes, expansions, substitutions and here-documents.
#include <algorithm>

#include "core/text.h"
#include "policy/shell_lexer.h"
#include "policy/shell_reader.h"

namespace velmo::shell::detail {

void Lexer::escape() {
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

void Lexer::single_quote() {
  const size_t close = s_.find('\'', i_ + 1);
  if (close == std::string_view::npos) mark_inexact(i_);
  const size_t end = close == std::string_view::npos ? s_.size() : close;
  append(s_.substr(i_ + 1, end - i_ - 1));
  word_.quoted = true;
  i_ = close == std::string_view::npos ? s_.size() : close + 1;
}

// From an opening double quote (or, for a here-document body, from the start) to the closing one.
void Lexer::double_quote(bool body) {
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
size_t Lexer::substitution(size_t from) {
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

void Lexer::dollar(bool in_double_quotes) {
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

void Lexer::backticks() {
  const size_t start = i_;
  i_ = backticks_at(i_);
  append_raw(start, i_);
}

// Just past the quote that closes a `$'…'` whose body starts at `j`.
size_t Lexer::ansi_c_end(size_t j) {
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
size_t Lexer::scan_group(size_t j, char open, char close) {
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
size_t Lexer::arithmetic_end(size_t j) {
  if (const auto it = arithmetic_.find(j); it != arithmetic_.end()) return it->second;
  const bool was = out_.inexact;
  const size_t was_at = out_.inexact_at;
  const size_t from_commands = out_.commands.size(), from_subs = out_.substitutions.size();
  size_t end = scan_group(j, '(', ')');
  if (end < s_.size() && s_[end] == ')') {
    ++end;
  } else {
    // Not arithmetic: forget what the scan read; the substitution reads it again.
    out_.arithmetic_misses += end - j;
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
size_t Lexer::scan_substitution(size_t j) {
  const char c = s_[j];
  const char next = j + 1 < s_.size() ? s_[j + 1] : '\0';
  if (c == '$' && next == '(') return substitution(j + 2);
  if (c == '$' && next == '{') return scan_group(j + 2, '{', '}');
  if (c == '`') return backticks_at(j);
  return 0;
}

// From just after an opening double quote inside a group to just after its closing one.
size_t Lexer::scan_double(size_t j) {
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
size_t Lexer::backticks_at(size_t at) {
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

void Lexer::process_substitution() {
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

// Here-document bodies begin on the line after their operator.
void Lexer::read_documents() {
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

void Lexer::read_documents_at_end() {
  for (auto& d : documents_) set_document(d, {});
  documents_.clear();
}

void Lexer::set_document(const PendingDoc& d, std::string body) {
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

}  // namespace velmo::shell::detail
