#include "tools/policy.h"

#include <algorithm>

#include "core/text.h"
#include "core/unicode_case.h"

namespace velmo {

namespace {

using V = PolicyVerdict;

// ---- Reasons ----
constexpr std::string_view kReasonForkBomb = "看起来是 fork 炸弹，会把电脑卡死";
constexpr std::string_view kReasonFormatDrive = "会格式化整个磁盘";
constexpr std::string_view kReasonWipeDisk = "会清空整个磁盘";
constexpr std::string_view kReasonTaskkillByName = "会按进程名杀掉一类进程，可能误杀别的东西";
constexpr std::string_view kReasonRegDeleteMachine = "会删掉整机级的注册表项";
constexpr std::string_view kReasonDeleteFiles = "会删除文件";
constexpr std::string_view kReasonDeleteDirs = "会删除目录";
constexpr std::string_view kReasonFileRights = "会改动文件权限";
constexpr std::string_view kReasonDynamicPs = "会执行动态拼出来的 PowerShell 代码";
constexpr std::string_view kReasonPublish = "会把包发布到公共仓库，撤不回来";
constexpr std::string_view kReasonDiscardFile = "会丢弃文件上的本地改动";
constexpr std::string_view kReasonEncodedPs = "会执行混淆过的命令";
constexpr std::string_view kReasonShutdown = "会关机或重启";
constexpr std::string_view kReasonPush = "会把代码推到远端仓库";

// ---- Tables ----

constexpr WholeTextRule kWholeTextRules[] = {
    {"fork_bomb", kReasonForkBomb, {":(){ :|:& };:", "bash -c ':(){ :|:& };:'"}, {"echo ok", ": ( ) {"}},
    {"wipe_root_or_home",
     kReasonWipeRoot,
     {"rm -rf /", "rm -rf /*", "ls; rm -rf ~", "echo 'rm -rf /'", "sudo rm -fr $HOME", "rm -rf ~ "},
     {"rm -rf /tmp/x", "rm -rf ~/projects/x", "xrm -rf /", "rm -rf $home/build"}},
    {"wipe_drive_root",
     kReasonWipeRoot,
     {"del /f /s /q c:\\", "Remove-Item -Recurse -Force D:\\", "del /s /q c:\\*", "remove-item -r -force c:\\\""},
     {"del /f /s /q c:\\temp", "del /q c:\\"}},
    {"format_drive", kReasonFormatDrive, {"format c:", "format d: /q", "FORMAT C:"}, {"format c:x", "echo reformat c:"}},
    {"raw_disk_write",
     kReasonWipeDisk,
     {"dd if=/dev/zero of=/dev/sda", "dd if=x of=\\\\.\\PhysicalDrive0", "dd if=/dev/zero of=/dev/nvme0n1"},
     {"dd if=a of=b.img"}},
    {"taskkill_by_name", kReasonTaskkillByName, {"taskkill /im node.exe /f", "taskkill /f /IM"}, {"taskkill /pid 42"}},
    {"reg_delete_machine",
     kReasonRegDeleteMachine,
     {"reg delete HKLM\\Software\\X /f", "reg delete hkklm\\x"},
     {"reg delete hkcu\\x"}},
};

// Rule 2: every occurrence at a word start; rule 3: only the first one.
constexpr std::string_view kWipeRootPatterns[] = {"rm -rf /", "rm -fr /", "rm -rf ~", "rm -fr ~", "rm -rf $home", "rm -fr $home"};
constexpr std::string_view kWipeDrivePatterns[] = {
    "del /f /s /q c:\\", "del /f /s /q d:\\", "del /s /q c:\\", "del /s /q d:\\",
    "remove-item -recurse -force c:\\", "remove-item -recurse -force d:\\", "remove-item -r -force c:\\",
    "remove-item -r -force d:\\",
};
constexpr std::string_view kFormatDrives[] = {"c:", "d:"};

constexpr std::string_view kWrapperWords[] = {"env", "sudo", "time", "exec", "nice", "nohup", "xargs", "start", "command"};

constexpr ProgramRule kDenyPrograms[] = {
    {"mkfs", "会格式化磁盘", {"mkfs.ext4 /dev/sdb1", "sudo mkfs -t ext4 /dev/sdb"}, {"echo mkfs"}},
    {"diskpart", "会改动磁盘分区", {"diskpart", "diskpart /s script.txt"}, {"echo diskpart"}},
    {"bcdedit", "会改动系统引导配置", {"bcdedit /set safeboot minimal", "bcdedit.exe /enum"}, {}},
    {"bootrec", "会改动系统引导记录", {"bootrec /fixmbr"}, {}},
    {"shutdown",
     kReasonShutdown,
     {"shutdown /s /t 0", "C:\\Windows\\System32\\shutdown.exe /s", "shutdown.com", "nohup shutdown -h now"},
     {"echo shutdown"}},
    {"stop-computer", "会关机", {"Stop-Computer -Force"}, {}},
    {"restart-computer", "会重启", {"Restart-Computer"}, {}},
    {"vssadmin", "会改动卷影副本（系统还原点 / 备份）", {"vssadmin delete shadows /all"}, {}},
};

constexpr SubcommandRule kDenySubcommands[] = {
    {"net", "user", "会改动系统账户", {"net user bob /add", "NET USER"}, {"net view", "net use z: \\\\srv\\share"}},
    {"net", "localgroup", "会改动用户组", {"net localgroup administrators bob /add"}, {"net start"}},
};

constexpr ProgramRule kAskPrograms[] = {
    {"rm", kReasonDeleteFiles, {"rm x", "sudo rm x", "env A=1 rm x", "FOO=1 rm x", "rm -rf /tmp/x"}, {"rmx a", "echo rm x"}},
    {"del", kReasonDeleteFiles, {"del x.txt", "cmd /c del x"}, {"delta x"}},
    {"erase", kReasonDeleteFiles, {"erase a.txt"}, {}},
    {"trash", kReasonDeleteFiles, {"trash a.txt"}, {}},
    {"rmdir", kReasonDeleteDirs, {"rmdir /s /q build"}, {}},
    {"rd", kReasonDeleteDirs, {"rd /s /q build"}, {}},
    {"shred", "会不可恢复地擦除文件", {"shred -u secret.txt"}, {}},
    {"format", "会格式化磁盘", {"format c:x", "format e:"}, {"format c:"}},
    {"dd", "会按块覆写数据，写错盘就毁了", {"dd if=a of=b.img"}, {"dd if=/dev/zero of=/dev/sda"}},
    {"taskkill", "会强制结束进程", {"taskkill /pid 42"}, {"taskkill /im node.exe"}},
    {"schtasks", "会改动计划任务", {"schtasks /create /tn x /tr y"}, {}},
    {"takeown", "会夺取文件所有权", {"takeown /f x"}, {}},
    {"icacls", kReasonFileRights, {"icacls x /grant everyone:f"}, {}},
    {"cacls", kReasonFileRights, {"cacls x"}, {}},
    {"chmod", kReasonFileRights, {"chmod +x run.sh"}, {"chmodx a"}},
    {"attrib", "会改动文件属性", {"attrib +h x"}, {}},
    {"chown", "会改动文件所有者", {"chown root x"}, {}},
    {"mklink", "会创建符号链接", {"mklink /d a b"}, {}},
    {"iex", kReasonDynamicPs, {"iex $s"}, {}},
    {"invoke-expression", kReasonDynamicPs, {"Invoke-Expression $code"}, {}},
};

constexpr SubcommandRule kAskSubcommands[] = {
    {"reg", "add", "会改注册表", {"reg add HKCU\\x /v y"}, {"reg query hkcu\\x"}},
    {"reg", "delete", "会删除注册表项", {"reg delete hkcu\\x"}, {"reg delete hklm\\x"}},
    {"reg", "import", "会导入注册表项", {"reg import a.reg"}, {}},
    {"sc", "delete", "会删除系统服务", {"sc delete svc"}, {"sc query svc"}},
    {"sc", "config", "会改动系统服务配置", {"sc config svc start= disabled"}, {}},
    {"sc", "stop", "会停掉系统服务", {"sc stop svc"}, {}},
    {"git", "push", kReasonPush, {"git push", "git push --force", "git push -f origin main"}, {"git pull"}},
    {"git", "clean", "会删掉未跟踪的文件", {"git clean -fdx"}, {}},
    {"git", "stash", "会改动暂存区", {"git stash", "git stash drop"}, {}},
    {"npm", "publish", kReasonPublish, {"npm publish"}, {"npm install"}},
    {"cargo", "publish", kReasonPublish, {"cargo publish --dry-run"}, {"cargo build"}},
    {"pip", "uninstall", "会卸载 Python 包", {"pip uninstall -y requests"}, {"pip install requests"}},
};

constexpr FlagRule kAskFlags[] = {
    {"git", "reset", {"--hard"}, "会丢弃所有未提交的本地改动", {"git reset --hard", "git reset --HARD HEAD~1"}, {"git reset --soft HEAD~1"}},
    {"git", "checkout", {"--"}, kReasonDiscardFile, {"git checkout -- a.txt"}, {"git checkout main"}},
    {"git", "restore", {"--source"}, kReasonDiscardFile, {"git restore --source HEAD~1 a.txt"}, {"git restore a.txt"}},
    {"git", "branch", {"-d", "-D", "--delete"}, "会删除分支", {"git branch -D x", "git branch --delete x"}, {"git branch x"}},
    {"git", "tag", {"-d", "--delete"}, "会删除标签", {"git tag -d v1"}, {"git tag v1"}},
    {"git", "remote", {"remove", "rm"}, "会删掉远端配置", {"git remote remove origin", "git remote rm origin"}, {"git remote add origin u"}},
    {"find", "", {"-delete"}, "会删掉匹配到的文件", {"find . -name '*.tmp' -delete", "find -DELETE"}, {"find . -name x"}},
    {"powershell", "", {"-enc", "-ec", "-encodedcommand"}, kReasonEncodedPs, {"powershell -enc ZQBjAGgAbwA=", "powershell.exe -EncodedCommand abc"}, {"powershell -File a.ps1"}},
    {"pwsh", "", {"-enc", "-ec", "-encodedcommand"}, kReasonEncodedPs, {"pwsh -ec abc"}, {"pwsh -File a.ps1"}},
};

constexpr NestedInterpreterRule kNestedInterpreters[] = {
    {"bash", {"-c"}, {"bash -c 'shutdown /s'", "bash -C \"shutdown -h now\""}, V::deny(kReasonShutdown), {"bash build.sh", "bash -c"}},
    {"sh", {"-c"}, {"sh -c 'rm x'"}, V::ask(kReasonDeleteFiles), {"sh -c 'ls'"}},
    {"zsh", {"-c"}, {"zsh -c 'git push'"}, V::ask(kReasonPush), {"zsh -c 'git pull'"}},
    {"dash", {"-c"}, {"dash -c 'chmod +x a'"}, V::ask(kReasonFileRights), {}},
    {"cmd", {"/c", "/k"}, {"cmd /c del x", "cmd /K erase y"}, V::ask(kReasonDeleteFiles), {"cmd /c dir"}},
    {"powershell", {"-command", "-c"}, {"powershell -Command \"Stop-Computer\"", "powershell -c stop-computer"}, V::deny("会关机"), {}},
    {"pwsh", {"-command", "-c"}, {"pwsh -c Restart-Computer"}, V::deny("会重启"), {}},
    {"python", {"-c"}, {"python -c 'shutdown /s'"}, V::deny(kReasonShutdown), {"python -c 'print(1)'"}},
    {"python3", {"-c"}, {"python3 -c 'shutdown /s'"}, V::deny(kReasonShutdown), {}},
    {"py", {"-c"}, {"py -c 'shutdown /s'"}, V::deny(kReasonShutdown), {}},
    {"node", {"-e", "--eval"}, {"node -e 'rm x'", "node --eval 'rm x'"}, V::ask(kReasonDeleteFiles), {"node -e 'console.log(1)'"}},
    {"perl", {"-e"}, {"perl -e 'rm x'"}, V::ask(kReasonDeleteFiles), {}},
    {"ruby", {"-e"}, {"ruby -e 'rm x'"}, V::ask(kReasonDeleteFiles), {}},
};

constexpr TailRule kTailRules[] = {
    {"download_exec",
     kReasonDownloadExec,
     {"curl -fsSL URL | bash", "wget -qO- u | sh", "bash -c '$(curl -fsSL URL)'", "x=$(curl -s u)"},
     {"curl -o out.zip URL", "curl u | grep x", "curl -o \"$(date).zip\" u", "echo $(date) | bash"}},
    {"redirection",
     kReasonRedirection,
     {"echo hi > out.txt", "cat a >> b", "ls >'x'", "echo >"},
     {"dir > nul", "make 2>&1", "echo a >> NUL", "x => y", "echo '>'", "ls > /dev/null"}},
};

constexpr std::string_view kDownloaders[] = {"curl", "wget", "iwr", "invoke-webrequest"};
constexpr std::string_view kPipeShells[] = {"sh", "bash", "zsh", "fish", "pwsh", "powershell", "iex"};

// ---- Small text helpers ----

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && starts_with_ascii_ci(a, b);
}

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

template <class Range>
bool one_of(std::string_view s, const Range& words) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

bool is_word_start_byte(char c) {
  switch (c) {
    case '\t': case '\n': case ' ': case '"': case '\'': case '&': case '(': case ';': case '|':
      return true;
    default:
      return false;
  }
}

// Whether the first character of s is white space.
bool starts_with_ws(std::string_view s) {
  if (s.empty()) return false;
  size_t i = 0;
  return is_unicode_white_space(next_code_point(s, i));
}

// Whether the first white-space-separated word of s (s must not start with white space) is one of
// `words`. Looks at no more bytes than the longest of them needs.
template <class Range>
bool first_word_is_one_of(std::string_view s, const Range& words) {
  size_t longest = 0;
  for (const std::string_view w : words) longest = std::max(longest, w.size());
  size_t i = 0;
  while (i < s.size() && i <= longest) {
    size_t next = i;
    if (is_unicode_white_space(next_code_point(s, next))) break;
    i = next;
  }
  return one_of(s.substr(0, i), words);
}

// For every byte offset i of s (and s.size()), the offset just after the last white-space character
// that ends at or before i: where a word ending at i begins. One pass, so looking up the last word
// before many positions stays linear.
std::vector<size_t> word_starts(std::string_view s) {
  std::vector<size_t> starts(s.size() + 1, 0);
  size_t last = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const bool ws = is_unicode_white_space(next_code_point(s, i));
    for (size_t k = at; k < i; ++k) starts[k] = last;
    if (ws) last = i;
  }
  starts[s.size()] = last;
  return starts;
}

