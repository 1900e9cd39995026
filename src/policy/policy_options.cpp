// Options of ordinary programs whose value is a command they run: tar's --to-command and
// compression program, rsync's remote shell, zip's test command, fd's --exec, rg's preprocessor,
// make's --eval and a makefile read from standard input, man's pager.
#include <algorithm>

#include "core/text.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

namespace {

bool is_stdin_name(std::string_view w) { return w == "-" || w == "/dev/stdin" || w == "/dev/fd/0" || w == "/proc/self/fd/0"; }

// tar: "--to-command=CMD", "--checkpoint-action=exec=CMD", "-I PROG", "--use-compress-program PROG",
// "-F SCRIPT" and the old form "tar cIf PROG FILE" whose values follow in order.
void tar(const Located& c, Findings& out) {
  const auto args = c.args();
  constexpr std::string_view kScriptLong = "--to-command --use-compress-program --info-script --new-volume-script --rsh-command";
  constexpr std::string_view kValues = "bCfFgHIKLNTVX";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") break;
    if (w.starts_with("--")) {
      const size_t eq = w.find('=');
      const std::string_view name = w.substr(0, eq);
      const std::string_view value = eq == std::string_view::npos ? std::string_view() : w.substr(eq + 1);
      bool script = false;
      for (std::string_view list = kScriptLong; !list.empty();) {
        const std::string_view entry = list.substr(0, list.find(' '));
        list.remove_prefix(std::min(list.size(), entry.size() + 1));
        script = script || long_option_matches(name, entry, 5);
      }
      if (script) {
        out.scripts.emplace_back(eq == std::string_view::npos ? (i + 1 < args.size() ? std::string_view(args[++i]) : "") : value);
      } else if (long_option_matches(name, "--checkpoint-action", 8)) {
        const std::string_view action = eq == std::string_view::npos ? (i + 1 < args.size() ? std::string_view(args[++i]) : "") : value;
        if (action.starts_with("exec=")) out.scripts.emplace_back(action.substr(5));
      }
      continue;
    }
    const bool dashed = w.starts_with('-');
    if (!dashed && i != 0) continue;
    // Letters of a bundle; a value letter takes the rest of a dashed word or the next word.
    size_t next = i + 1;
    for (size_t k = dashed ? 1 : 0; k < w.size(); ++k) {
      const char letter = w[k];
      if (kValues.find(letter) == std::string_view::npos) continue;
      std::string_view value;
      if (dashed && k + 1 < w.size()) {
        value = w.substr(k + 1);
      } else if (next < args.size()) {
        value = args[next++];
      }
      if (letter == 'I' || letter == 'F') out.scripts.emplace_back(value);
      if (dashed) break;
    }
    i = next - 1;
  }
}

void fd(const Located& c, Findings& out) {
  const auto& w = c.words;
  for (size_t i = c.program + 1; i < w.size(); ++i) {
    const std::string_view o = w[i];
    if (o == "-x" || o == "--exec" || o == "-X" || o == "--exec-batch") {
      size_t end = i + 1;
      while (end < w.size() && w[end] != ";" && w[end] != "\\;") ++end;
      if (end > i + 1) out.commands.push_back({i + 1, end});
      i = end;
    } else if (o.starts_with("--exec=") || o.starts_with("--exec-batch=")) {
      out.scripts.emplace_back(o.substr(o.find('=') + 1));
    }
  }
}

// An option's value, attached after "=" (or after the letter) or in the next word.
template <class Fn>
void option_values(const Located& c, std::string_view short_name, std::string_view long_name, Fn fn) {
  const auto args = c.args();
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view w = args[i];
    if (w == "--") break;
    if (!short_name.empty() && w.starts_with(short_name)) {
      std::string_view attached = w.substr(short_name.size());
      if (attached.starts_with('=')) attached.remove_prefix(1);  // "-TT=cmd"
      fn(!attached.empty() ? attached : (i + 1 < args.size() ? std::string_view(args[++i]) : ""));
    } else if (!long_name.empty() && w.starts_with("--")) {
      const size_t eq = w.find('=');
      if (!long_option_matches(w.substr(0, eq), long_name, 5)) continue;
      fn(eq != std::string_view::npos ? w.substr(eq + 1) : (i + 1 < args.size() ? std::string_view(args[++i]) : ""));
    }
  }
}

// The command of a relay address ("EXEC:cmd,pty", "SYSTEM:'a; b',fork"): up to the first comma
// outside quotes, one level of quotes removed.
std::string address_command(std::string_view text) {
  char quote = 0;
  size_t end = 0;
  for (; end < text.size(); ++end) {
    const char ch = text[end];
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '\'' || ch == '"') {
      quote = ch;
    } else if (ch == ',' || ch == '!') {
      break;
    }
  }
  std::string_view cmd = trim_ws(text.substr(0, end));
  if (cmd.size() >= 2 && (cmd.front() == '\'' || cmd.front() == '"') && cmd.back() == cmd.front()) cmd = cmd.substr(1, cmd.size() - 2);
  return std::string(cmd);
}

