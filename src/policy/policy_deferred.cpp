// Programs that run a command later or elsewhere: at and batch, cron tables, tmux and screen, ssh and
// its relatives, and terminal emulators.
#include <algorithm>

#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_rules.h"

namespace velmo {

using namespace policy_detail;

namespace {

// ---- Deferred runs ----

constexpr std::string_view kTmuxRunners = "new-session new new-window neww split-window splitw respawn-pane respawnp "
                                          "respawn-window respawnw display-popup popup";
// Here the first operand is shell text. The runners above may also get their command as separate
// words, so tmux() treats the two lists apart.
constexpr std::string_view kTmuxScripts = "run-shell run if-shell if pipe-pane pipep";

// The keys tmux send-keys types, as the text the shell at the other end reads.
std::string typed_text(std::span<const std::string> keys) {
  // Keys are joined with nothing between them, so blanks must be typed as keys or be part of a
  // word: "ls", "Space", "-l", "Enter" gives "ls -l" and a line end.
  std::string out;
  for (const auto& k : keys) {
    if (k == "Enter" || k == "C-m" || k == "C-j" || k == "KPEnter") {
      out.push_back('\n');
    } else if (k == "Space") {
      out.push_back(' ');
    } else if (k == "Tab" || k == "C-i") {
      out.push_back('\t');
    } else {
      // Any other word is added as it stands, including key names not listed above.
      out += k;
    }
  }
  return out;
}

// Splits the chain into single tmux commands and sorts what each would run into shell text
// (`out.scripts`) or a range of words that is already a command (`out.commands`).
void tmux(const Located& c, Findings& out) {
  std::vector<std::string> scripts;
  size_t i = read_options(c.words, c.program + 1, {"LSfT", "", "", "c", ""}, &scripts);
  for (auto& s : scripts) out.scripts.push_back(std::move(s));
  while (i < c.words.size()) {
    // Commands are chained with a ";" word.
    size_t end = i;
    while (end < c.words.size() && c.words[end] != ";" && c.words[end] != "\\;") ++end;
    // With nothing before the separator this is the ";" itself, which matches no branch.
    const std::string_view sub = c.words[i];
    const std::span<const std::string> all(c.words);
    if (in_list(sub, kTmuxRunners)) {
      // Cutting the words at `end` keeps option reading from running into the next chained
      // command. As the cut starts at word 0, the index it returns still fits c.words.
      const size_t from = read_options(all.first(end), i + 1, {"ceFfnstxylpbhSTw", "", ""}, nullptr);
      if (from < end) {
        // tmux gives a single word to a shell but runs several words directly. In "tmux new -d vim
        // x" the range is {3, 5}; in "tmux new 'ls; pwd'" the one word becomes a script.
        if (from + 1 == end) {
          out.scripts.push_back(c.words[from]);
        } else {
          out.commands.push_back({from, end});
        }
      }
    } else if (in_list(sub, kTmuxScripts)) {
      const size_t from = read_options(all.first(end), i + 1, {"tdc", "", ""}, nullptr);
      // For if-shell this is the condition, which is a shell command as well.
      if (from < end) out.scripts.push_back(c.words[from]);
      // if-shell's tmux commands.
      for (size_t k = from + 1; k < end && (sub == "if-shell" || sub == "if"); ++k) out.scripts.push_back("tmux " + c.words[k]);
    } else if (sub == "send-keys" || sub == "send") {
      const size_t from = read_options(all.first(end), i + 1, {"Nt", "", ""}, nullptr);
      // What is typed is judged as though a shell were reading in the target pane.
      if (from < end) out.scripts.push_back(typed_text(all.subspan(from, end - from)));
    }
    // Steps over the separator to the next command of the chain.
    i = end + 1;
  }
}

// What screen's "stuff" types: its notations for Enter become line ends.
std::string stuffed_text(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i);
    if (rest.starts_with("^M") || rest.starts_with("^J") || rest.starts_with("\\n") || rest.starts_with("\\r")) {
      out.push_back('\n');
      // The notation is two characters long; the loop's own ++i takes the second step.
      ++i;
    } else if (rest.starts_with("\\015") || rest.starts_with("\\012")) {
      out.push_back('\n');
      // Four characters in all, counting the loop's own step.
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Walks the options to the first operand, which starts the command to run. "-X" ends the walk
// early, because what follows it is an instruction for a running session.
void screen(const Located& c, Findings& out) {
  size_t i = c.program + 1;
  while (i < c.words.size() && c.words[i].size() > 1 && c.words[i][0] == '-') {
    const std::string_view w = c.words[i];
    if (w == "-X") {
      // A screen command for a running session.
      const std::string_view cmd = word_at(c, i + 1);
      if (cmd == "stuff") {
        // Each word is judged as a script of its own.
        for (size_t k = i + 2; k < c.words.size(); ++k) out.scripts.push_back(stuffed_text(c.words[k]));
      } else if (cmd == "exec" || cmd == "screen") {
        command_at(c, i + 2, out);
      }
      return;
    }
    // An option's value must be skipped with it, or it would pass for the command. In "screen -dmS
    // job make all" the cluster ends in "S", so `i` goes from 1 to 3 and the command starts at
    // "make".
    const bool takes = w == "-S" || w == "-c" || w == "-e" || w == "-h" || w == "-p" || w == "-s" || w == "-t" ||
                       w == "-T" || w == "-Logfile" || ((w.starts_with("-dm") || w.starts_with("-Dm")) && w.ends_with('S'));
    i += takes ? 2 : 1;
  }
  command_at(c, i, out);
}

// ssh options whose value runs a local command: "-o ProxyCommand=...", "-oLocalCommand ...".
void ssh_options(const Located& c, Findings& out) {
  for (size_t i = c.program + 1; i < c.words.size(); ++i) {
    std::string_view w = c.words[i];
    if (w == "-o" && i + 1 < c.words.size()) {
      // Steps onto the value. A "-o" that ends the line falls to the next branch instead, comes
      // out empty and is dropped for want of a separator.
      w = c.words[++i];
    } else if (w.starts_with("-o")) {
      w.remove_prefix(2);
    } else {
      continue;
    }
    const size_t split = w.find_first_of("= \t");
    if (split == std::string_view::npos) continue;
    // ssh option names ignore case.
    const std::string key = to_lower_ascii(w.substr(0, split));
    if (key == "proxycommand" || key == "localcommand" || key == "knownhostscommand" || key == "remotecommand") {
      // The slice still starts with its separator, so the loop below strips "=" and blanks:
      // "ProxyCommand=nc h 22" leaves "nc h 22".
      std::string_view value = w.substr(split);
      while (!value.empty() && (value[0] == '=' || value[0] == ' ' || value[0] == '\t')) value.remove_prefix(1);
      out.scripts.emplace_back(value);
    }
  }
}

void ssh(const Located& c, Findings& out) {
  ssh_options(c, out);
  // For scp, sftp and autossh only the "-o" values are examined; their operands are not read as a
  // remote command.
  if (c.name != "ssh") return;
  const OptionSpec spec{"BbcDEeFIiJLlmOoPpQRSWw", "", ""};
  size_t host = read_options(c.words, c.program + 1, spec, nullptr);
  // Without a destination nothing is run remotely.
  if (host >= c.words.size()) return;
  // ssh reads options after the destination too.
  const size_t from = read_options(c.words, host + 1, spec, nullptr);
  if (from < c.words.size()) {
    // The remote shell reads the words joined with spaces: plain words read back as themselves, others
    // are judged both ways. A remote interpreter also reads what this command's standard input holds.
    const bool resplit = std::any_of(c.words.begin() + static_cast<std::ptrdiff_t>(from), c.words.end(), [](const std::string& x) {
      return x.empty() || x.find_first_of(" \t\n\r\f\v'\"\\$`;&|<>(){}*?[]#~=!") != std::string::npos;
    });
    // In "ssh h 'cd /x && ls'" the blank and "&" make the remote shell split the word again, so
    // the joined text is added as a script. "ssh h ls -l" needs only the word range below.
    if (resplit) out.scripts.push_back(join(std::span(c.words).subspan(from)));
    out.commands.push_back({from, c.words.size()});
  } else {
    // With no command ssh opens a remote shell, which takes its commands from standard input.
    out.stdin_script = StdinScript::Shell;
  }
}

// The job is read from standard input unless an option names a file or asks for something other
// than queueing a job.
void at(const Located& c, Findings& out) {
  bool from_file = false, other = false;
  for (size_t i = c.program + 1; i < c.words.size(); ++i) {
    const std::string_view w = c.words[i];
    if (w.size() < 2 || w[0] != '-') continue;
    // Looks anywhere in the option word, so a cluster such as "-mf" counts as well.
    from_file = from_file || w.find('f') != std::string_view::npos;
    other = other || w == "-l" || w == "-r" || w == "-d" || w == "-c" || w == "-V";
  }
  if (!from_file && !other) out.stdin_script = StdinScript::Shell;
}

void crontab(const Located& c, Findings& out) {
  const auto args = c.args();
  std::vector<std::string_view> files;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "-u" || w == "-s") {
      // Skips the option's value, which would otherwise be taken for the table's file name.
      ++i;
    } else if (w == "-" || w.empty() || w[0] != '-') {
      files.push_back(w);
    } else if (w == "-l" || w == "-r" || w == "-e" || w == "-i" || w == "-T" || w == "-V") {
      // These modes do not install a table from standard input, so nothing is reported.
      return;
    }
  }
  // The last operand decides; with none, the table is taken to come from standard input.
  if (files.empty() || files.back() == "-" || files.back() == "/dev/stdin") out.stdin_script = StdinScript::Crontab;
}

// ---- Terminal emulators ----

constexpr std::string_view kTerminals =
    "xterm uxterm rxvt urxvt rxvt-unicode st konsole xfce4-terminal gnome-terminal mate-terminal lxterminal terminator "
    "tilix kitty alacritty wezterm foot sakura terminology qterminal cool-retro-term guake tilda x-terminal-emulator "
    "deepin-terminal ptyxis kgx blackbox-terminal contour ghostty";

// The first option that introduces a command settles the matter. An attached value ("--command=ls
// -l") is one string and becomes a script, while separate words are handed to command_at().
void terminal(const Located& c, Findings& out) {
  for (size_t i = c.program + 1; i < c.words.size(); ++i) {
    const std::string_view w = c.words[i];
    const size_t eq = w.find('=');
    const std::string_view name = w.substr(0, eq);
    if (name == "-e" || name == "-x" || name == "--command" || name == "--execute" || name == "--" || name == "-c" ||
        name == "--exec" || name == "--hold-exec") {
      if (eq != std::string_view::npos) {
        out.scripts.emplace_back(w.substr(eq + 1));
      } else {
        command_at(c, i + 1, out);
      }
      return;
    }
  }
  // kitty, alacritty, foot and wezterm also take the command as their first operand.
  if (c.name == "kitty" || c.name == "foot" || (c.name == "wezterm" && word_at(c, c.program + 1) == "start")) {
    // The comparison adds 1 for wezterm to step over "start": in "wezterm start top" reading
    // begins at word 2, in "kitty top" at word 1. Options that take a value are listed so that the
    // value is not mistaken for the command.
    const size_t from = read_options(c.words, c.program + 1 + (c.name == "wezterm"), {"cdoTwaDs", "", "--config --directory --title --class --name --override --working-directory --cwd --app-id --window-size-chars --window-size-pixels --server-socket --log-level"}, nullptr);
    command_at(c, from, out);
  }
}

}  // namespace