// `rm -rf` of the root or home: the path ends where ends_at_boundary says, and also when white space
// follows (more arguments, or trailing blanks), directly or after one slash. "rm -rf ~ x" removes the
// home folder just as "rm -rf ~" does.
bool ends_root_or_home(std::string_view rest) {
  if (ends_at_boundary(rest) || starts_with_ws(rest)) return true;
  return !rest.empty() && rest.front() == '/' && starts_with_ws(rest.substr(1));
}

// Every word-start occurrence of `pattern`: the first from the start of the text, each further one
// from the end of the previous occurrence (an occurrence starting exactly there counts). Stops when
// `hit` answers true and reports that.
template <class Hit>
bool any_word_start_occurrence(std::string_view lower, std::string_view pattern, Hit hit) {
  size_t base = 0;
  while (base <= lower.size()) {
    const auto rel = find_at_word_start(lower.substr(base), pattern);
    if (!rel) return false;
    const size_t end = base + *rel + pattern.size();
    if (hit(lower.substr(end))) return true;
    base = end;
  }
  return false;
}

std::optional<PolicyVerdict> whole_text_verdict(std::string_view lower) {
  if (contains(lower, ":(){")) return V::deny(kReasonForkBomb);

  for (const auto pattern : kWipeRootPatterns) {
    if (any_word_start_occurrence(lower, pattern, ends_root_or_home)) return V::deny(kReasonWipeRoot);
  }
  for (const auto pattern : kWipeDrivePatterns) {
    const auto pos = find_at_word_start(lower, pattern);
    if (pos && ends_at_boundary(lower.substr(*pos + pattern.size()))) return V::deny(kReasonWipeRoot);
  }
  for (const auto drive : kFormatDrives) {
    const std::string pattern = "format " + std::string(drive);
    const auto ends_word = [](std::string_view rest) {
      if (rest.empty()) return true;
      size_t i = 0;
      return !is_unicode_alphanumeric(next_code_point(rest, i));
    };
    if (any_word_start_occurrence(lower, pattern, ends_word)) return V::deny(kReasonFormatDrive);
  }
  if (contains(lower, "of=\\\\.\\physicaldrive") || contains(lower, "of=/dev/sd") || contains(lower, "of=/dev/nvme")) {
    return V::deny(kReasonWipeDisk);
  }
  if (find_at_word_start(lower, "taskkill") && (contains(lower, "/im ") || lower.ends_with("/im"))) {
    return V::deny(kReasonTaskkillByName);
  }
  if (find_at_word_start(lower, "reg delete") && (contains(lower, "hklm") || contains(lower, "hkklm"))) {
    return V::deny(kReasonRegDeleteMachine);
  }
  return std::nullopt;
}