// socat's and websocat's addresses that start a program or a shell command line.
void relay_addresses(const Located& c, std::string_view prefixes, Findings& out) {
  const auto args = c.args();
  for (size_t i = 0; i < args.size(); ++i) {
    // "A!!B": two addresses, one for reading and one for writing.
    for (std::string_view rest = args[i]; !rest.empty();) {
      const size_t colon = rest.find(':');
      if (colon == std::string_view::npos) break;
      if (in_list(to_lower_ascii(rest.substr(0, colon)), prefixes)) {
        std::vector<std::string> words{address_command(rest.substr(colon + 1))};
        // websocat's "exec:PROG --exec-args A B": the arguments follow the addresses.
        const auto extra = std::find(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end(), "--exec-args");
        if (extra != args.end()) words.push_back(join_words(std::span(extra + 1, args.end())));
        out.scripts.push_back(join(words));
      }
      const size_t pair = rest.find("!!");
      rest.remove_prefix(pair == std::string_view::npos ? rest.size() : pair + 2);
    }
  }
}

// A relay that hands its connection to a shell or an interpreter reading its script from standard
// input runs whatever the other end sends, like a script piped in from a download.
void relays_to_shell(const Findings& found, size_t from, Findings& out) {
  for (size_t i = from; i < found.scripts.size(); ++i) {
    const shell::Script s = shell::lex(found.scripts[i]);
    if (s.commands.size() != 1) continue;
    const Located c = locate(s.commands[0].words);
    if (c.has_program() && one_of(c.name, stdin_interpreters()) && reads_script_from_stdin(c.name, c.args())) {
      keep_stricter(out.later, V::ask(kReasonDownloadExec));
    }
  }
}

}  // namespace

void option_findings(const Located& c, const Folder& /*cwd*/, Findings& out) {
  const std::string_view name = c.name;
  const auto add_script = [&](std::string_view v) { out.scripts.emplace_back(v); };
  if (name == "tar" || name == "gtar" || name == "bsdtar") tar(c, out);
  if (name == "rsync") {
    option_values(c, "", "--rsh", add_script);
    // "-e CMD", also at the end of a bundle ("-avze CMD") or attached ("-avessh").
    const auto args = c.args();
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string_view w = args[i];
      if (w == "--") break;
      if (w.size() < 2 || w[0] != '-' || w[1] == '-') continue;
      const size_t letter = w.find_first_of("eBfMT@", 1);
      if (letter == std::string_view::npos || w[letter] != 'e') continue;
      add_script(letter + 1 < w.size() ? w.substr(letter + 1) : (i + 1 < args.size() ? std::string_view(args[++i]) : ""));
    }
  }
  if (name == "zip") option_values(c, "-TT", "--unzip-command", add_script);
  if (name == "fd" || name == "fdfind") fd(c, out);
  if (name == "rg") option_values(c, "", "--pre", add_script);
  if (name == "man") option_values(c, "-P", "--pager", add_script);
  if (name == "scp" || name == "sftp") option_values(c, "-S", "", add_script);
  if (name == "make" || name == "gmake") {
    option_values(c, "", "--eval", [&](std::string_view v) { out.code.emplace_back(v); });
    bool stdin_makefile = false;
    option_values(c, "-f", "--file", [&](std::string_view v) { stdin_makefile = stdin_makefile || is_stdin_name(v); });
    option_values(c, "", "--makefile", [&](std::string_view v) { stdin_makefile = stdin_makefile || is_stdin_name(v); });
    if (stdin_makefile) out.stdin_script = StdinScript::Code;
  }
  if (name == "tcpdump") option_values(c, "-z", "", add_script);
  const size_t relayed = out.scripts.size();
  if (name == "socat") relay_addresses(c, "exec system", out);
  if (name == "websocat") relay_addresses(c, "exec sh-c cmd", out);
  if (name == "nc" || name == "ncat" || name == "netcat" || name == "nc.traditional") {
    option_values(c, "-e", "--exec", add_script);
    option_values(c, "-c", "--sh-exec", add_script);
    option_values(c, "", "--lua-exec", [&](std::string_view) { keep_stricter(out.later, V::ask(kReasonInlineCode)); });
  }
  relays_to_shell(out, relayed, out);
  if (name == "sort") option_values(c, "", "--compress-program", add_script);
  if (name == "pandoc") option_values(c, "-F", "--filter", add_script);
  if (name == "apt" || name == "apt-get" || name == "aptitude") {
    // "-o DPkg::Pre-Invoke::=cmd" and the like run a command around the installation.
    option_values(c, "-o", "--option", [&](std::string_view v) {
      const size_t eq = v.find('=');
      const std::string key = to_lower_ascii(v.substr(0, eq));
      if (eq != std::string_view::npos && (contains(key, "invoke") || contains(key, "pre-install-pkgs"))) add_script(v.substr(eq + 1));
    });
  }
  if (name == "concurrently") {
    const size_t from = read_options(c.words, c.program + 1, {"ncpPlkstbr", "", "--names --prefix-colors --prefix --prefix-length "
                                     "--success --kill-signal --restart-tries --restart-after --timestamp-format --max-processes "
                                     "--handle-input --default-input-target --pad-prefix --passthrough-arguments"}, nullptr);
    for (size_t i = from; i < c.words.size(); ++i) out.scripts.push_back(c.words[i]);
  }
}

}  // namespace velmo::policy_detail
