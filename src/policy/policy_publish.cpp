// Publishing packages and images, scripts run right after they are downloaded, and redirections as
// the shell reads them.
#include <unordered_set>

#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_internal.h"

namespace velmo::policy_detail {

namespace {

using Options = std::initializer_list<std::string_view>;

// The index (into `args`) of the first word that is neither an option nor the value of one of
// `values` (given as the next word); args.size() when there is none.
size_t first_operand(std::span<const std::string> args, Options values, size_t from = 0) {
  for (size_t j = from; j < args.size(); ++j) {
    const std::string& a = args[j];
    if (a == "--") return j + 1;
    if (a.size() > 1 && (a[0] == '-' || (a[0] == '+' && j == from))) {  // cargo's "+toolchain"
      if (std::find(values.begin(), values.end(), a) != values.end()) ++j;
      continue;
    }
    return j;
  }
  return args.size();
}

bool operand_is(std::span<const std::string> args, size_t at, std::string_view word) {
  return at < args.size() && args[at] == word;
}

// npm takes any unique beginning of a command's name: "pu" is publish, "unp" unpublish.
std::string_view npm_command(std::string_view word) {
  if (word.size() >= 2 && std::string_view("publish").starts_with(word)) return "publish";
  if (word.size() >= 3 && std::string_view("unpublish").starts_with(word)) return "unpublish";
  return word;
}

const Options kNpmValues = {"--registry", "-w", "--workspace", "--prefix", "-C", "--userconfig", "--globalconfig",
                                "--cache", "--otp", "--tag", "--access", "--loglevel", "--scope", "--auth-type"};
const Options kPipValues = {"--log", "--proxy", "--retries", "--timeout", "--exists-action", "--trusted-host",
                                "--cert", "--client-cert", "--cache-dir", "--python", "--use-feature",
                                "--use-deprecated", "--keyring-provider", "--log-file", "-r", "--requirement"};
const Options kUvValues = {"--directory", "--project", "--config-file", "--cache-dir", "--python", "-p", "--color",
                               "--index-url", "--publish-url", "--token", "--username", "-u", "--password"};

struct PublishRow {
  std::string_view program;
  std::string_view first;   // the sub-command
  std::string_view second;  // and its own sub-command, when it has one
  Options values;           // options before the sub-command that take the next word
};

const PublishRow kPublishRows[] = {
    {"pnpm", "publish", "", {"-C", "--dir", "--filter", "-F", "--reporter", "--loglevel", "--registry"}},
    {"yarn", "publish", "", {"--cwd", "--registry"}},
    {"yarn", "npm", "publish", {"--cwd"}},
    {"bun", "publish", "", {"--cwd", "--registry"}},
    {"twine", "upload", "", {}},
    {"poetry", "publish", "", {"-C", "--directory", "-P", "--project"}},
    {"uv", "publish", "", kUvValues},
    {"gem", "push", "", {}},
    {"cargo", "publish", "", {"-Z", "--config", "-C", "--color"}},
    {"dotnet", "nuget", "push", {}},
    {"docker", "push", "", {"-H", "--host", "-c", "--context", "--config", "-l", "--log-level"}},
    {"docker", "image", "push", {"-H", "--host", "-c", "--context", "--config", "-l", "--log-level"}},
    {"podman", "push", "", {"--connection", "--url", "--root", "--runroot"}},
};

constexpr std::string_view kDownloaders[] = {"curl", "wget", "aria2c", "iwr", "invoke-webrequest", "irm", "invoke-restmethod"};
constexpr std::string_view kScriptRunners[] = {
    "sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "csh", "tcsh", "rbash", "yash", "python", "pypy", "py",
    "perl", "ruby", "node", "nodejs", "php", "lua", "tclsh", "wish", "expect", "rscript", "r", "julia", "bun", "pwsh",
    "powershell", "osascript", "source", "."};
constexpr std::string_view kStdinPaths[] = {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"};
constexpr std::string_view kShells[] = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "csh", "tcsh", "rbash", "yash"};
constexpr std::string_view kFileWrites[] = {">", ">>", ">|", "&>", "&>>", ">&", "<>"};

// "python3.11" → "python".
std::string_view without_version(std::string_view name) {
  const size_t end = name.find_last_not_of("0123456789.");
  return end == std::string_view::npos ? name : name.substr(0, end + 1);
}

bool runs_scripts(std::string_view name) { return one_of(without_version(name), kScriptRunners); }

// An interpreter told to read its script from standard input, or given none.
bool reads_stdin_script(std::string_view name, std::span<const std::string> args) {
  const bool shell = one_of(without_version(name), kShells);
  for (const std::string& a : args) {
    if (one_of(a, kStdinPaths) || a == "-s") return true;
    if (a == "--") continue;
    if (a.size() > 1 && a[0] == '-') {
      if (a.starts_with("--")) {
        if (a == "--eval" || a == "--command" || a == "--print" || a.starts_with("--eval=") || a.starts_with("--command=")) return false;
        continue;
      }
      if (a.find('c') != std::string::npos) return false;
      if (!shell && a.find_first_of("eEmrp") != std::string::npos) return false;
      continue;
    }
    return false;
  }
  return true;
}

// A path without leading "./".
std::string_view plain_path(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  return p;
}

std::string_view base_name(std::string_view p) {
  const size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The file a URL is saved under by default ("https://x/y/install.sh?v=1" → "install.sh").
std::string url_file(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(base_name(url));
}

// The files a downloader writes.
void saved_files(const Located& c, std::vector<std::string>& out) {
  const auto args = c.args();
  bool remote_name = c.name == "wget" || c.name == "aria2c";
  bool named = false;
  for (size_t j = 0; j < args.size(); ++j) {
    const std::string& a = args[j];
    const bool curl = c.name == "curl";
    const char letter = curl ? 'o' : 'O';
    const std::string_view long_name = curl ? "--output" : "--output-document";
    if (a == long_name || (a.size() == 2 && a[0] == '-' && a[1] == letter)) {
      if (j + 1 < args.size()) out.push_back(args[++j]);
      named = true;
    } else if (a.starts_with(std::string(long_name) + "=")) {
      out.push_back(a.substr(long_name.size() + 1));
      named = true;
    } else if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string::npos) {
      const size_t at = a.find(letter);
      if (at + 1 < a.size()) {
        out.push_back(a.substr(at + 1));
      } else if (j + 1 < args.size()) {
        out.push_back(args[++j]);
      }
      named = true;
    } else if (curl && (a == "-O" || a == "--remote-name" || a == "--remote-name-all" ||
                        (a.size() > 1 && a[0] == '-' && a[1] != '-' && contains(a, "O")))) {
      remote_name = true;
    }
  }
  if (named || !remote_name) return;
  for (const std::string& a : args) {
    if (contains(a, "://")) out.push_back(url_file(a));
  }
}

// The files downloads wrote, by path and by name.
struct SavedFiles {
  std::unordered_set<std::string> paths, names;