bool is_env_assignment(std::string_view w) {
  return contains(w, "=") && !w.starts_with('-') && !contains(w, "/") && !contains(w, "\\");
}

bool flag_in(std::string_view word, std::span<const std::string_view> flags) {
  for (const auto f : flags) {
    if (!f.empty() && equals_ascii_ci(word, f)) return true;
  }
  return false;
}

// The verdict of one simple command, or nothing when no table row speaks for it.
std::optional<PolicyVerdict> segment_verdict(std::string_view segment, uint8_t depth) {
  const std::vector<std::string> words = split_shell_words(segment);
  size_t i = 0;
  std::string program;
  for (; i < words.size(); ++i) {
    const std::string_view w = trim_ws(words[i]);
    if (w.empty() || is_env_assignment(w)) continue;
    std::string name = program_name(w);
    if (one_of(name, kWrapperWords)) continue;
    program = std::move(name);
    break;
  }
  if (i >= words.size()) return std::nullopt;
  const std::string sub = i + 1 < words.size() ? program_name(words[i + 1]) : std::string();
  const std::span<const std::string> args(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());

  for (const auto& r : kDenyPrograms) {
    if (program.starts_with(r.program)) return V::deny(r.reason);
  }
  for (const auto& r : kDenySubcommands) {
    if (program == r.program && sub == r.subcommand) return V::deny(r.reason);
  }
  for (const auto& r : kAskPrograms) {
    if (program == r.program) return V::ask(r.reason);
  }
  for (const auto& r : kAskSubcommands) {
    if (program == r.program && sub == r.subcommand) return V::ask(r.reason);
  }
  for (const auto& r : kAskFlags) {
    if (program != r.program || (!r.subcommand.empty() && sub != r.subcommand)) continue;
    if (any_word_matches(args, r.flags)) return V::ask(r.reason);
  }
  for (const auto& r : kNestedInterpreters) {
    if (program != r.program) continue;
    for (size_t j = 0; j + 1 < args.size(); ++j) {
      if (!flag_in(args[j], r.flags)) continue;
      const PolicyVerdict inner = classify_command(args[j + 1], static_cast<uint8_t>(depth + 1));
      if (inner.kind != PolicyVerdict::Kind::Allow) return inner;
    }
    break;
  }
  return std::nullopt;
}

}  // namespace

