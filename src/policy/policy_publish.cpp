// Publishing packages and images, scripts run right after they are downloaded, and redirections as
// the shell reads them.
#include <unordered_set>
#include <utility>

#include "core/text.h"
#include "core/unicode_case.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

namespace {

using Options = std::initializer_list<std::string_view>;

// The index (into `args`) of the first word that is neither an option nor the value of one of
// `values` (given as the next word); args.size() when there is none.
size_t first_operand(std::span<const std::string> args, Options values, size_t from = 0) {
  // For {"--registry", "x", "publish"} with "--registry" in values, j skips "x" and the result is
  // 2. "--registry=x" is a single word that equals no entry, so nothing extra is skipped. The
  // result may equal args.size() even after "--", so callers must check it before indexing.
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

// The bounds test lets callers pass a first_operand result straight in; an index at the end simply
// does not match.
bool operand_is(std::span<const std::string> args, size_t at, std::string_view word) {
  return at < args.size() && args[at] == word;
}

// npm takes any unique beginning of a command's name: "pu" is publish, "unp" unpublish.
std::string_view npm_command(std::string_view word) {
  // The minimum lengths leave "p" and "un" unchanged, since they are too short to single out one
  // command. The full words match as well, because a string starts with itself.
  if (word.size() >= 2 && std::string_view("publish").starts_with(word)) return "publish";
  if (word.size() >= 3 && std::string_view("unpublish").starts_with(word)) return "unpublish";
  return word;
}

// Only options whose value is the next word belong in these lists. If one is left out, its value
// is taken for the sub-command and the real one is never compared.
const Options kNpmValues = {"--registry", "-w", "--workspace", "--prefix", "-C", "--userconfig", "--globalconfig",
                                "--cache", "--otp", "--tag", "--access", "--loglevel", "--scope", "--auth-type"};
const Options kPipValues = {"--log", "--proxy", "--retries", "--timeout", "--exists-action", "--trusted-host",
                                "--cert", "--client-cert", "--cache-dir", "--python", "--use-feature",
                                "--use-deprecated", "--keyring-provider", "--log-file", "-r", "--requirement"};
const Options kUvValues = {"--directory", "--project", "--config-file", "--cache-dir", "--python", "-p", "--color",
                               "--index-url", "--publish-url", "--token", "--username", "-u", "--password"};

constexpr std::string_view kReasonRelease = "会在代码托管平台上发布、改动或删除版本（release）";
constexpr std::string_view kReasonDeleteRepo = "会删除或归档代码托管平台上的仓库，撤不回来";

// A row matches when the program is equal, the first operand equals first and, unless second is
// empty, the following operand equals second. Rows that give no reason ask with kReasonPublish.
struct PublishRow {
  std::string_view program;
  std::string_view first;   // the sub-command
  std::string_view second;  // and its own sub-command, when it has one
  Options values;           // options before the sub-command that take the next word
  std::string_view reason = kReasonPublish;
};

const Options kDockerValues = {"-H", "--host", "-c", "--context", "--config", "-l", "--log-level"};

// Each spelling needs its own row, as with "docker push" and "docker image push". npm and pip have
// none because publish_verdict settles them before it reaches this table.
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
    {"docker", "push", "", kDockerValues},
    {"docker", "image", "push", kDockerValues},
    {"docker", "manifest", "push", kDockerValues},
    {"docker", "compose", "push", kDockerValues},
    {"docker-compose", "push", "", {"-f", "--file", "-p", "--project-name", "--profile", "--env-file"}},
    {"podman", "push", "", {"--connection", "--url", "--root", "--runroot"}},
    {"podman", "image", "push", {"--connection", "--url", "--root", "--runroot"}},
    {"podman", "manifest", "push", {"--connection", "--url", "--root", "--runroot"}},
    {"buildah", "push", "", {"--root", "--runroot", "--storage-driver"}},
    {"buildah", "manifest", "push", {"--root", "--runroot", "--storage-driver"}},
    {"nerdctl", "push", "", {"-n", "--namespace", "-a", "--address", "--host"}},
    {"crane", "push", "", {}},
    {"crane", "copy", "", {}},
    {"crane", "cp", "", {}},
    {"crane", "append", "", {}},
    {"crane", "delete", "", {}, kReasonUnpublish},
    {"oras", "push", "", {}},
    {"oras", "copy", "", {}},
    {"oras", "cp", "", {}},
    {"oras", "attach", "", {}},
    {"helm", "push", "", {"--kube-context", "-n", "--namespace", "--registry-config", "--repository-config"}},
    {"helm", "cm-push", "", {"--kube-context", "-n", "--namespace"}},
    {"skopeo", "delete", "", {"--registries.d", "--policy", "--override-arch", "--override-os"}, kReasonUnpublish},
    {"flit", "publish", "", {}},
    {"hatch", "publish", "", {"-e", "--env"}},
    {"pdm", "publish", "", {"-p", "--project"}},
    {"maturin", "publish", "", {}},
    {"maturin", "upload", "", {}},
    {"nuget", "push", "", {}},
    {"deno", "publish", "", {}},
    {"jsr", "publish", "", {}},
    {"vsce", "publish", "", {}},
    {"ovsx", "publish", "", {}},
    {"mix", "hex.publish", "", {}},
    {"lein", "deploy", "", {}},
    {"gh", "release", "create", {}, kReasonRelease},
    {"gh", "release", "upload", {}, kReasonRelease},
    {"gh", "release", "edit", {}, kReasonRelease},
    {"gh", "release", "delete", {}, kReasonRelease},
    {"gh", "release", "delete-asset", {}, kReasonRelease},
    {"gh", "repo", "delete", {}, kReasonDeleteRepo},
    {"gh", "repo", "archive", {}, kReasonDeleteRepo},
    {"glab", "release", "create", {}, kReasonRelease},
    {"glab", "release", "upload", {}, kReasonRelease},
    {"glab", "release", "delete", {}, kReasonRelease},
    {"glab", "repo", "delete", {}, kReasonDeleteRepo},
    {"glab", "repo", "archive", {}, kReasonDeleteRepo},
    {"hub", "release", "create", {}, kReasonRelease},
    {"hub", "release", "edit", {}, kReasonRelease},
    {"hub", "release", "delete", {}, kReasonRelease},
    {"hub", "delete", "", {}, kReasonDeleteRepo},
    {"tea", "releases", "create", {}, kReasonRelease},
    {"tea", "release", "create", {}, kReasonRelease},
    {"tea", "releases", "delete", {}, kReasonRelease},
    {"tea", "release", "delete", {}, kReasonRelease},
    {"tea", "repos", "delete", {}, kReasonDeleteRepo},
    {"tea", "repo", "delete", {}, kReasonDeleteRepo},
};

// Python modules that publish or uninstall, run as "python -m NAME".
constexpr std::string_view kPythonModules[] = {"pip", "pip3", "twine", "flit", "poetry", "hatch", "pdm", "uv", "maturin"};

// "python [options] -m NAME args…": NAME and its args.
std::optional<std::pair<std::string_view, std::span<const std::string>>> python_module(std::span<const std::string> args) {
  // Walks the interpreter's own options and stops at the first word that ends them, so a "-m"
  // meant for a script is not mistaken for Python's. The result refers to the words in args and
  // must not outlive them.
  for (size_t j = 0; j < args.size(); ++j) {
    const std::string_view a = args[j];
    // "-m twine upload x" gives "twine" and {"upload", "x"}. When NAME is the last word, j + 2
    // equals args.size() and the remaining span is empty.
    if (a == "-m" && j + 1 < args.size()) return std::pair{std::string_view(args[j + 1]), args.subspan(j + 2)};
    // The attached form "-mtwine" uses one word less, so the arguments start at j + 1.
    if (a.starts_with("-m") && a.size() > 2) return std::pair{a.substr(2), args.subspan(j + 1)};
    if (a.size() < 2 || a[0] != '-' || a == "-c" || a == "--") return std::nullopt;  // a script or inline code
    // These options take the next word, which would otherwise look like a script name and end the
    // search.
    if (a == "-W" || a == "-X" || a == "-Q") ++j;
    // Letters run together before m ("-Im twine").
    if (a[1] != '-' && a.back() == 'm' && j + 1 < args.size()) return std::pair{std::string_view(args[j + 1]), args.subspan(j + 2)};
  }
  return std::nullopt;
}

// The bare "-D" takes the next word, while "-Dkey=value" is one word and matches no entry. The
// same holds for the Gradle and sbt lists below.
const Options kMavenValues = {"-f", "--file", "-s", "--settings", "-gs", "--global-settings", "-t", "--toolchains", "-gt",
                              "--global-toolchains", "-T", "--threads", "-P", "--activate-profiles", "-pl", "--projects",
                              "-rf", "--resume-from", "-l", "--log-file", "-b", "--builder", "-D", "--define"};
const Options kGradleValues = {"-b", "--build-file", "-c", "--settings-file", "-g", "--gradle-user-home", "-p", "--project-dir",
                               "-x", "--exclude-task", "-I", "--init-script", "-P", "--project-prop", "-D", "--system-prop",
                               "--console", "--warning-mode", "--max-workers", "--include-build", "--priority"};
const Options kSbtValues = {"-J", "-D", "--sbt-version", "--java-home", "--sbt-dir", "--ivy"};

// A build tool's goals or tasks that publish: Maven's deploy and release goals, Gradle's publish
// tasks (not the local Maven repository), sbt's publish commands, Jib's image pushes.
std::optional<PolicyVerdict> build_tool_verdict(std::string_view name, std::span<const std::string> args) {
  // Each word that is not an option or its value is checked, because these tools accept several
  // goals in one call: "mvn clean deploy" is caught at its second word.
  const bool maven = name == "mvn" || name == "mvnw" || name == "mvnd";
  const bool gradle = name == "gradle" || name == "gradlew";
  if (!maven && !gradle && name != "sbt") return std::nullopt;
  const Options& values = maven ? kMavenValues : gradle ? kGradleValues : kSbtValues;
  for (size_t j = 0; j < args.size(); ++j) {
    std::string_view goal = args[j];
    if (goal.size() > 1 && goal[0] == '-') {
      if (std::find(values.begin(), values.end(), goal) != values.end()) ++j;
      continue;
    }
    if (maven) {
      // Preparing a release commits and tags in source control instead of uploading an artifact,
      // so it gets the push reason. It has to be told apart from release:perform, which publishes.
      if (goal == "release:prepare" || goal.ends_with(":release:prepare")) return V::ask(kReasonPush);
      // The suffix tests catch goals written with their plugin's coordinates, such as
      // "org.apache.maven.plugins:maven-deploy-plugin:deploy".
      if (goal == "deploy" || goal.starts_with("deploy:") || goal.ends_with(":deploy") || goal.ends_with(":deploy-file") ||
          goal == "release:perform" || goal.ends_with(":release:perform") || goal == "jib:build" || goal == "site:deploy" ||
          goal == "site-deploy") {
        return V::ask(kReasonPublish);
      }
    } else if (gradle) {
      // Removes the project path, so ":core:publish" becomes "publish"; a task without a colon is
      // kept whole.
      goal = goal.substr(goal.find_last_of(':') == std::string_view::npos ? 0 : goal.find_last_of(':') + 1);
      // Gradle builds task names from publication and repository names, so the prefix is tested
      // instead of a fixed list. "publishToMavenLocal" is spared by its ending.
      if ((goal.starts_with("publish") && !goal.ends_with("ToMavenLocal")) || goal == "uploadArchives" || goal == "jib" ||
          goal == "bintrayUpload" || goal == "artifactoryPublish") {
        return V::ask(kReasonPublish);
      }
    } else {
      // sbt commands: "publish", "+publish", "core/publishSigned", "; clean; publish".
      for (std::string_view rest = goal; !rest.empty();) {
        // Splits at each ";" or space. "; clean; publish" yields empty pieces, "clean" and
        // "publish", and the empty pieces match nothing. Each pass removes at least one character
        // from rest, so the loop ends.
        const size_t cut = rest.find_first_of("; ");
        std::string_view command = rest.substr(0, cut);
        rest.remove_prefix(cut == std::string_view::npos ? rest.size() : cut + 1);
        // The cross-build "+" goes first and the project prefix second: "+core/publishSigned"
        // becomes "core/publishSigned" and then "publishSigned".
        if (command.starts_with('+')) command.remove_prefix(1);
        command = command.substr(command.find_last_of('/') == std::string_view::npos ? 0 : command.find_last_of('/') + 1);
        if (command == "publish" || command == "publishSigned" || command == "sonatypeBundleRelease") return V::ask(kReasonPublish);
      }
    }
  }
  return std::nullopt;
}

// Image builders told to push what they build: "docker buildx build --push", "-o type=registry",
// "--output type=image,push=true", "buildx bake --push", "buildx imagetools create"; kaniko's
// --destination; skopeo copying to a registry; ko's builds, which push unless kept local.
bool pushes_image(std::string_view name, std::span<const std::string> args) {
  // The output settings are searched as substrings because they sit inside comma-separated values
  // such as "type=image,push=true".
  const auto pushing = [](std::span<const std::string> words) {
    return std::any_of(words.begin(), words.end(), [](const std::string& w) {
      return (w == "--push" || w == "--push=true") || contains(w, "type=registry") || contains(w, "push=true");
    });
  };
  if (name == "docker" || name == "nerdctl" || name == "podman") {
    // In "docker --context x buildx --builder b build --push", at is first 2 for "buildx" and then
    // 5 for "build". The words from 5 on are searched for a push setting.
    size_t at = first_operand(args, kDockerValues);
    if (operand_is(args, at, "buildx")) {
      at = first_operand(args, {"--builder"}, at + 1);
      // "imagetools create" writes to the registry without a push flag, so the sub-command alone
      // decides.
      if (operand_is(args, at, "imagetools")) return operand_is(args, first_operand(args, {}, at + 1), "create");
      return (operand_is(args, at, "build") || operand_is(args, at, "b") || operand_is(args, at, "bake")) && pushing(args.subspan(at));
    }
    // "docker image build" is moved on one operand and then treated like "docker build".
    if (operand_is(args, at, "image")) at = first_operand(args, {}, at + 1);
    return (operand_is(args, at, "build") || operand_is(args, at, "builder")) && pushing(args.subspan(at));
  }
  // This builder pushes to its destination by default, so a destination counts unless pushing is
  // switched off somewhere in the arguments.
  if (name == "executor") {
    const bool destination = std::any_of(args.begin(), args.end(), [](const std::string& w) {
      return w == "-d" || w == "--destination" || w.starts_with("--destination=");
    });
    return destination && std::none_of(args.begin(), args.end(), [](const std::string& w) { return w == "--no-push" || w == "--no-push=true"; });
  }
  if (name == "skopeo") {
    const size_t at = first_operand(args, {"--registries.d", "--policy", "--override-arch", "--override-os", "--override-variant", "--tmpdir"});
    // sync names the kind of destination in --dest, as the next word or after "="; only "docker"
    // means a registry, while a local directory passes.
    if (operand_is(args, at, "sync")) {
      for (size_t j = at; j + 1 < args.size(); ++j) {
        if (args[j] == "--dest" && args[j + 1] == "docker") return true;
      }
      return std::any_of(args.begin(), args.end(), [](const std::string& w) { return w == "--dest=docker"; });
    }
    if (!operand_is(args, at, "copy")) return false;
    std::vector<std::string_view> ops;
    for (size_t j = at + 1; j < args.size(); ++j) {
      if (!args[j].starts_with('-')) ops.push_back(args[j]);
    }
    return ops.size() >= 2 && ops.back().starts_with("docker://");
  }
  if (name == "ko") {
    const size_t at = first_operand(args, {});
    if (at >= args.size() || !in_list(args[at], "build publish resolve apply create")) return false;
    // Pushing is the default for the sub-commands above, so the answer is true until one of these
    // words keeps the image local.
    return std::none_of(args.begin(), args.end(), [](const std::string& w) { return w == "-L" || w == "--local" || w == "--push=false"; });
  }
  return false;
}

constexpr std::string_view kDownloaders[] = {"curl", "wget", "aria2c", "iwr", "invoke-webrequest", "irm", "invoke-restmethod"};
// Names are compared after without_version, so "python" also covers "python3" and "python3.11". An
// entry that ends in a digit or a dot would not be found, apart from "." itself.
constexpr std::string_view kScriptRunners[] = {
    "sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "csh", "tcsh", "rbash", "yash", "python", "pypy", "py",
    "perl", "ruby", "node", "nodejs", "php", "lua", "tclsh", "wish", "expect", "rscript", "r", "julia", "bun", "pwsh",
    "powershell", "osascript", "source", "."};
constexpr std::string_view kStdinPaths[] = {"-", "/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"};
// Kept apart from the other interpreters because the same letters differ: "-e" gives perl its code
// but only makes a shell stop on errors.
constexpr std::string_view kShells[] = {"sh", "bash", "zsh", "dash", "ksh", "mksh", "ash", "fish", "csh", "tcsh", "rbash", "yash"};
constexpr std::string_view kFileWrites[] = {">", ">>", ">|", "&>", "&>>", ">&", "<>"};

// "python3.11" → "python".
std::string_view without_version(std::string_view name) {
  // A name made up only of digits and dots is returned whole. This keeps ".", the shell's source
  // command, from becoming empty, so it still matches kScriptRunners.
  const size_t end = name.find_last_not_of("0123456789.");
  return end == std::string_view::npos ? name : name.substr(0, end + 1);
}

bool runs_scripts(std::string_view name) { return one_of(without_version(name), kScriptRunners); }

// An interpreter told to read its script from standard input, or given none.
bool reads_stdin_script(std::string_view name, std::span<const std::string> args) {
  // The first decisive argument settles the answer: a stdin path or "-s" means yes, while inline
  // code or a script file means no. Options that decide nothing are passed over.
  const bool shell = one_of(without_version(name), kShells);
  for (const std::string& a : args) {
    if (one_of(a, kStdinPaths) || a == "-s") return true;
    // "--" decides nothing by itself; the word after it is examined next.
    if (a == "--") continue;
    if (a.size() > 1 && a[0] == '-') {
      if (a.starts_with("--")) {
        if (a == "--eval" || a == "--command" || a == "--print" || a.starts_with("--eval=") || a.starts_with("--command=")) return false;
        continue;
      }
      // Matches c inside a group too: in "bash -lc CMD" the code comes from the argument, so the
      // piped data is not the script.
      if (a.find('c') != std::string::npos) return false;
      // For other interpreters these letters can supply code, a module or a file, as in "perl -e",
      // "python -m" and "php -r". Shells are exempt, so "bash -e" still counts as reading its
      // script from the pipe.
      if (!shell && a.find_first_of("eEmrp") != std::string::npos) return false;
      continue;
    }
    return false;
  }
  // Nothing named a script or gave code, so the interpreter falls back to standard input, as in
  // "curl URL | bash".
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
  // The query is cut before the last slash is sought, because it may hold slashes of its own:
  // "a.sh?p=x/y" must give "a.sh", not "y". A URL that ends in "/" gives an empty name, which
  // SavedFiles::add ignores.
  url = url.substr(0, url.find_first_of("?#"));
  return std::string(base_name(url));
}

// The files a downloader writes.
void saved_files(const Located& c, std::vector<std::string>& out) {
  // Appends to out without clearing it, so the caller empties it between commands. Names given by
  // an option are collected first; names derived from URLs are added only if there were none.
  const auto args = c.args();
  // wget and aria2c save under the remote name by default. curl prints to standard output unless
  // told otherwise, so for curl this stays false until "-O" or a similar option is seen.
  bool remote_name = c.name == "wget" || c.name == "aria2c";
  bool named = false;
  for (size_t j = 0; j < args.size(); ++j) {
    const std::string& a = args[j];
    const bool curl = c.name == "curl";
    // The case of the letter matters: curl's "-o" names the output file, whereas wget's "-o" names
    // a log and "-O" the output.
    const char letter = curl ? 'o' : 'O';
    const std::string_view long_name = curl ? "--output" : "--output-document";
    // ++j consumes the file name so that it is not examined as an option in the next round.
    if (a == long_name || (a.size() == 2 && a[0] == '-' && a[1] == letter)) {
      if (j + 1 < args.size()) out.push_back(args[++j]);
      named = true;
    } else if (a.starts_with(std::string(long_name) + "=")) {
      out.push_back(a.substr(long_name.size() + 1));
      named = true;
    } else if (a.size() > 2 && a[0] == '-' && a[1] != '-' && a.find(letter) != std::string::npos) {
      // In "-ox.sh" the name is the rest of the word, "x.sh". In "-fsSLo" the letter comes last,
      // so the name is the next word.
      const size_t at = a.find(letter);
      if (at + 1 < a.size()) {
        out.push_back(a.substr(at + 1));
      } else if (j + 1 < args.size()) {
        out.push_back(args[++j]);
      }
      named = true;
    } else if (curl && (a == "-O" || a == "--remote-name" || a == "--remote-name-all" ||
                        (a.size() > 1 && a[0] == '-' && a[1] != '-' && contains(a, "O")))) {
      // A group such as "-fsSLO" arrives here because it has no lower-case "o" and so missed the
      // branch above.
      remote_name = true;
    }
  }
  // Without a file name, curl's output goes to a pipe or a redirection, which download_then_run
  // follows itself.
  if (named || !remote_name) return;
  for (const std::string& a : args) {
    if (contains(a, "://")) out.push_back(url_file(a));
  }
}

// The files downloads wrote, by path and by name.
struct SavedFiles {
  // Two sets let a file be recognised from another folder. After saving "/tmp/a.sh", both
  // "/tmp/a.sh" and "a.sh" are held, which covers "cd /tmp; bash a.sh". The price is that an equal
  // base name in any folder also matches.
  std::unordered_set<std::string> paths, names;

