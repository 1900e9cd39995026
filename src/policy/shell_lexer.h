#pragma once
// Reads a command text the way a POSIX shell does before it runs anything: quotes, backslashes,
// `$'…'` and `$"…"` strings, line continuations, comments, operators, redirections, here-documents
// and here-strings, and the commands inside `$(…)`, backticks and `<(…)` / `>(…)`. Expansions are not
// performed; a word only records that it holds one, so a caller can tell fixed text from text that is
// built at run time.
//
// Pure and linear in the length of the text; never fails: unclosed quotes and substitutions run to
// the end of the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmo::shell {

struct Word {
  std::string text;  // as the shell reads it; expansions stay as written ("$HOME", "$(…)")
  bool quoted = false;       // some part was quoted or escaped
  bool expands = false;      // holds a parameter expansion, a command substitution or backticks
  bool globs = false;        // holds an unquoted *, ? or [...]
  bool braces = false;       // holds an unquoted {a,b}
  bool process_sub = false;  // the word is <(…) or >(…); `text` is the inner command text
  std::string raw = {};      // the word as written, quotes and all

  // The shell runs this word as it is written.
  bool fixed() const { return !expands && !globs && !braces && !process_sub; }
};

struct Redirect {
  std::string op;  // ">", ">>", ">|", "&>", "&>>", ">&", "<", "<&", "<>", "<<", "<<-", "<<<"
  Word target;     // the file, descriptor or here-document delimiter
  std::string body;     // here-document or here-string text
  bool literal = true;  // the body is used as written (no expansion in it)
};

inline constexpr size_t kNoCommand = static_cast<size_t>(-1);

struct Command {
  std::vector<Word> words;
  std::vector<Redirect> redirects;
  size_t pipe_from = kNoCommand;  // the command whose output this one reads, in Script::commands
};

struct Script {
  // Every simple command in text order; those inside substitutions come before the command that
  // holds them.
  std::vector<Command> commands;
  std::vector<std::string> functions;      // names of functions the text defines
  std::vector<size_t> function_bodies;     // for each, where in `commands` its body begins
  std::vector<std::string> substitutions;  // the text inside each $(…), `…`, <(…) and >(…)
  bool too_deep = false;               // substitutions nested past what is read
  std::string reading;  // the top-level text rebuilt from the words as read and the operators
  // Something was not read exactly as the shell reads it (an unclosed quote, substitution or
  // here-document, ...); `inexact_at` is where in the text, when known.
  bool inexact = false;
  size_t inexact_at = static_cast<size_t>(-1);
  // How much text the reading scanned for "((" commands that turned out to be subshells; past a
  // bound such "((" are read as subshells at once, so the reading stays linear in the text.
  size_t arithmetic_misses = 0;
};

enum class Backslash {
  Escapes,  // as a POSIX shell reads it
  Literal,  // an ordinary character outside quotes, as in Windows paths ("C:\Windows\x.exe /s")
};

Script lex(std::string_view text, Backslash backslash = Backslash::Escapes);

// The body of a `$'…'` string (between the quotes) with its escapes decoded.
std::string decode_ansi_c(std::string_view body);

// `text` with unquoted brace alternatives expanded ("~{,}" → "~", "~"), at most `limit` results.
std::vector<std::string> expand_braces(std::string_view text, size_t limit = 64);
// Whether `text` expands to at most `limit` words (read in one pass, whatever the braces hold).
bool braces_within(std::string_view text, size_t limit = 64);

}  // namespace velmo::shell