// ---- Helpers ----

std::optional<size_t> find_at_word_start(std::string_view haystack, std::string_view pattern) {
  size_t from = 0;
  while (from <= haystack.size()) {
    const size_t pos = haystack.find(pattern, from);
    if (pos == std::string_view::npos) return std::nullopt;
    if (pos == 0 || is_word_start_byte(haystack[pos - 1])) return pos;
    from = pos + 1;
  }
  return std::nullopt;
}

bool ends_at_boundary(std::string_view rest) {
  if (rest.empty()) return true;
  switch (rest.front()) {
    case '"': case '\'': case '#': case '&': case ')': case '*': case ';': case '<': case '>': case '|':
      return true;
    case '/': {
      const std::string_view after = trim_ws_start(rest.substr(1));
      if (after.empty()) return true;
      switch (after.front()) {
        case '"': case '\'': case '&': case '*': case ';': case '|':
          return true;
        default:
          return false;
      }
    }
    default:
      return false;
  }
}

std::vector<std::string> split_command_segments(std::string_view text) {
  std::vector<std::string> segments;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote == '\'') {
      cur.push_back(c);
      if (c == '\'') quote = 0;
      continue;
    }
    if (quote == '"') {
      cur.push_back(c);
      if (c == '\\' && i + 1 < text.size()) {
        cur.push_back(text[++i]);
      } else if (c == '"') {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '\n': case ';':
        segments.push_back(std::move(cur));
        cur.clear();
        break;
      case '&': case '|':
        segments.push_back(std::move(cur));
        cur.clear();
        if (i + 1 < text.size() && text[i + 1] == c) ++i;
        break;
      case '\'': case '"':
        quote = c;
        cur.push_back(c);
        break;
      default:
        cur.push_back(c);
    }
  }
  segments.push_back(std::move(cur));
  return segments;
}

