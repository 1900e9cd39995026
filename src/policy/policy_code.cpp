// Program code handed to interpreters on the command line (awk and sed programs, `python -c`, ...),
// and the git settings that name programs to run.
#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_internal.h"

namespace velmo::policy_detail {

namespace {

// Works out what an awk or sed command line, a piece of interpreter code or a git setting would
// run. awk_or_sed_code() picks a reader by program name. The reader walks the arguments once,
// takes option values through option_value(), settles which text is the program, then scans it and
// fills an EmbeddedCode with the code, any shell commands in it and whether it runs something. The
// other public functions share no state: they match text against fixed lists, or cut quoted
// strings out of code. The scans go by character and substring and are not full parsers.
constexpr std::string_view kAwks[] = {"awk", "gawk", "mawk", "nawk"};
constexpr std::string_view kSeds[] = {"sed", "gsed"};

// The value of an option: attached ("-F,", "--source=x") or the next word. Advances `i` past it.
std::string option_value(std::span<const std::string> args, size_t& i, size_t name_size) {
  const std::string& w = args[i];
  // A word longer than the option's name carries its value: "--source=x" with size 8 gives "x",
  // "-F," with size 2 gives ",".
  if (w.size() > name_size) return w.substr(w[name_size] == '=' ? name_size + 1 : name_size);
  // `i` stops on the value, so the caller's own ++i moves to the word after it. An option that
  // ends the command line gives an empty value and ends that loop.
  return ++i < args.size() ? args[i] : std::string();
}

EmbeddedCode awk_code(std::span<const std::string> args) {
  EmbeddedCode out;
  bool from_file = false;
  std::string first_operand;
  bool have_operand = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w == "--") {
      // The word after "--" is the program even when it starts with a dash.
      if (i + 1 < args.size() && !have_operand) first_operand = args[i + 1], have_operand = true;
      break;
    }
    if (w.starts_with("--source") || w.starts_with("-e")) {
      out.code.push_back(option_value(args, i, w.starts_with("--source") ? 8 : 2));
    } else if (w.starts_with("--file") || w.starts_with("-f")) {
      // The program is then in a file, so the first operand is input and must not be taken for
      // code.
      from_file = true;
      option_value(args, i, w.starts_with("--file") ? 6 : 2);
    } else if (w.starts_with("-F") || w.starts_with("-v") || w.starts_with("-i") || w.starts_with("-l")) {
      option_value(args, i, 2);
    } else if (w.size() > 1 && w[0] == '-') {
      continue;
    } else if (!have_operand) {
      first_operand = w;
      have_operand = true;
      // What follows the program is data for it, so option reading stops here.
      break;
    }
  }
  if (out.code.empty() && !from_file && have_operand) out.code.push_back(first_operand);
  for (const auto& code : out.code) {
    // A "|" that is not half of "||" pipes into or out of a command.
    bool pipe = false;
    for (size_t p = 0; p < code.size() && !pipe; ++p) {
      if (code[p] != '|') continue;
      // Both halves are stepped over together: in "x||y|z" the pair at 1 and 2 is skipped and the
      // bar at 4 sets `pipe`.
      if (p + 1 < code.size() && code[p + 1] == '|') {
        ++p;
      } else {
        pipe = true;
      }
    }
    out.runs = out.runs || pipe || contains(code, "system");
  }
  return out;
}

// Skips a sed address ("1", "$", "/re/", "\%re%", "1,5", "0~3", "addr!").
size_t skip_sed_address(std::string_view s, size_t i) {
  while (i < s.size()) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || c == '$' || c == ',' || c == '~' || c == '+' || c == '!' || c == ' ' || c == '\t') {
      ++i;
    } else if (c == '/' || (c == '\\' && i + 1 < s.size())) {
      // "\%re%" names its own delimiter, the character after the backslash; "/" is its own.
      const char delim = c == '/' ? '/' : s[++i];
      for (++i; i < s.size() && s[i] != delim; ++i) {
        if (s[i] == '\\') ++i;
      }
      // Steps past the closing delimiter. An unclosed regex leaves `i` beyond the end, so callers
      // must check it before indexing.
      ++i;
    } else {
      break;
    }
  }
  return i;
}

