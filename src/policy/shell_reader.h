#pragma once
// The shell reader behind lex(): one reader per text or substitution, sharing the script it fills.
// Internal to shell_lexer.cpp and shell_scan.cpp.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "policy/shell_lexer.h"

namespace velmo::shell::detail {


// Substitutions nested deeper than this are not read; the script is marked too deep instead.
inline constexpr int kMaxLevel = 12;

// Only these end a word: a carriage return, a form feed or a no-break space is part of one.
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_name_char(char c) { return c == '_' || is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
inline bool is_special_parameter(char c) {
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
  void run(char closer);

  // Reads the rest of the text as the inside of double quotes (a here-document body) into `w`.
  void read_quoted_body(Word& w);

  size_t pos() const { return i_; }
  void seek(size_t i) { i_ = i; }
  bool closed() const { return closed_; }

 private:
  char peek(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void start_word();

  void mark_inexact(size_t at);

  bool in_case(CaseAt at) const { return !cases_.empty() && cases_.back() == at; }

  // In a `case` pattern: "(" before it, "|" between alternatives and the ")" that ends it are read
  // here. Returns whether `c` was taken.
  bool case_pattern_char(char c);

  // Follows the words of a `case` command; returns whether the word belongs to no command.
  bool case_word(const Word& w);
  void append(std::string_view t);
  void append_raw(size_t from, size_t to);

  void reset_word();

  void finish_word_into(Word& w);

  void finish_word();

  void finish_command(bool pipe_after);

  void begin_redirect(std::string op);

  void open_paren();

  void redirect(char c, char next);

  void escape();

  void single_quote();

  // From an opening double quote (or, for a here-document body, from the start) to the closing one.
  void double_quote(bool body);

  // A nested lexer over the same text from `from`, for a substitution closed by ")". Returns where
  // it stopped.
  size_t substitution(size_t from);

  void dollar(bool in_double_quotes);

  void backticks();

  // Just past the quote that closes a `$'…'` whose body starts at `j`.
  size_t ansi_c_end(size_t j);

  // From just after an opening `open` ("${" or an array's "(") to just after its matching `close`,
  // reading quotes and the substitutions inside (whose commands are read as well).
  size_t scan_group(size_t j, char open, char close);

  // Just past the "))" that closes an arithmetic expansion whose expression starts at `j`, or 0 when
  // the text is a substitution of a subshell instead ("$( (a) | b)"). Commands inside are read.
  size_t arithmetic_end(size_t j);

  // Just past a "$(…)", "${…}" or backquoted command at `j` (read on the way), or 0.
  size_t scan_substitution(size_t j);

  // From just after an opening double quote inside a group to just after its closing one.
  size_t scan_double(size_t j);

  // Reads the command inside backticks opening at `at`; returns where they end.
  size_t backticks_at(size_t at);

  void process_substitution();

  void plain(char c);

  // Here-document bodies begin on the line after their operator.
  void read_documents();

  void read_documents_at_end();

  void set_document(const PendingDoc& d, std::string body);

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

}  // namespace velmo::shell::detail