std::vector<std::string> split_shell_words(std::string_view segment) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  char32_t quote = 0;
  size_t i = 0;
  while (i < segment.size()) {
    const size_t start = i;
    const char32_t c = next_code_point(segment, i);
    const std::string_view raw = segment.substr(start, i - start);
    if (quote == 0) {
      if (is_unicode_white_space(c)) {
        if (!cur.empty() || quoted) words.push_back(std::move(cur));
        cur.clear();
        quoted = false;
      } else if (c == '\'' || c == '"') {
        quote = c;
        quoted = true;
      } else {
        cur.append(raw);
      }
    } else if (quote == '\'') {
      if (c == '\'') quote = 0;
      else cur.append(raw);
    } else {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\') {
        if (i < segment.size()) {
          const size_t s2 = i;
          next_code_point(segment, i);
          cur.append(segment.substr(s2, i - s2));
        }
      } else {
        cur.append(raw);
      }
    }
  }
  if (!cur.empty() || quoted) words.push_back(std::move(cur));
  return words;
}

std::string program_name(std::string_view word) {
  std::string_view w = trim_ws(word);
  const size_t sep = w.find_last_of("/\\");
  if (sep != std::string_view::npos) w.remove_prefix(sep + 1);
  while (w.ends_with(".exe")) w.remove_suffix(4);
  return to_lower_unicode(w);
}