// Gives the index of the newline itself, or the size of the text on its last line.
size_t end_of_line(std::string_view s, size_t i) {
  const size_t nl = s.find('\n', i);
  return nl == std::string_view::npos ? s.size() : nl;
}

// GNU sed's `e command` and the `e` flag of `s` run shell commands.
void read_sed_script(std::string_view s, EmbeddedCode& out) {
  size_t i = 0;
  while (i < s.size()) {
    const char c0 = s[i];
    if (c0 == ';' || c0 == '\n' || c0 == '{' || c0 == '}' || c0 == ' ' || c0 == '\t') {
      ++i;
      continue;
    }
    i = skip_sed_address(s, i);
    if (i >= s.size()) break;
    const char c = s[i];
    if (c == 'e') {
      const size_t eol = end_of_line(s, i);
      out.runs = true;
      // The command runs to the end of the line, so ";" does not end it: "1e ls;pwd" records
      // "ls;pwd". A bare "e" still sets `runs` and records an empty command.
      out.shell.emplace_back(trim_ws(s.substr(i + 1, eol - i - 1)));
      i = eol;
    } else if ((c == 's' || c == 'y') && i + 1 < s.size()) {
      const char delim = s[i + 1];
      i += 2;
      // Passes the two parts by counting delimiters, with escaped ones skipped. For "s/a/b/e" it
      // starts at 2, counts the "/" at 3 and 5, and leaves `i` at 6, on the flags.
      for (int parts = 0; parts < 2 && i < s.size(); ++i) {
        if (s[i] == '\\') {
          ++i;
        } else if (s[i] == delim) {
          ++parts;
        }
      }
      i = std::min(i, s.size());  // a backslash that ends the script steps past its end
      const size_t flags = i;
      while (i < s.size() && s[i] != ';' && s[i] != '\n' && s[i] != '}') ++i;
      if (c == 's') {
        const std::string_view f = s.substr(flags, i - flags);
        const size_t w = f.find('w');  // the rest after a "w" flag is a file name
        // Cutting at "w" keeps letters of a file name from counting: "gw one" is tested as "g" and
        // runs nothing.
        out.runs = out.runs || contains(f.substr(0, w), "e");
      }
    } else if (c == 'a' || c == 'i' || c == 'c' || c == 'r' || c == 'R' || c == 'w' || c == 'W') {
      // The rest of the line is text or a file name; read as commands, an "e" in it would look
      // like a shell call.
      i = end_of_line(s, i);
    } else {
      ++i;
    }
  }
}

// Unlike awk_code(), it reads on after the first operand, so a "-e" or "-f" behind a file name
// still counts and turns that operand into input.
EmbeddedCode sed_code(std::span<const std::string> args) {
  EmbeddedCode out;
  std::vector<std::string> scripts;
  bool from_file = false;
  std::string first_operand;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& w = args[i];
    if (w.starts_with("--expression") || (w.starts_with("-e") && !w.starts_with("--"))) {
      scripts.push_back(option_value(args, i, w.starts_with("--expression") ? 12 : 2));
    } else if (w.starts_with("--file") || (w.starts_with("-f") && !w.starts_with("--"))) {
      from_file = true;
      option_value(args, i, w.starts_with("--file") ? 6 : 2);
    } else if (w.starts_with("-l") || w == "--line-length") {
      option_value(args, i, 2);
    } else if (w.size() > 1 && w[0] == '-') {
      continue;
    } else if (first_operand.empty()) {
      first_operand = w;
    }
  }
  if (scripts.empty() && !from_file && !first_operand.empty()) scripts.push_back(first_operand);
  for (const auto& s : scripts) read_sed_script(s, out);
  // Must come after the loop above, since the move leaves nothing to read.
  out.code = std::move(scripts);
  return out;
}

}  // namespace

// Any other program gets an empty result, with no code in it.
EmbeddedCode awk_or_sed_code(std::string_view program, std::span<const std::string> args) {
  if (one_of(program, kAwks)) return awk_code(args);
  if (one_of(program, kSeds)) return sed_code(args);
  return {};
}

