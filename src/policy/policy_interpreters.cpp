// Interpreters and programs with a shell escape: code attached to an option ("python3 -c'…'",
// "perl -wle'…'", "node --eval=…"), scripts read from standard input ("/dev/stdin", "-"), more shells,
// and the commands that editors, debuggers, sqlite3, dc, m4, ed and pagers run for their user.
#include <algorithm>
#include <cctype>

#include "core/text.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

namespace {

// Shells that read "-c TEXT" and otherwise a script from standard input.
constexpr std::string_view kMoreShells =
    "rbash yash posh oksh loksh pdksh lksh elvish xonsh nu nushell ion rc es sash zsh-static bash-static ksh93 mksh-static";
// Program-code interpreters that read their script from standard input when they name none.
constexpr std::string_view kStdinCode = "tclsh wish expect jimsh guile rscript julia irb";

// An interpreter's name without its version ("python3.12" → "python3", "tclsh8.6" → "tclsh").
std::string_view base_name(std::string_view name) {
  // The cut falls after the last character that is neither digit nor dot, so "python3.12" and
  // "python3" both become "python", and "sqlite3" becomes "sqlite". The `end < 1` case keeps "m4"
  // whole, which would otherwise shrink to "m"; a name made only of digits and dots is kept too.
  const size_t end = name.find_last_not_of("0123456789.");
  return end == std::string_view::npos || end < 1 ? name : name.substr(0, end + 1);
}

bool is_python(std::string_view n) { return n == "python" || n == "python3" || n == "python2" || n == "pypy" || n == "pypy3" || n == "py"; }

bool is_stdin_name(std::string_view w) { return w == "-" || w == "/dev/stdin" || w == "/dev/fd/0" || w == "/proc/self/fd/0"; }

// Option letters of an interpreter: `code` introduces code (attached or in the next word); `stop`
// takes the rest of the word or the next word as its own value.
struct Letters {
  std::string_view code;
  std::string_view value;     // value in the rest of the word or the next word
  std::string_view attached;  // value only in the rest of the word
};

// Takes a name already cut by base_name. With nullopt, attached_code leaves the command alone.
std::optional<Letters> letters_of(std::string_view n) {
  if (is_python(n)) return Letters{"c", "WXmQ", ""};
  if (n == "perl") return Letters{"eE", "", "IMmxiFdDCl0"};
  if (n == "ruby") return Letters{"e", "IrCEFK", "x0l"};
  if (n == "php") return Letters{"r", "cdfzt", ""};
  if (n == "lua" || n == "luajit") return Letters{"e", "l", ""};
  if (n == "node" || n == "nodejs" || n == "bun") return Letters{"ep", "r", ""};
  return std::nullopt;
}

// Code attached to an option or given to a long option with "=": "-c'…'", "-wle'…'", "--eval=…".
void attached_code(const Located& c, Findings& out) {
  const std::string_view n = base_name(c.name);
  const auto letters = letters_of(n);
  if (!letters) return;
  const auto args = c.args();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    // Options end at the first plain word: in "python3 x.py -c'y'" the "-c" belongs to x.py. Value
    // words of earlier options must be skipped before this test, or they would end the scan too
    // early.
    if (w == "--" || !w.starts_with('-')) return;  // the script file or its arguments
    // Only the "=" form is read here. A long option with its code in the next word adds nothing in
    // this function.
    if (w.starts_with("--")) {
      for (const std::string_view opt : {"--eval=", "--print=", "--command="}) {
        if (w.starts_with(opt)) out.code.emplace_back(w.substr(opt.size()));
      }
      continue;
    }
    // Walks a cluster letter by letter until one takes the rest of the word. For "-wleprint" in
    // perl, "w" is in no list and is passed over, "l" has no digits after it, and "e" yields
    // "print".
    for (size_t k = 1; k < w.size(); ++k) {
      const char letter = w[k];
      // The digits belong to the option, but letters after them are options again, so the walk
      // goes on: "-0777ne" still reaches "e".
      if (n == "perl" && (letter == 'l' || letter == '0')) {
        while (k + 1 < w.size() && w[k + 1] >= '0' && w[k + 1] <= '7') ++k;  // "-l0", "-0777"
        continue;
      }
      // With nothing after the letter the code stands in the next word, and no entry is added
      // here.
      if (letters->code.find(letter) != std::string_view::npos) {
        if (k + 1 < w.size()) out.code.emplace_back(w.substr(k + 1));
        break;
      }
      // The rest of the word is a value and must not be read as letters: in python's "-Wonce" the
      // "c" would otherwise yield the code "e". When the letter ends the word, as in "-W ignore
      // -c'x'", the value word is skipped so that it does not pass for the script file.
      if (letters->value.find(letter) != std::string_view::npos) {
        if (k + 1 == w.size()) ++i;
        break;
      }
      // Stops for the same reason, but never skips a word: perl's "-MTest::More" would otherwise
      // yield the code "st::More" at its first "e".
      if (letters->attached.find(letter) != std::string_view::npos) break;
    }
  }
}