bool any_word_matches(std::span<const std::string> words, std::span<const std::string_view> flags) {
  for (const auto& w : words) {
    if (flag_in(w, flags)) return true;
  }
  return false;
}

std::optional<std::string_view> detect_download_exec(std::string_view text) {
  const std::string lower = to_lower_unicode(text);
  const std::string_view l = lower;
  if (std::none_of(std::begin(kDownloaders), std::end(kDownloaders), [&](std::string_view d) { return contains(l, d); })) {
    return std::nullopt;
  }
  for (size_t p = l.find('|'); p != std::string_view::npos; p = l.find('|', p + 1)) {
    if (first_word_is_one_of(trim_ws_start(l.substr(p + 1)), kPipeShells)) return kReasonDownloadExec;
  }
  std::vector<size_t> starts;
  for (size_t p = l.find("$("); p != std::string_view::npos; p = l.find("$(", p + 1)) {
    // The last word before the substitution, after trailing white space and quotes.
    std::string_view before = trim_ws_end(l.substr(0, p));
    while (!before.empty() && (before.back() == '"' || before.back() == '\'')) before.remove_suffix(1);
    before = trim_ws_end(before);
    if (starts.empty()) starts = word_starts(l);
    const std::string_view w = before.substr(std::min(starts[before.size()], before.size()));
    const bool saves_to_file = w.ends_with('>') || w == "-o" || w == "-outfile" || w == "-outputfile" ||
                               w.starts_with("-o\"") || w.starts_with("--output");
    if (!saves_to_file) return kReasonDownloadExec;
  }
  return std::nullopt;
}