namespace policy_detail {

// Sends the located command to the reader for its program, which adds to `out`. Other names leave
// `out` unchanged.
void deferred_findings(const Located& c, Findings& out) {
  const std::string_view name = c.name;
  if (name == "tmux") tmux(c, out);
  if (name == "screen") screen(c, out);
  if (name == "ssh" || name == "scp" || name == "sftp" || name == "autossh") ssh(c, out);
  if (name == "at" || name == "batch") at(c, out);
  if (name == "crontab") crontab(c, out);
  if (in_list(name, kTerminals)) terminal(c, out);
}

// Returns the command of each job line as a copy, so the result does not depend on `text` staying
// alive.
std::vector<std::string> crontab_commands(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::string_view line = text.substr(0, text.find('\n'));
    // Drops the line and its newline; the min covers a last line that has none.
    text.remove_prefix(std::min(text.size(), line.size() + 1));
    line = trim_ws(line);
    if (line.empty() || line.starts_with('#')) continue;
    // "@daily cmd" or five schedule fields, then the command.
    size_t fields = line.starts_with('@') ? 1 : 5;
    size_t i = 0;
    for (; fields > 0 && i < line.size(); --fields) {
      while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    }
    const std::string_view first = line.substr(0, line.find_first_of(" \t"));
    // A variable setting ("SHELL=/bin/sh") is not a job.
    if (contains(first, "=") && !line.starts_with('@')) continue;
    out.emplace_back(line.substr(i));
  }
  return out;
}

}  // namespace policy_detail

}  // namespace velmo