// The shell commands in a piece of text written for a program with a shell escape.
enum class Escape : uint8_t { Vim, Gdb, Sqlite, Dc, M4, Ed, Tcl, Sql };

// Appends to `out` and never clears it. Vim, Dc and M4 search the whole text and return early; the
// other kinds fall through to the loop over lines. An escape with no command after it still adds
// an empty string.
void escapes(Escape kind, std::string_view text, std::vector<std::string>& out) {
  // `from` may equal the text's size, as after a "!" that ends the text; the result is then empty.
  const auto rest_of_line = [&](size_t from) {
    const size_t nl = text.find('\n', from);
    return std::string(trim_ws(text.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from)));
  };
  switch (kind) {
    case Escape::Vim:
    case Escape::Dc:
      // The first "!" of a line runs the rest of it.
      for (size_t p = text.find('!'); p != std::string_view::npos;) {
        out.push_back(rest_of_line(p + 1));
        const size_t nl = text.find('\n', p);
        // The search resumes at the newline, so a second "!" on a line stays part of the first
        // one's command: "!ls !x\n!id" gives "ls !x" and "id".
        p = nl == std::string_view::npos ? nl : text.find('!', nl);
      }
      return;
    case Escape::M4:
      // "esyscmd(" contains "syscmd(", so its argument is found in both passes and may stand twice
      // in `out`.
      for (const std::string_view macro : {"syscmd(", "esyscmd("}) {
        for (size_t p = text.find(macro); p != std::string_view::npos;) {
          const size_t from = p + macro.size();
          const size_t close = text.find(')', from);
          std::string_view arg = text.substr(from, close == std::string_view::npos ? std::string_view::npos : close - from);
          // Removes m4's quotes: "syscmd(`ls -l')" gives "ls -l". The opening and closing quotes
          // differ, so a match has at least two characters and `size() - 2` cannot wrap.
          if (arg.starts_with('`') && arg.ends_with('\'')) arg = arg.substr(1, arg.size() - 2);
          out.emplace_back(arg);
          p = close == std::string_view::npos ? close : text.find(macro, close);
        }
      }
      return;
    default:
      break;
  }
  // Line- or statement-based escapes.
  size_t start = 0;
  // With `<=` an empty last line is still visited; `start` then becomes size + 1, which ends the
  // loop.
  while (start <= text.size()) {
    // Tcl also splits at ";" and at brackets, so a nested command begins a piece of its own: "set
    // x [exec ls]" gives the piece "exec ls", hence "ls".
    size_t end = text.find_first_of(kind == Escape::Tcl ? "\n;[]" : "\n", start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = trim_ws(text.substr(start, end - start));
    // Nullopt means the prefix is not there; an empty view means it is there with nothing after
    // it. The tests on `cmd` below rely on this difference, and the first prefix that matches
    // wins.
    const auto after = [&](std::string_view prefix) -> std::optional<std::string_view> {
      if (!line.starts_with(prefix)) return std::nullopt;
      return trim_ws(line.substr(prefix.size()));
    };
    std::optional<std::string_view> cmd;
    switch (kind) {
      case Escape::Gdb:
        cmd = after("shell ");
        if (!cmd) cmd = after("!");
        // Everything up to the "|" serves as the prefix: "pipe p x | wc -l" gives "wc -l". Without
        // a "|", npos + 1 wraps to 0, the prefix is empty and the whole line is taken.
        if (!cmd && line.starts_with("pipe ")) cmd = after(line.substr(0, line.find('|') + 1));
        break;
      case Escape::Sqlite:
        cmd = after(".shell ");
        if (!cmd) cmd = after(".system ");
        // These dot commands take a file name, or a command when it begins with "|"; what follows
        // the first "|" on the line is taken.
        if (!cmd && (line.starts_with(".once") || line.starts_with(".output") || line.starts_with(".import")) && contains(line, "|")) {
          cmd = trim_ws(line.substr(line.find('|') + 1));
        }
        break;
      case Escape::Ed:
        for (const std::string_view p : {"!", "r !", "w !", "e !", "E !", "r!", "w!", "e!"}) {
          if (!cmd) cmd = after(p);
        }
        break;
      case Escape::Sql:
        // psql's and mysql's "\! cmd", mysql's "system cmd".
        if (const size_t bang = line.find("\\!"); bang != std::string_view::npos) cmd = trim_ws(line.substr(bang + 2));
        // Unlike "\!", which is found anywhere in the line, "system" counts only at its start.
        if (!cmd) cmd = after("system ");
        break;
      case Escape::Tcl:
        for (const std::string_view p : {"exec ", "spawn ", "system "}) {
          if (!cmd) cmd = after(p);
        }
        if (!cmd && line.starts_with("open ") && contains(line, "|")) cmd = trim_ws(line.substr(line.find('|') + 1));
        break;
      default:
        break;
    }
    if (cmd) out.emplace_back(*cmd);
    start = end + 1;
  }
}