  // "./" is removed both here and in holds, so a file saved as "install.sh" is found when it is
  // run as "./install.sh".
  void add(std::string_view file) {
    const std::string_view p = plain_path(file);
    if (p.empty()) return;
    paths.emplace(p);
    names.emplace(base_name(p));
  }
  // Checking paths is enough, since add fills both sets together.
  bool empty() const { return paths.empty(); }
  bool holds(std::string_view word) const {
    const std::string_view w = plain_path(word);
    return !w.empty() && (paths.contains(std::string(w)) || names.contains(std::string(base_name(w))));
  }
};

}  // namespace

// Wrappers are peeled off step by step: name and args are replaced by those of the tool that
// really runs, and the later checks see only these. The result is a question or nothing, never a
// refusal.
std::optional<PolicyVerdict> publish_verdict(const Located& c) {
  if (!c.has_program()) return std::nullopt;
  auto args = c.args();
  // npm is settled here and returns either way, because its shortened command names do not fit the
  // exact comparison used for the table.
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
  // "python -m pip uninstall", "python3 -m twine upload", "uv pip uninstall".
  const auto module = one_of(without_version(name), std::initializer_list<std::string_view>{"python", "py", "pypy"})
                          ? python_module(args)
                          : std::nullopt;
  // "python3 -m twine upload x" continues as name "twine" with args {"upload", "x"}, and so
  // reaches twine's table row. Other modules leave name as the interpreter, which no later check
  // matches.
  if (module && one_of(module->first, kPythonModules)) {
    name = module->first;
    args = module->second;
  }
  if (auto v = build_tool_verdict(name, args)) return v;
  if (pushes_image(name, args)) return V::ask(kReasonPublish);
  // Must come before the pip test: "uv pip uninstall x" becomes "pip" with {"uninstall", "x"}. "uv
  // publish" keeps its name and is matched by the table.
  if (name == "uv") {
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
    // Computed anew for each row because the options that take a value differ between rows. For
    // "docker --context prod image push app" at is 2, "image", and the search for second starts at
    // 3 and finds "push".
    const size_t at = first_operand(args, r.values);
    if (!operand_is(args, at, r.first)) continue;
    if (r.second.empty() || operand_is(args, first_operand(args, r.values, at + 1), r.second)) return V::ask(r.reason);
  }
  return std::nullopt;
}