// The contents of '…', "…" and `…` literals, with escapes left undecoded. The results are views
// into `code`, so that text must outlive them.
std::vector<std::string_view> string_literals(std::string_view code) {
  std::vector<std::string_view> out;
  for (size_t i = 0; i < code.size(); ++i) {
    const char q = code[i];
    if (q != '\'' && q != '"' && q != '`') continue;
    size_t j = i + 1;
    while (j < code.size() && code[j] != q) j += code[j] == '\\' ? 2 : 1;
    // An unclosed literal ends the scan and is not returned.
    if (j >= code.size()) break;
    out.push_back(code.substr(i + 1, j - i - 1));
    // Lands on the closing quote, which the loop steps over; otherwise it would open a new
    // literal.
    i = j;
  }
  return out;
}

// True when the code holds both a removal call and a name for the root or home folder, wherever
// they stand: "rmtree(expanduser(x))" matches, "rmtree('/tmp/x')" does not, as "'/'" needs the
// bare root in quotes.
bool code_removes_root_or_home(std::string_view code) {
  static constexpr std::string_view kRemovals[] = {
      "rmtree", "rm_rf", "rm_r", "rmsync", "rimraf", "remove_tree", "rmdir", "removedirs", "unlink", "fs.rm",
      "rm -rf", "rm -r ", "rm -fr", "deltree", "remove-item", "remove_dir_all", "delete_directory", "fileutils.rm"};
  static constexpr std::string_view kRootOrHome[] = {
      "expanduser", "path.home", "homedir", "environ['home']", "environ[\"home\"]", "environ.get('home'",
      "environ.get(\"home\"", "getenv('home')", "getenv(\"home\")", "$env{home}", "env['home']", "env[\"home\"]",
      "env.home", "'~'", "\"~\"", "'~/'", "\"~/\"", "'/'", "\"/\"", "home_dir()", "$home"};
  // The lists are matched against lowered text, so new entries must be in lower case; "rmSync" is
  // found through "rmsync".
  const std::string lower = to_lower_unicode(code);
  const auto any = [&](const auto& list) {
    return std::any_of(std::begin(list), std::end(list), [&](std::string_view p) { return contains(lower, p); });
  };
  return any(kRemovals) && any(kRootOrHome);
}

bool git_key_runs_program(std::string_view key) {
  static constexpr std::string_view kKeys[] = {
      "core.editor", "core.pager", "core.sshcommand", "core.fsmonitor", "core.hookspath", "core.askpass",
      "core.gitproxy", "diff.external", "sequence.editor", "credential.helper", "gpg.program",
      "uploadpack.packobjectshook", "sendemail.sendmailcmd", "sendemail.smtpserver"};
  // Accepts a bare key or "key=value"; only the part before the first "=" counts. `s` below is a
  // view into `k`, which must stay alive.
  const std::string k = to_lower_ascii(trim_ws(key.substr(0, key.find('='))));
  const std::string_view s = k;
  if (s.starts_with("alias.") || s.starts_with("pager.") || one_of(s, kKeys)) return true;
  // Covers keys with a free name in the middle, such as "filter.x.clean". Prefix and suffix may
  // share their dot, so "diff.command" matches too.
  const auto has = [&](std::string_view a, std::string_view b) { return s.starts_with(a) && s.ends_with(b); };
  return has("gpg.", ".program") || has("diff.", ".textconv") || has("diff.", ".command") || has("merge.", ".driver") ||
         has("filter.", ".clean") || has("filter.", ".smudge") || has("filter.", ".process") ||
         has("credential.", ".helper") || has("remote.", ".uploadpack") || has("remote.", ".receivepack");
}

// Takes "NAME=value" or a bare name and judges by the name alone. Case counts here, unlike in
// git_key_runs_program().
bool git_env_runs_program(std::string_view assignment) {
  static constexpr std::string_view kNames[] = {
      "GIT_SSH_COMMAND", "GIT_SSH", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_PAGER", "GIT_EXTERNAL_DIFF",
      "GIT_ASKPASS", "GIT_CONFIG_PARAMETERS", "GIT_EXEC_PATH", "GIT_PROXY_COMMAND", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM"};
  const std::string_view name = assignment.substr(0, assignment.find('='));
  return one_of(name, kNames) || name.starts_with("GIT_CONFIG_KEY_") || name.starts_with("GIT_CONFIG_VALUE_");
}

}  // namespace velmo::policy_detail