// Expects the result of base_name, so sqlite3 arrives as "sqlite", while "m4" keeps its digit.
std::optional<Escape> escape_kind(std::string_view n) {
  if (n == "vim" || n == "vi" || n == "nvim" || n == "gvim" || n == "view" || n == "vimdiff" || n == "rvim" || n == "ex") return Escape::Vim;
  if (n == "gdb" || n == "gdb-multiarch" || n == "cgdb") return Escape::Gdb;
  if (n == "sqlite3" || n == "sqlite") return Escape::Sqlite;
  if (n == "dc") return Escape::Dc;
  if (n == "m4") return Escape::M4;
  if (n == "ed" || n == "red") return Escape::Ed;
  if (n == "tclsh" || n == "wish" || n == "expect" || n == "jimsh") return Escape::Tcl;
  if (n == "psql" || n == "mysql" || n == "mariadb") return Escape::Sql;
  return std::nullopt;
}

// The texts a program with a shell escape is given on its command line.
std::vector<std::string_view> escape_texts(const Located& c, Escape kind) {
  // The views point into the command's own words, so they must not outlive `c`.
  std::vector<std::string_view> texts;
  const auto args = c.args();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    // Empty when `w` is the last word; escapes finds nothing in an empty text.
    const std::string_view next = i + 1 < args.size() ? std::string_view(args[i + 1]) : std::string_view();
    switch (kind) {
      case Escape::Vim:
        // The comma keeps `++i` inside the `if`, so the text just taken is not read again as an
        // option. "+!ls" gives "!ls", from which escapes takes "ls".
        if (w == "-c" || w == "--cmd") texts.push_back(next), ++i;
        else if (w.starts_with('+')) texts.push_back(w.substr(1));
        break;
      case Escape::Gdb:
        if (w == "-ex" || w == "--ex" || w == "-iex" || w == "--iex" || w == "-eval-command" || w == "--eval-command" ||
            w == "-init-eval-command" || w == "--init-eval-command") {
          texts.push_back(next), ++i;
        } else if (w.starts_with("--eval-command=") || w.starts_with("-eval-command=") || w.starts_with("--init-eval-command=")) {
          texts.push_back(w.substr(w.find('=') + 1));
        }
        break;
      case Escape::Sqlite:
        // Every word that is not an option is taken, the database's name included, since only
        // escapes decides whether a text holds a command.
        if (w == "-cmd" || w == "--cmd") texts.push_back(next), ++i;
        else if (!w.starts_with('-')) texts.push_back(w);
        break;
      case Escape::Dc:
        // The exact "-e" must be tested before the prefix "-e", or "-e TEXT" would give an empty
        // text. 13 is the length of "--expression=".
        if (w == "-e" || w == "--expression") texts.push_back(next), ++i;
        else if (w.starts_with("--expression=")) texts.push_back(w.substr(13));
        else if (w.starts_with("-e")) texts.push_back(w.substr(2));
        break;
      case Escape::Tcl:
        if (w == "-c") texts.push_back(next), ++i;
        break;
      case Escape::Sql:
        if (w == "-c" || w == "-e" || w == "--command" || w == "--execute") texts.push_back(next), ++i;
        else if (w.starts_with("--command=") || w.starts_with("--execute=")) texts.push_back(w.substr(w.find('=') + 1));
        break;
      // M4 and Ed take no text from the command line; for them only here-documents and
      // here-strings are searched.
      default:
        break;
    }
  }
  return texts;
}