  void add(std::string_view file) {
    const std::string_view p = plain_path(file);
    if (p.empty()) return;
    paths.emplace(p);
    names.emplace(base_name(p));
  }
  bool empty() const { return paths.empty(); }
  bool holds(std::string_view word) const {
    const std::string_view w = plain_path(word);
    return !w.empty() && (paths.contains(std::string(w)) || names.contains(std::string(base_name(w))));
  }
};

}  // namespace

std::optional<PolicyVerdict> publish_verdict(const Located& c) {
  if (!c.has_program()) return std::nullopt;
  auto args = c.args();
  if (c.name == "npm") {
    const size_t at = first_operand(args, kNpmValues);
    if (at < args.size()) {
      const std::string_view command = npm_command(args[at]);
      if (command == "publish") return V::ask(kReasonPublish);
      if (command == "unpublish") return V::ask(kReasonUnpublish);
    }
    return std::nullopt;
  }
  std::string_view name = c.name;
  // "python -m pip uninstall", "uv pip uninstall".
  if (one_of(without_version(name), std::initializer_list<std::string_view>{"python", "py"}) && args.size() >= 2 &&
      args[0] == "-m" && (args[1] == "pip" || args[1] == "pip3")) {
    name = "pip";
    args = args.subspan(2);
  } else if (name == "uv") {
    const size_t at = first_operand(args, kUvValues);
    if (operand_is(args, at, "pip")) {
      name = "pip";
      args = args.subspan(at + 1);
    }
  }
  if (name == "pip" || name == "pip3") {
    if (operand_is(args, first_operand(args, kPipValues), "uninstall")) return V::ask(kReasonUninstall);
    return std::nullopt;
  }
  for (const auto& r : kPublishRows) {
    if (name != r.program) continue;
    const size_t at = first_operand(args, r.values);
    if (!operand_is(args, at, r.first)) continue;
    if (r.second.empty() || operand_is(args, first_operand(args, r.values, at + 1), r.second)) return V::ask(kReasonPublish);
  }
  return std::nullopt;
}

std::optional<PolicyVerdict> download_then_run(const shell::Script& script) {
  const auto& cmds = script.commands;
  std::vector<bool> downloaded(cmds.size(), false);  // the command reads what a download wrote
  SavedFiles saved;
  std::vector<std::string> written;
  for (size_t i = 0; i < cmds.size(); ++i) {
    const Located c = locate(cmds[i].words);
    const bool from = cmds[i].pipe_from != shell::kNoCommand && cmds[i].pipe_from < i && downloaded[cmds[i].pipe_from];
    if (c.has_program()) {
      if (from && runs_scripts(c.name) && reads_stdin_script(c.name, c.args())) return V::ask(kReasonDownloadExec);
      const std::string_view program = c.words[c.program];
      if (!saved.empty()) {
        if (saved.holds(program)) return V::ask(kReasonDownloadExec);
        if (runs_scripts(c.name)) {
          const auto args = c.args();
          const size_t at = first_operand(args, {"-o", "+o", "-O", "+O"});
          if (at < args.size() && saved.holds(args[at])) return V::ask(kReasonDownloadExec);
        }
      }
    }
    const bool downloader = c.has_program() && one_of(c.name, kDownloaders);
    downloaded[i] = downloader || from;
    written.clear();
    if (downloader) saved_files(c, written);
    if (downloaded[i]) {
      if (c.name == "tee") written.insert(written.end(), c.args().begin(), c.args().end());
      for (const auto& r : cmds[i].redirects) {
        if (one_of(r.op, kFileWrites)) written.push_back(r.target.text);
      }
    }
    for (const auto& f : written) saved.add(f);
  }
  return std::nullopt;
}

bool writes_through_redirect(const shell::Script& script) {
  for (const auto& cmd : script.commands) {
    for (const auto& r : cmd.redirects) {
      if (!one_of(r.op, kFileWrites)) continue;
      const std::string target = to_lower_ascii(trim_ws(r.target.text));
      if (target == "/dev/null" || target == "nul") continue;
      // ">&2", ">&-": a descriptor duplicated or closed, no file.
      const bool descriptor = !target.empty() && (target == "-" || std::all_of(target.begin(), target.end(), [](char ch) {
                                return ch >= '0' && ch <= '9';
                              }));
      if ((r.op == ">&" || r.op == "<&") && descriptor && r.target.fixed()) continue;
      return true;
    }
  }
  return false;
}

}  // namespace velmo::policy_detail