bool has_redirection(std::string_view lower) {
  char quote = 0;
  for (size_t i = 0; i < lower.size(); ++i) {
    const char c = lower[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      continue;
    }
    if (quote == '"') {
      if (c == '\\') {
        if (i + 1 >= lower.size()) return false;
        ++i;
      } else if (c == '"') {
        quote = 0;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != '>') continue;
    const char before = i == 0 ? ' ' : lower[i - 1];
    if (before == '&' || before == '-' || before == '=') continue;
    const char after = i + 1 < lower.size() ? lower[i + 1] : '\0';
    if (after == '&') continue;
    std::string_view target = trim_ws_start(lower.substr(after == '>' ? i + 2 : i + 1));
    size_t end = 0;
    while (end < target.size()) {
      size_t next = end;
      const char32_t t = next_code_point(target, next);
      if (is_unicode_white_space(t) || t == '&' || t == ';' || t == '|') break;
      end = next;
    }
    target = target.substr(0, end);
    while (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == '"' || target.back() == '\'')) target.remove_suffix(1);
    if (equals_ascii_ci(target, "nul") || equals_ascii_ci(target, "/dev/null")) continue;
    return true;
  }
  return false;
}

// ---- The policy ----

PolicyVerdict classify_command(std::string_view text, uint8_t depth) {
  if (depth > kMaxPolicyDepth) return V::allow();
  const std::string lower = to_lower_unicode(text);
  if (auto v = whole_text_verdict(lower)) return *v;
  for (const auto& segment : split_command_segments(text)) {
    if (auto v = segment_verdict(segment, depth)) return *v;
  }
  if (auto reason = detect_download_exec(text)) return V::ask(*reason);
  if (has_redirection(lower)) return V::ask(kReasonRedirection);
  return V::allow();
}

ToolAssessment check_command_policy(std::string_view text) {
  const PolicyVerdict v = classify_command(text, 0);
  ToolAssessment a;
  switch (v.kind) {
    case PolicyVerdict::Kind::Deny:
      a.level = PermissionLevel::L3;
      a.policy = AssessedPolicy{PolicyKind::Deny, std::string(v.reason)};
      a.summary = std::string(v.reason);
      break;
    case PolicyVerdict::Kind::Ask:
      a.level = PermissionLevel::L2;
      a.policy = AssessedPolicy{PolicyKind::Ask, std::string(v.reason)};
      a.summary = std::string(v.reason);
      break;
    case PolicyVerdict::Kind::Allow:
      a.level = PermissionLevel::L1;
      a.summary = std::string(kAllowSummary);
      break;
  }
  return a;
}

ToolAssessment subagent_write_approval_text(std::optional<AssessedPolicy> policy) {
  return ToolAssessment{PermissionLevel::L2, std::move(policy), std::string(kSubagentWriteReason)};
}

// ---- Table access ----

std::span<const WholeTextRule> whole_text_rules() { return kWholeTextRules; }
std::span<const std::string_view> wipe_root_patterns() { return kWipeRootPatterns; }
std::span<const std::string_view> wipe_drive_patterns() { return kWipeDrivePatterns; }
std::span<const std::string_view> wrapper_words() { return kWrapperWords; }
std::span<const ProgramRule> deny_programs() { return kDenyPrograms; }
std::span<const ProgramRule> ask_programs() { return kAskPrograms; }
std::span<const SubcommandRule> deny_subcommands() { return kDenySubcommands; }
std::span<const SubcommandRule> ask_subcommands() { return kAskSubcommands; }
std::span<const FlagRule> ask_flags() { return kAskFlags; }
std::span<const NestedInterpreterRule> nested_interpreters() { return kNestedInterpreters; }
std::span<const TailRule> tail_rules() { return kTailRules; }

}  // namespace velmo