// True when the first operand names a script other than standard input. `value_letters` are short
// options whose value is the next word; only a two-character word skips one, as a longer word
// holds its value itself.
bool has_script_operand(const Located& c, std::string_view value_letters) {
  const auto args = c.args();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") return i + 1 < args.size() && !is_stdin_name(args[i + 1]);
    if (is_stdin_name(w)) return false;
    if (w.starts_with('-')) {
      if (w.size() == 2 && value_letters.find(w[1]) != std::string_view::npos) ++i;
      continue;
    }
    return true;
  }
  return false;
}

// awk -f - and sed -f /dev/stdin read their program from standard input.
bool program_file_is_stdin(const Located& c) {
  // Accepts "-f -", "-f-" and "--file=-", at any place among the arguments.
  const auto args = c.args();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if ((w == "-f" || w == "--file") && i + 1 < args.size() && is_stdin_name(args[i + 1])) return true;
    if ((w.starts_with("-f") && !w.starts_with("--") && is_stdin_name(w.substr(2))) ||
        (w.starts_with("--file=") && is_stdin_name(w.substr(7)))) {
      return true;
    }
  }
  return false;
}

// Variables whose value programs run as a command ("PAGER='…' man ls", "LESSOPEN='|…' less f").
constexpr std::string_view kCommandVariables = "PAGER MANPAGER SYSTEMD_PAGER LESSOPEN LESSCLOSE EDITOR VISUAL BROWSER GIT_PAGER GIT_EDITOR";

}  // namespace

// Scans up to the first word that settles the matter. "bash -x" runs out of words and gives true;
// "bash x.sh" gives false, and so does "bash -c TEXT", where "-c" is passed over as an option and
// TEXT counts as the operand.
bool reads_script_from_stdin(std::string_view program, std::span<const std::string> args) {
  const std::string_view n = base_name(program);
  const bool python = is_python(n);
  for (size_t j = 0; j < args.size(); ++j) {
    const std::string& w = args[j];
    if (w == "-" || w == "-s" || is_stdin_name(w)) return true;
    if (w == "--") return j + 1 >= args.size() || is_stdin_name(args[j + 1]);
    if (w.starts_with('-') || w.starts_with('+')) {
      // Options with a value in the next word.
      if (w == "-o" || w == "+o" || w == "-O" || w == "+O" || w == "--rcfile" || w == "--init-file") ++j;
      // Without the skip, "ignore" in "python3 -W ignore" would pass for a script file and the
      // answer would be false.
      if (python && (w == "-W" || w == "-X" || w == "-Q")) ++j;
      if (python && (w == "-m" || w.starts_with("-m"))) return false;  // runs a module
      if ((n == "ruby" && (w == "-I" || w == "-r" || w == "-C" || w == "-E")) || (n == "node" && (w == "-r" || w == "--require" || w == "--import"))) ++j;
      continue;
    }
    return false;
  }
  return true;
}