// Follows downloaded data in one pass over the commands, through pipes by the downloaded flags and
// through files by saved. Each command is tested before its own output is recorded, so only data
// from earlier commands can trigger the question.
std::optional<PolicyVerdict> download_then_run(const shell::Script& script) {
  const auto& cmds = script.commands;
  std::vector<bool> downloaded(cmds.size(), false);  // the command reads what a download wrote
  SavedFiles saved;
  std::vector<std::string> written;
  for (size_t i = 0; i < cmds.size(); ++i) {
    const Located c = locate(cmds[i].words);
    // The flag passes from command to command: in "curl URL | sed s/a/b/ | sh" entry 0 is set by
    // the downloader, entry 1 through its pipe, and the third command then asks. Requiring
    // pipe_from < i ensures that the entry read has already been computed.
    const bool from = cmds[i].pipe_from != shell::kNoCommand && cmds[i].pipe_from < i && downloaded[cmds[i].pipe_from];
    if (c.has_program()) {
      if (from && runs_scripts(c.name) && reads_stdin_script(c.name, c.args())) return V::ask(kReasonDownloadExec);
      // Uses the word as typed instead of c.name, so that a path such as "./install.sh" can be
      // looked up among the saved files.
      const std::string_view program = c.words[c.program];
      if (!saved.empty()) {
        if (saved.holds(program)) return V::ask(kReasonDownloadExec);
        if (runs_scripts(c.name)) {
          const auto args = c.args();
          // These shell options take a value: in "bash -o pipefail install.sh" the operand is at
          // 2. Without the list "pipefail" would be taken for the script.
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
      // tee both passes its input on and writes it to files, so its arguments are recorded when
      // that input stems from a download.
      if (c.name == "tee") written.insert(written.end(), c.args().begin(), c.args().end());
      // Applies to every command that carries downloaded data, not only the downloader: "curl URL
      // | sed s/a/b/ > a.sh" records "a.sh".
      for (const auto& r : cmds[i].redirects) {
        if (one_of(r.op, kFileWrites)) written.push_back(r.target.text);
      }
    }
    for (const auto& f : written) saved.add(f);
  }
  return std::nullopt;
}

// Stops at the first redirection that may write a file. The null devices and descriptor operations
// are passed over.
bool writes_through_redirect(const shell::Script& script) {
  for (const auto& cmd : script.commands) {
    for (const auto& r : cmd.redirects) {
      if (!one_of(r.op, kFileWrites)) continue;
      // Lower-casing lets "NUL", the Windows null device, match in any spelling.
      const std::string target = to_lower_ascii(trim_ws(r.target.text));
      if (target == "/dev/null" || target == "nul") continue;
      // ">&2", ">&-": a descriptor duplicated or closed, no file.
      const bool descriptor = !target.empty() && (target == "-" || std::all_of(target.begin(), target.end(), [](char ch) {
                                return ch >= '0' && ch <= '9';
                              }));
      // The operator has to be checked with the target: "2>&1" only duplicates a descriptor,
      // whereas "> 1" creates a file called "1". A target for which fixed() is false is treated as
      // a file.
      if ((r.op == ">&" || r.op == "<&") && descriptor && r.target.fixed()) continue;
      return true;
    }
  }
  return false;
}

}  // namespace velmo::policy_detail
