// Programs no rule knows (a project's own script, a tool of its own): what their operands would run
// if they ran them. A shell given "-c TEXT" anywhere among the operands runs TEXT; operands that
// begin with a known program followed by that program's own options or targets may be that
// command. A lone word or a word with plain operands is the program's own sub-command ("just
// format", "qm shutdown 100"), whatever program shares its name.
#include <algorithm>
#include <unordered_set>

#include "core/text.h"
#include "policy/policy_rules.h"

namespace velmo::policy_detail {

namespace {

// Programs whose operands are their own words: documentation and look-ups (their operands only
// name a program), everyday tools, and tools whose sub-commands share a name with a refused
// program ("vagrant halt", "redis-cli shutdown", "adb reboot").
constexpr std::string_view kKnownPrograms =
    "man info help whatis apropos tldr which type whereis command echo printf hash locate "
    "ls cat cp mv ln mkdir touch head tail wc sort uniq cut tr tee stat file du df pwd cd pushd popd realpath readlink "
    "dirname basename date sleep true false test [ [[ printenv id whoami uname hostname yes seq expr mktemp install "
    "chgrp sync nproc less more diff cmp comm paste join split csplit fold fmt nl od xxd hexdump base64 md5sum sha1sum "
    "sha256sum sha512sum cksum tac rev column jq yq sed gawk awk mawk grep egrep fgrep zgrep rg ag ack fd fdfind find "
    "tree clear history alias unalias export set unset read exit return shift local declare typeset let trap wait "
    "jobs fg bg disown ulimit umask getopts shopt compgen complete "
    "tar gzip gunzip zip unzip xz unxz bzip2 zstd 7z curl wget ssh scp sftp rsync ping dig nslookup host telnet ftp "
    "openssl nc ncat netcat socat websocat "
    "make gmake cmake ninja meson bazel gcc g++ cc c++ clang clang++ ld ar nm objdump strip gdb lldb go gofmt cargo "
    "rustc rustup rustfmt npm pnpm yarn node deno tsc eslint prettier vite webpack jest vitest mocha pip pip3 pipx "
    "poetry uv pdm hatch flit twine maturin tox nox pytest mypy ruff black isort java javac jar mvn mvnw gradle gradlew "
    "sbt lein kotlin kotlinc scala dotnet nuget msbuild gem bundle rake rails irb cpan composer luarocks julia swift "
    "swiftc xcodebuild zig ghc cabal stack elixir mix erl rebar3 flutter dart "
    "git hg svn gh glab tea hub git-lfs "
    "docker docker-compose podman buildah skopeo nerdctl crane oras ko kaniko executor kubectl helm kind minikube k3d "
    "terraform tofu ansible ansible-playbook vagrant packer aws gcloud az gsutil doctl flyctl heroku vercel netlify "
    "wrangler virsh virt-install qemu-img vboxmanage multipass lxc incus adb fastboot redis-cli mysql psql sqlite3 "
    "mongosh mongod rabbitmqctl pg_ctl ipmitool systemctl loginctl journalctl service rc-service rc-update "
    "supervisorctl pm2 nginx apachectl dinitctl openrc "
    "kill pkill killall nvme hdparm cryptsetup kexec rtcwake dbus-send busctl gdbus qdbus mdadm zpool zfs lvm lvremove "
    "vgremove pvremove sg_format sg_sanitize mount umount truncate wipe srm scrub nwipe gio trash-put rimraf tmux "
    "screen crontab at batch parallel sem "
    "vim vi nvim nano emacs code ed apt apt-get dpkg yum dnf pacman brew snap flatpak";

// Shells that run the text after "-c".
constexpr std::string_view kShells = "sh bash zsh dash ksh mksh ash fish csh tcsh rbash yash posh oksh loksh pdksh lksh";

const std::unordered_set<std::string_view>& known_names() {
  static const std::unordered_set<std::string_view> names = [] {
    std::unordered_set<std::string_view> out;
    for (std::string_view rest = kKnownPrograms; !rest.empty();) {
      const std::string_view entry = rest.substr(0, rest.find(' '));
      rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
      if (!entry.empty()) out.insert(entry);
    }
    for (const auto& r : ask_programs()) out.insert(r.program);
    for (const auto& r : deny_subcommands()) out.insert(r.program);
    for (const auto& r : ask_subcommands()) out.insert(r.program);
    for (const auto& r : ask_flags()) out.insert(r.program);
    for (const auto& r : nested_interpreters()) out.insert(r.program);
    for (const auto p : stdin_interpreters()) out.insert(p);
    for (const auto& r : wrappers()) out.insert(r.program);
    for (const auto& r : more_runners()) out.insert(r.program);
    for (const auto p : runners_behind_subcommands()) out.insert(p);
    return out;
  }();
  return names;
}

bool is_known(std::string_view name) {
  if (name.empty()) return false;
  if (known_names().contains(name)) return true;
  return std::any_of(deny_programs().begin(), deny_programs().end(), [&](const ProgramRule& r) { return is_refused_program(name, r.program); });
}

// A word that hands a shell its command text: "-c", letters with c ("-lc", "-ec"), "--command".
bool introduces_text(std::string_view w) {
  if (w == "--command" || w.starts_with("--command=")) return true;
  if (w.size() < 2 || w[0] != '-' || w[1] == '-') return false;
  const std::string_view letters = w.substr(1);
  return contains(letters, "c") && std::all_of(letters.begin(), letters.end(), is_ascii_letter);
}

// Programs that power off or restart, and what they read: switches, their own long options and a time.
bool powers_off(std::string_view name) {
  return std::any_of(deny_programs().begin(), deny_programs().end(), [&](const ProgramRule& r) {
    return (r.reason == kReasonShutdown || r.program.ends_with("-computer")) && is_refused_program(name, r.program);
  });
}

bool is_time(std::string_view w) {
  if (w == "now") return true;
  const auto digits = [](std::string_view d) { return !d.empty() && std::all_of(d.begin(), d.end(), is_ascii_digit); };
  if (w.starts_with('+')) return digits(w.substr(1));
  const size_t colon = w.find(':');
  return colon != std::string_view::npos && digits(w.substr(0, colon)) && digits(w.substr(colon + 1));
}

// "-rf", "-h", "-9": single-letter options.
bool short_options(std::string_view w) {
  return w.size() >= 2 && w[0] == '-' && std::all_of(w.begin() + 1, w.end(), is_ascii_alnum);
}

// "/s", "/q", "/fs:ntfs": a Windows program's switches.
bool windows_switch(std::string_view w) {
  const std::string_view name = w.substr(1, w.find(':') - 1);
  return w.size() >= 2 && w[0] == '/' && name.size() <= 8 && std::all_of(name.begin(), name.end(), is_ascii_letter);
}

// A file, folder or device: a path, a home or hidden name, a glob, an operand naming one ("of=/dev/sdb").
bool path_like(std::string_view w) {
  return w.starts_with('~') || w.starts_with('.') || w.find_first_of("/\\*?[") != std::string_view::npos;
}

// `w`, among the words after `name`, is that program's own option or target.
bool own_operand(std::string_view name, std::string_view w) {
  if (windows_switch(w)) return true;
  if (name == "format") return w.size() == 2 && is_ascii_letter(w[0]) && w[1] == ':';  // a drive
  if (powers_off(name)) {
    return short_options(w) || is_time(w) || in_list(w, "--halt --poweroff --reboot --force --no-wall --no-sync --kexec");
  }
  return short_options(w) || path_like(w) || in_list(w, "--recursive --force --dir --no-preserve-root --one-file-system");
}

}  // namespace

void unknown_program_findings(const Located& c, const shell::Command& cmd, Findings& out) {
  if (is_known(c.name)) return;
  const size_t end = c.words.size();
  // A shell with "-c TEXT" anywhere among the operands: the first shell before the last "-c".
  size_t last_text = end;
  for (size_t k = end; k > c.program + 1; --k) {
    if (introduces_text(c.words[k - 1])) {
      last_text = k - 1;
      break;
    }
  }
  size_t shell = end;
  for (size_t k = c.program + 1; k < last_text && last_text < end; ++k) {
    if (in_list(program_name(c.words[k]), kShells)) {
      shell = k;
      out.commands.push_back({k, end});
      break;
    }
  }
  // The operands begin with a known program (behind runners too) and its own operands.
  size_t first = c.program + 1;
  while (first < end && c.words[first].size() > 1 && c.words[first][0] == '-') ++first;
  if (first >= end || first == shell || first >= cmd.words.size() || !cmd.words[first].fixed()) return;
  const std::vector<shell::Word> tail(cmd.words.begin() + static_cast<std::ptrdiff_t>(first), cmd.words.end());
  const Located inner = locate(tail);
  if (!inner.has_program()) {
    if (!inner.scripts.empty()) out.commands.push_back({first, end});
    return;
  }
  if (!is_known(inner.name) || inner.program + 1 >= inner.words.size()) return;
  OperandCommand found{{first, end}, first + inner.program + 1, false};
  for (size_t k = 1; k < inner.words.size() && !found.own_operands; ++k) {
    found.own_operands = k != inner.program && own_operand(inner.name, inner.words[k]);
  }
  out.operand_commands.push_back(found);
}

}  // namespace velmo::policy_detail