// The blocks are independent and a command may match several: expect goes through the standard
// input, code and escape blocks. Shell text goes to `scripts`, program code to `code`, and words
// that form a command to `commands`.
void interpreter_findings(const Located& c, const shell::Command& cmd, Findings& out) {
  const std::string_view n = base_name(c.name);
  attached_code(c, out);
  if (in_list(n, kMoreShells) || (n == "fish" || n == "bash" || n == "zsh")) {
    const auto args = c.args();
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string_view w = args[i];
      if (w.starts_with("--command=")) out.scripts.emplace_back(w.substr(10));
      // bash, fish and zsh get only the "--command=" test above; the rest is for the shells in
      // kMoreShells.
      if (!in_list(n, kMoreShells)) continue;
      // A cluster of letters only, such as "-lc"; a "c" anywhere in it makes the next word the
      // script.
      const bool letters = w.size() > 1 && w[0] == '-' && w[1] != '-' &&
                           std::all_of(w.begin() + 1, w.end(), [](char ch) { return is_ascii_letter(ch); });
      if ((letters && contains(w, "c")) || w == "--command" || w == "--commands") {
        if (i + 1 < args.size()) out.scripts.push_back(args[i + 1]);
      }
    }
    // Passing "sh" applies the general option rules and none of those for python, ruby or node.
    if (in_list(n, kMoreShells) && reads_script_from_stdin("sh", args)) out.stdin_script = StdinScript::Shell;
  }
  if (in_list(n, kStdinCode) && !has_script_operand(c, n == "expect" ? "cdDfi" : "")) {
    bool inline_code = false;
    // With "-c" or "-e" among the arguments the program has its code already, so standard input is
    // not taken for a script.
    for (const auto& a : c.args()) inline_code = inline_code || a == "-c" || a == "-e";
    if (!inline_code) out.stdin_script = StdinScript::Code;
  }
  if ((n == "awk" || n == "gawk" || n == "mawk" || n == "nawk" || n == "sed" || n == "gsed") && program_file_is_stdin(c)) {
    out.stdin_script = StdinScript::Code;
    // A program written in the command is read as if given with -e.
    for (const auto& r : cmd.redirects) {
      if ((r.op != "<<" && r.op != "<<-" && r.op != "<<<") || !r.literal) continue;
      const std::vector<std::string> given = {"-e", r.body};
      EmbeddedCode e = awk_or_sed_code(n, given);
      // Only the shell commands are taken from the body; `stdin_script` already marks the program
      // itself as code.
      for (auto& s : e.shell) out.scripts.push_back(std::move(s));
    }
  }
  if (n == "expect") {
    const auto texts = escape_texts(c, Escape::Tcl);
    for (const auto t : texts) out.code.emplace_back(t);
  }
  if (n == "emacs" || n == "emacsclient") {
    const auto args = c.args();
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string_view w = args[i];
      // `++i` steps over the code so that it is not tested as an option. `w` still views the
      // option word, so the next test is not affected.
      if ((w == "--eval" || w == "-eval" || w == "--execute" || w == "-e") && i + 1 < args.size()) out.code.push_back(args[++i]);
      if (w.starts_with("--eval=") || w.starts_with("--execute=")) out.code.emplace_back(w.substr(w.find('=') + 1));
    }
  }
  if (n == "gdb") {
    const auto args = c.args();
    for (size_t i = 0; i < args.size(); ++i) {
      if (args[i] == "--args" || args[i] == "-args") {
        // args[i] is words[program + 1 + i], so the command after "--args" starts one further. In
        // "gdb --args ls -l" with gdb at word 0, the range is 2 to 4, "ls -l".
        if (i + 1 < args.size()) out.commands.push_back({c.program + 2 + i, c.words.size()});
        break;
      }
    }
  }
  // Command-line texts and literal here-documents are gathered in `found` first, then handed on
  // together as shell scripts.
  if (const auto kind = escape_kind(n)) {
    std::vector<std::string> found;
    for (const auto text : escape_texts(c, *kind)) escapes(*kind, text, found);
    // What these programs read on standard input, when the text stands in the command.
    if (*kind != Escape::Vim || n == "ex" || contains(join(c.args()), "-e") || contains(join(c.args()), "-s")) {
      for (const auto& r : cmd.redirects) {
        if ((r.op == "<<" || r.op == "<<-" || r.op == "<<<") && r.literal) escapes(*kind, r.body, found);
      }
    }
    for (auto& f : found) out.scripts.push_back(std::move(f));
  }
  // This runs for any program, since the variable may be read by something the program starts.
  for (const auto& a : c.assignments) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos || !in_list(std::string_view(a).substr(0, eq), kCommandVariables)) continue;
    std::string_view value = std::string_view(a).substr(eq + 1);
    while (value.starts_with('|')) value.remove_prefix(1);
    // The leading "|" is LESSOPEN's mark for a pipe, not part of the command: "|lesspipe %s" gives
    // "lesspipe %s".
    out.scripts.emplace_back(value);
  }
}

}  // namespace velmo::policy_detail
