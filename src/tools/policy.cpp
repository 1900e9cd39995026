/*
 * Judges a shell command line as allow, ask or deny. classify_command first tries the whole-text
 * rules on the lower-cased text, then cuts the text into simple commands, finds the program each
 * one runs and looks it up in the tables. Scripts handed to interpreters, wrappers or exec options
 * go back through classify_command one level deeper. The strictest verdict wins and a denial ends
 * the search; downloads and redirections are considered for the whole text only when no command
 * drew a verdict. check_command_policy turns the result into a tool assessment.
 */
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
// Shared by the shutdown row and by the interpreter rows whose sample scripts run shutdown, so
// both give the same text.
constexpr std::string_view kReasonShutdown = "会关机或重启";
constexpr std::string_view kReasonPush = "会把代码推到远端仓库";

// ---- Tables ----

constexpr WholeTextRule kWholeTextRules[] = {
    {"fork_bomb",
     kReasonForkBomb,
     {":(){ :|:& };:", "bash -c ':(){ :|:& };:'", "f(){ f|f& };f", ": () { : | : & } ; :",
      "bomb() { bomb | bomb & }; bomb", "function f { f|f & }; f"},
     {"echo ok", ": ( ) {", "f(){ echo hi; }; f", "g(){ ls | grep x & }; g"}},
    {"wipe_root_or_home",
     kReasonWipeRoot,
     {"rm -rf /", "rm -rf /*", "ls; rm -rf ~", "echo 'rm -rf /'", "sudo rm -fr $HOME", "rm -rf ~ ",
      "rm -rf \"$HOME\"", "rm -r -f ${HOME}", "rm --recursive --force -- /.", "timeout 5 rm -Rf ~/"},
     {"rm -rf /tmp/x", "rm -rf ~/projects/x", "xrm -rf /", "rm -rf $home/build", "rm -r /", "rm -f ~/x"}},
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
// Written in lower case, because they are sought in lower-cased text. Each ends with the root's
// backslash, and ends_at_boundary judges what follows: "c:\*" matches, "c:\temp" does not.
constexpr std::string_view kWipeDrivePatterns[] = {
    "del /f /s /q c:\\", "del /f /s /q d:\\", "del /s /q c:\\", "del /s /q d:\\",
    "remove-item -recurse -force c:\\", "remove-item -recurse -force d:\\", "remove-item -r -force c:\\",
    "remove-item -r -force d:\\",
};
// Only these two drives are denied outright. "format e:" passes this rule and is asked about
// through kAskPrograms.
constexpr std::string_view kFormatDrives[] = {"c:", "d:"};

// Programs that run another program given in their arguments. After the name come the options that
// take a separate value, the options whose value is itself a command line, the number of plain
// operands before the real command, and sample commands. In "timeout -s KILL -k 1 5s rm x" the two
// options take their values, "5s" is the one operand, and "rm" is the program to judge. An option
// missing from the value list would make its value look like the program.
constexpr WrapperRule kWrappers[] = {
    {"env", {"-u", "-C", "-P", "--unset", "--chdir"}, {"-S", "--split-string"}, 0,
     {"env A=1 rm x", "env -i -u PATH rm x", "env -C /tmp rm x", "env -S 'rm x'"}},
    {"sudo",
     {"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-T", "-U", "--user", "--group", "--chdir", "--prompt"},
     {}, 0, {"sudo rm x", "sudo -u root rm x", "sudo -E -- rm x", "sudo --user=root rm x"}},
    {"time", {"-f", "-o", "--format", "--output"}, {}, 0, {"time rm x", "time -p rm x", "time -f %e rm x"}},
    {"exec", {"-a"}, {}, 0, {"exec rm x", "exec -a name rm x", "exec -c rm x"}},
    {"nice", {"-n", "--adjustment"}, {}, 0, {"nice rm x", "nice -n 10 rm x", "nice -5 rm x"}},
    {"nohup", {}, {}, 0, {"nohup rm x"}},
    {"xargs",
     {"-a", "-d", "-E", "-I", "-L", "-n", "-P", "-s", "--arg-file", "--delimiter", "--max-lines", "--max-args",
      "--max-procs", "--max-chars"},
     {}, 0, {"ls | xargs rm", "find . -print0 | xargs -0 -n 1 rm", "xargs -I {} rm {}", "xargs -P 4 -- rm"}},
    {"start", {}, {}, 0, {"start rm x"}},
    {"command", {}, {}, 0, {"command rm x", "command -p rm x"}},
    {"timeout", {"-s", "-k", "--signal", "--kill-after"}, {}, 1,
     {"timeout 5 rm x", "timeout -s KILL -k 1 5s rm x", "timeout --preserve-status 5 rm x"}},
    {"stdbuf", {"-i", "-o", "-e", "--input", "--output", "--error"}, {}, 0, {"stdbuf -o L rm x", "stdbuf -oL rm x"}},
    {"doas", {"-u", "-C"}, {}, 0, {"doas rm x", "doas -u root rm x"}},
};

// The terminators list several spellings because split_shell_words keeps an unquoted backslash: \;
// arrives as it stands. The lone backslash is what remains of it when split_simple_commands has
// cut at the escaped semicolon.
constexpr ExecOptionRule kExecOptions[] = {
    {"find", {"-exec", "-execdir", "-ok", "-okdir"}, {";", "\\;", "+", "\\"},
     {"find . -name v -exec rm {} +", "find . -execdir rm {} \\;", "find . -ok rm {} ';'", "find . -exec ls {} \\; -exec rm {} +"}},
};

// Compared exactly and only as whole words. "--git-dir .git" therefore skips two words, while
// "--git-dir=.git" carries its value along and skips one.
constexpr std::string_view kGitGlobalArgOptions[] = {"-C", "-c", "--git-dir", "--work-tree", "--namespace",
                                                     "--config-env", "--super-prefix", "--attr-source"};

// Words that only open or steer a compound command; the program follows them.
constexpr std::string_view kLeadingShellWords[] = {"!", "{", "}", "if", "then", "else", "elif", "do", "while", "until"};

// Matched by prefix, unlike the ask table, so that "mkfs" covers "mkfs.ext4" and "shutdown" covers
// "shutdown.com". A short entry added here would catch each longer program name that starts with
// it.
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

// Both words must be equal to the entries: "net use" is not "net user" and passes.
constexpr SubcommandRule kDenySubcommands[] = {
    {"net", "user", "会改动系统账户", {"net user bob /add", "NET USER"}, {"net view", "net use z: \\\\srv\\share"}},
    {"net", "localgroup", "会改动用户组", {"net localgroup administrators bob /add"}, {"net start"}},
};

// Matched by the exact program name, after the deny tables have had their turn. Some commands
// never get this far: "format c:" and "dd ... of=/dev/sda" are denied earlier by the whole-text
// rules, so these rows catch the remaining uses.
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

// The sub-command is compared after git's global options have been skipped. In "git -C push pull"
// the word "push" is the value of -C, so the sub-command is "pull" and no row matches.
constexpr SubcommandRule kAskSubcommands[] = {
    {"reg", "add", "会改注册表", {"reg add HKCU\\x /v y"}, {"reg query hkcu\\x"}},
    {"reg", "delete", "会删除注册表项", {"reg delete hkcu\\x"}, {"reg delete hklm\\x"}},
    {"reg", "import", "会导入注册表项", {"reg import a.reg"}, {}},
    {"sc", "delete", "会删除系统服务", {"sc delete svc"}, {"sc query svc"}},
    {"sc", "config", "会改动系统服务配置", {"sc config svc start= disabled"}, {}},
    {"sc", "stop", "会停掉系统服务", {"sc stop svc"}, {}},
    {"git", "push", kReasonPush,
     {"git push", "git push --force", "git push -f origin main", "git -C . push --force origin main",
      "git --git-dir=.git --work-tree . push", "git -c core.x=1 --no-pager push"},
     {"git pull", "git -C push pull"}},
    {"git", "clean", "会删掉未跟踪的文件", {"git clean -fdx", "git -C . clean -n"}, {}},
    {"git", "stash", "会改动暂存区", {"git stash", "git stash drop"}, {}},
    {"npm", "publish", kReasonPublish, {"npm publish"}, {"npm install"}},
    {"cargo", "publish", kReasonPublish, {"cargo publish --dry-run"}, {"cargo build"}},
    {"pip", "uninstall", "会卸载 Python 包", {"pip uninstall -y requests"}, {"pip install requests"}},
};

// A row with flags asks when one of them occurs from the sub-command on, ignoring ASCII case. A
// row without flags asks unless an exactly spelled `unless` word occurs. "git restore --staged
// a.txt" therefore passes, but adding --worktree asks through the row of its own, which the
// exemption does not touch. Exact case matters for the exemption because -S and -s are different
// options of git restore.
constexpr FlagRule kAskFlags[] = {
    {"git", "reset", {"--hard", "--har", "--ha"}, "会丢弃所有未提交的本地改动",
     {"git reset --hard", "git reset --HARD HEAD~1", "git -C . reset --hard", "git -c a.b=c --no-pager reset --har"},
     {"git reset --soft HEAD~1", "git reset HEAD a.txt"}},
    {"git", "checkout", {"--", ".", "./", ":/"}, kReasonDiscardFile,
     {"git checkout -- a.txt", "git checkout .", "git -C sub checkout -- .", "git checkout HEAD -- a.txt"},
     {"git checkout main", "git -C . checkout main"}},
    {"git", "restore", {"--source"}, kReasonDiscardFile, {"git restore --source HEAD~1 a.txt"}, {}},
    {"git", "restore", {"--worktree", "-W"}, kReasonDiscardFile, {"git restore --staged --worktree a.txt", "git restore -S -W ."}, {}},
    {"git", "restore", {}, kReasonDiscardFile, {"git restore a.txt", "git restore .", "git -C x restore -s HEAD a"},
     {"git restore --staged a.txt", "git restore -S ."}, {"--staged", "-S"}},
    {"git", "branch", {"-d", "-D", "--delete"}, "会删除分支", {"git branch -D x", "git branch --delete x"}, {"git branch x"}},
    {"git", "tag", {"-d", "--delete"}, "会删除标签", {"git tag -d v1"}, {"git tag v1"}},
    {"git", "remote", {"remove", "rm"}, "会删掉远端配置", {"git remote remove origin", "git remote rm origin"}, {"git remote add origin u"}},
    {"find", "", {"-delete"}, "会删掉匹配到的文件", {"find . -name '*.tmp' -delete", "find -DELETE"}, {"find . -name x"}},
    {"powershell", "", {"-enc", "-ec", "-encodedcommand"}, kReasonEncodedPs, {"powershell -enc ZQBjAGgAbwA=", "powershell.exe -EncodedCommand abc"}, {"powershell -File a.ps1"}},
    {"pwsh", "", {"-enc", "-ec", "-encodedcommand"}, kReasonEncodedPs, {"pwsh -ec abc"}, {"pwsh -File a.ps1"}},
};

// The verdict in each row is the one its sample commands lead to. A final `false` turns off the
// reading of run-together letters: otherwise PowerShell's "-ExecutionPolicy" would count as
// holding "-c", and the word after it would be judged as a script.
constexpr NestedInterpreterRule kNestedInterpreters[] = {
    {"bash", {"-c"}, {"bash -c 'shutdown /s'", "bash -C \"shutdown -h now\"", "bash -lc 'shutdown'"}, V::deny(kReasonShutdown), {"bash build.sh", "bash -c", "bash -lx build.sh"}},
    {"sh", {"-c"}, {"sh -c 'rm x'", "sh -ec 'rm x'", "sh -xc 'rm x'"}, V::ask(kReasonDeleteFiles), {"sh -c 'ls'", "sh -e run.sh"}},
    {"zsh", {"-c"}, {"zsh -c 'git push'"}, V::ask(kReasonPush), {"zsh -c 'git pull'"}},
    {"dash", {"-c"}, {"dash -c 'chmod +x a'"}, V::ask(kReasonFileRights), {}},
    {"cmd", {"/c", "/k"}, {"cmd /c del x", "cmd /K erase y"}, V::ask(kReasonDeleteFiles), {"cmd /c dir"}, false},
    {"powershell", {"-command", "-c"}, {"powershell -Command \"Stop-Computer\"", "powershell -c stop-computer"}, V::deny("会关机"), {}, false},
    {"pwsh", {"-command", "-c"}, {"pwsh -c Restart-Computer"}, V::deny("会重启"), {}, false},
    {"python", {"-c"}, {"python -c 'shutdown /s'", "python -Bc 'shutdown /s'"}, V::deny(kReasonShutdown), {"python -c 'print(1)'"}},
    {"python3", {"-c"}, {"python3 -c 'shutdown /s'"}, V::deny(kReasonShutdown), {}},
    {"py", {"-c"}, {"py -c 'shutdown /s'"}, V::deny(kReasonShutdown), {}},
    {"node", {"-e", "--eval"}, {"node -e 'rm x'", "node --eval 'rm x'"}, V::ask(kReasonDeleteFiles), {"node -e 'console.log(1)'"}},
    {"perl", {"-e"}, {"perl -e 'rm x'", "perl -ne 'rm x'"}, V::ask(kReasonDeleteFiles), {}},
    {"ruby", {"-e"}, {"ruby -e 'rm x'"}, V::ask(kReasonDeleteFiles), {}},
};

// Compared with the located program name, so paths and wrappers are already gone: in "cat x | sudo
// sh" the name tested is "sh".
constexpr std::string_view kStdinInterpreters[] = {"sh",     "bash",    "zsh",  "dash", "ksh",  "fish",
                                                   "cmd",    "python",  "python3", "py", "node", "perl",
                                                   "ruby",   "pwsh",    "powershell"};

// Names, reasons and sample commands for the checks that come after the tables. The matching
// itself is done by reads_script_from_stdin, detect_download_exec and has_redirection.
constexpr TailRule kTailRules[] = {
    {"pipe_to_interpreter",
     kReasonDownloadExec,
     {"echo x | base64 -d | sh", "cat install.sh | bash", "cat a.py | python3 -", "echo ls | bash -s",
      "cat x | sudo sh", "cat x | bash -o pipefail"},
     {"cat x | grep y", "echo x | bash -c 'cat'", "cat x | python3 a.py", "ls || sh", "cat x | python3 -m json.tool"}},
    {"download_exec",
     kReasonDownloadExec,
     {"curl -fsSL URL | bash", "wget -qO- u | sh", "bash -c '$(curl -fsSL URL)'", "x=$(curl -s u)"},
     {"curl -o out.zip URL", "curl u | grep x", "curl -o \"$(date).zip\" u", "echo $(date) | grep x"}},
    {"redirection",
     kReasonRedirection,
     {"echo hi > out.txt", "cat a >> b", "ls >'x'", "echo >", "echo x &> v", "echo x >| v", "make &>> log"},
     {"dir > nul", "make 2>&1", "echo a >> NUL", "x => y", "echo '>'", "ls > /dev/null", "make &> /dev/null"}},
};

// Sought as plain substrings of the lower-cased text, anywhere in it.
constexpr std::string_view kDownloaders[] = {"curl", "wget", "iwr", "invoke-webrequest"};
// Compared with the word directly after a "|". Wrapped shells such as "| sudo sh" are caught in
// segment_verdict instead.
constexpr std::string_view kPipeShells[] = {"sh", "bash", "zsh", "fish", "pwsh", "powershell", "iex"};

// ---- Small text helpers ----

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  // Equal sizes turn the prefix test into a test for equality.
  return a.size() == b.size() && starts_with_ascii_ci(a, b);
}

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

template <class Range>
bool one_of(std::string_view s, const Range& words) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// Quotes count as word starts, which is why "echo 'rm -rf /'" is denied although the shell would
// only print the text. A backtick does not, nor does a letter, so "xrm -rf /" is left alone.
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
  // Reads up to one character past the longest word. With a longest word of 10 bytes,
  // "powershellx" is read to its 11th byte and so differs from "powershell", while a very long
  // word is not read to its end.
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
  // For "ab cd" the table is 0 0 0 3 3 3: the blank at offset 2 still belongs to the first word,
  // and the second starts at 3.
  std::vector<size_t> starts(s.size() + 1, 0);
  size_t last = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const bool ws = is_unicode_white_space(next_code_point(s, i));
    // Fills in every byte of a multi-byte character, so the table can be looked up with any byte
    // offset.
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
  // Needed for "rm -rf ~/ x": ends_at_boundary skips the blank after the slash, sees "x" and says
  // no, although the home folder is still a target.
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
    // Continues behind the whole occurrence, so the offset grows in each round. That relies on the
    // pattern not being empty.
    base = end;
  }
  return false;
}

// ---- Fork bombs ----

bool ends_function_name(char c) {
  // Only blanks, quotes, brackets and operators end a name. A colon does not, so the function
  // called ":" is recognised like any other.
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case ';': case '&': case '|': case '(': case ')': case '{': case '}':
    case '<': case '>': case '`': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

// Returns s.size() when nothing but blanks is left, so callers test the index before reading
// there.
size_t skip_blanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The body (after "{", up to "}") pipes a call of `name` into another and puts one in the background.
bool body_forks_itself(std::string_view body, std::string_view name) {
  // Removing the blanks makes one comparison cover each spacing: "bomb | bomb &" becomes
  // "bomb|bomb&", which holds both "bomb|bomb" and "&".
  std::string compact;
  for (const char c : body) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') compact.push_back(c);
  }
  const std::string piped = std::string(name) + "|" + std::string(name);
  return contains(compact, piped) && contains(compact, "&");
}

// The body up to its "}" (or up to a "{" that would open another body, so no text is read twice).
std::string_view function_body(std::string_view lower, size_t open_brace) {
  // Without a closing brace the body runs to the end of the text, so an unfinished definition is
  // still examined.
  const size_t close = lower.find_first_of("{}", open_brace + 1);
  return lower.substr(open_brace + 1, close == std::string_view::npos ? std::string_view::npos : close - open_brace - 1);
}

// A function that calls itself in a pipe in the background, whatever its name and spacing:
// "name() { name | name & }" and "function name { ... }".
bool defines_fork_bomb(std::string_view lower) {
  // Looks for "(", ")" and "{" with optional blanks between them, then reads the name backwards
  // from the "(". For ": () { : | : & } ; :" the name is ":" and the compacted body ":|:&", which
  // is a fork bomb.
  for (size_t p = lower.find('('); p != std::string_view::npos; p = lower.find('(', p + 1)) {
    size_t q = skip_blanks(lower, p + 1);
    if (q >= lower.size() || lower[q] != ')') continue;
    q = skip_blanks(lower, q + 1);
    if (q >= lower.size() || lower[q] != '{') continue;
    size_t end = p;
    while (end > 0 && (lower[end - 1] == ' ' || lower[end - 1] == '\t')) --end;
    size_t begin = end;
    while (begin > 0 && !ends_function_name(lower[begin - 1])) --begin;
    const std::string_view name = lower.substr(begin, end - begin);
    if (!name.empty() && body_forks_itself(function_body(lower, q), name)) return true;
  }
  for (size_t at = lower.find("function"); at != std::string_view::npos; at = lower.find("function", at + 1)) {
    // "function" must start a word of its own, so "myfunction" is not taken for the keyword.
    if (at > 0 && !ends_function_name(lower[at - 1])) continue;
    const size_t i = at + 8;
    const size_t name_at = skip_blanks(lower, i);
    // At least one blank must separate the keyword from the name.
    if (name_at == i) continue;
    size_t name_end = name_at;
    while (name_end < lower.size() && !ends_function_name(lower[name_end])) ++name_end;
    const std::string_view name = lower.substr(name_at, name_end - name_at);
    size_t q = skip_blanks(lower, name_end);
    // The brackets are optional in this form. A spaced pair, "( )", stops this branch at the "(",
    // but the first loop has already read such a definition.
    if (lower.substr(q).starts_with("()")) q = skip_blanks(lower, q + 2);
    if (name.empty() || q >= lower.size() || lower[q] != '{') continue;
    if (body_forks_itself(function_body(lower, q), name)) return true;
  }
  return false;
}

// Expects lower-cased text, since the patterns are in lower case and compared byte by byte. It
// gives a denial or nothing. classify_command calls it on the whole text, and segment_verdict
// calls it again on each simple command.
std::optional<PolicyVerdict> whole_text_verdict(std::string_view lower) {
  if (contains(lower, ":(){") || defines_fork_bomb(lower)) return V::deny(kReasonForkBomb);

  // Every occurrence is tried, because a harmless one may come first: in "rm -rf /tmp/x; rm -rf /"
  // the first leaves "tmp/x; ..." and fails, the second leaves nothing and is denied.
  for (const auto pattern : kWipeRootPatterns) {
    if (any_word_start_occurrence(lower, pattern, ends_root_or_home)) return V::deny(kReasonWipeRoot);
  }
  for (const auto pattern : kWipeDrivePatterns) {
    const auto pos = find_at_word_start(lower, pattern);
    if (pos && ends_at_boundary(lower.substr(*pos + pattern.size()))) return V::deny(kReasonWipeRoot);
  }
  for (const auto drive : kFormatDrives) {
    const std::string pattern = "format " + std::string(drive);
    // The drive must end the word: "format c:x" goes on with a letter and is not matched, "format
    // c: /q" is.
    const auto ends_word = [](std::string_view rest) {
      if (rest.empty()) return true;
      size_t i = 0;
      return !is_unicode_alphanumeric(next_code_point(rest, i));
    };
    if (any_word_start_occurrence(lower, pattern, ends_word)) return V::deny(kReasonFormatDrive);
  }
  // Prefixes of device names, so partitions such as /dev/sda1 match as well.
  if (contains(lower, "of=\\\\.\\physicaldrive") || contains(lower, "of=/dev/sd") || contains(lower, "of=/dev/nvme")) {
    return V::deny(kReasonWipeDisk);
  }
  // The switch counts when a blank follows it or when it ends the text. It may stand anywhere, so
  // "taskkill /f /im" is caught like "taskkill /im node.exe /f".
  if (find_at_word_start(lower, "taskkill") && (contains(lower, "/im ") || lower.ends_with("/im"))) {
    return V::deny(kReasonTaskkillByName);
  }
  if (find_at_word_start(lower, "reg delete") && (contains(lower, "hklm") || contains(lower, "hkklm"))) {
    return V::deny(kReasonRegDeleteMachine);
  }
  return std::nullopt;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The first test takes a word with "=" that has no leading dash and no slash of either kind. The
// second needs a proper variable name before the "=", so "PATH=/bin" is an assignment, while
// "./a=b" may be a program and is not skipped.
bool is_env_assignment(std::string_view w) {
  if (contains(w, "=") && !w.starts_with('-') && !contains(w, "/") && !contains(w, "\\")) return true;
  // NAME=value with a value that holds a path ("PATH=/bin rm x") assigns just the same.
  const std::string_view name = w.substr(0, w.find('='));
  // Without a "=" the name is the whole word, which the size comparison rules out.
  if (name.size() == w.size() || name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return c == '_' || (c >= '0' && c <= '9') || is_ascii_letter(c); });
}

// Ignores ASCII case, so "-D" matches an entry "-d". Blank entries are passed over; otherwise an
// empty argument ('') would match one.
bool flag_in(std::string_view word, std::span<const std::string_view> flags) {
  for (const auto f : flags) {
    if (!f.empty() && equals_ascii_ci(word, f)) return true;
  }
  return false;
}

// `word` is one of the non-empty entries of `list`, compared exactly.
bool listed(std::string_view word, std::span<const std::string_view> list) {
  return std::any_of(list.begin(), list.end(), [&](std::string_view x) { return !x.empty() && x == word; });
}

// A word of single-letter options run together ("-ec", "-lc") that holds the single-letter `flag`.
bool combined_flag_holds(std::string_view word, std::string_view flag) {
  // Requires a single-letter flag and a longer word made of letters only. "-lc" holds "-c", but
  // "--command" does not, because its second dash is no letter; "-c" itself is left to the plain
  // comparison in introduces_script.
  if (flag.size() != 2 || flag[0] != '-' || word.size() <= 2 || word[0] != '-') return false;
  const std::string_view letters = word.substr(1);
  if (!std::all_of(letters.begin(), letters.end(), is_ascii_letter)) return false;
  return std::any_of(letters.begin(), letters.end(), [&](char c) { return equals_ascii_ci({&c, 1}, flag.substr(1)); });
}

bool introduces_script(std::string_view word, const NestedInterpreterRule& rule) {
  for (const auto f : rule.flags) {
    if (f.empty()) continue;
    if (equals_ascii_ci(word, f) || (rule.combines && combined_flag_holds(word, f))) return true;
  }
  return false;
}

// ---- Removing the root or the home folder ----

// "/", "~", "$HOME" or "${HOME}", followed by nothing but slashes, "." and "*" parts ("/.", "~/",
// "$HOME/*").
bool names_root_or_home(std::string_view word) {
  const std::string w = to_lower_ascii(trim_ws(word));
  std::string_view rest = w;
  if (rest.starts_with("${home}")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("$home")) {
    rest.remove_prefix(5);
  } else if (rest.starts_with('~')) {
    rest.remove_prefix(1);
  } else if (!rest.starts_with('/')) {
    return false;
  }
  while (!rest.empty()) {
    if (rest.front() != '/') return false;
    rest.remove_prefix(1);
    const size_t next = rest.find('/');
    const std::string_view part = rest.substr(0, next);
    if (!part.empty() && part != "." && part != "*") return false;
    rest.remove_prefix(part.size());
  }
  return true;
}

// rm's arguments ask for a recursive, forced removal (in any order, split or long spelling) of the
// root or the home folder.
bool rm_wipes_root_or_home(std::span<const std::string> args) {
  // Sees the arguments as words, so it covers spellings the text patterns miss, such as "rm -r -f
  // ${HOME}" or a target in the middle of others. All three conditions must come together: without
  // force or with another target, the command is left to the ask row for rm.
  bool recursive = false, force = false, target = false, options = true;
  for (const std::string& w : args) {
    // After "--" a word starting with a dash is an operand, not an option.
    if (options && w == "--") {
      options = false;
    } else if (options && w.size() > 1 && w[0] == '-') {
      if (w[1] == '-') {
        const std::string_view name = std::string_view(w).substr(0, w.find('='));
        // Long options may be shortened, so "--rec" counts as --recursive. The size test keeps a
        // bare "--" prefix, which fits both names, from matching.
        const auto abbreviates = [&](std::string_view full) { return name.size() > 2 && full.starts_with(name); };
        recursive = recursive || abbreviates("--recursive");
        force = force || abbreviates("--force");
      } else {
        recursive = recursive || contains(w, "r") || contains(w, "R");
        force = force || contains(w, "f");
      }
    } else if (names_root_or_home(w)) {
      target = true;
    }
  }
  return recursive && force && target;
}

// ---- Simple commands ----

// A simple command of the text and whether a single "|" led into it.
struct SimpleCommand {
  std::string text;
  bool after_pipe = false;
  bool in_quoted_substitution = false;  // inside "$( ... )" or "` ... `" within double quotes
};

// Like split_command_segments, and also cuts at unescaped "(" and ")" (subshells, substitutions,
// process substitutions) and backticks, and at "$(" and backticks inside double quotes, so the
// commands inside those are judged as commands of their own.
// A backslash before ";", "&" or "|" makes it a plain character to the shell ("find -exec rm {} \\;");
// with `split_escaped` those cut the text all the same, as split_command_segments does.
std::vector<SimpleCommand> split_simple_commands(std::string_view text, bool split_escaped) {
  // One level of the text: the outermost, or a substitution opened inside another level. Each
  // level has a quote state of its own, so that quotes inside "$(...)" do not end the string
  // around it.
  struct Frame {
    char quote = 0;
    char closer = 0;  // what ends a substitution opened inside double quotes
    // Brackets still open on this level. While it is above 0, a ")" belongs to one of them and
    // does not end the substitution.
    size_t parens = 0;
  };
  std::vector<Frame> frames(1);
  std::vector<SimpleCommand> out;
  std::string cur;
  bool after_pipe = false;
  // The nesting flag is read from the stack at the moment of the cut. A cut therefore has to come
  // before the push, so the outer text is not flagged, and before the pop, so the inner text is.
  const auto cut = [&](bool next_after_pipe) {
    out.push_back({std::move(cur), after_pipe, frames.size() > 1});
    cur.clear();
    after_pipe = next_after_pipe;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char next = i + 1 < text.size() ? text[i + 1] : '\0';
    // This reference goes stale when the stack grows or shrinks. It is fetched anew for each
    // character and not used after a push or pop.
    Frame& f = frames.back();
    // Inside single quotes nothing is special but the closing quote, so separators there do not
    // cut.
    if (f.quote == '\'') {
      cur.push_back(c);
      if (c == '\'') f.quote = 0;
      continue;
    }
    if (f.quote == '"') {
      // Copies the backslash together with the next byte, so an escaped quote does not end the
      // string and an escaped "$" or backtick opens nothing.
      if (c == '\\' && next != '\0') {
        cur.push_back(c);
        cur.push_back(text[++i]);
      } else if (c == '"') {
        cur.push_back(c);
        // The text of "echo "a $(rm x) b"" comes out in three pieces: the part up to the
        // substitution, "rm x" with the flag set, and the rest. The outer level keeps its open
        // quote on the stack and carries on with it after the ")".
        f.quote = 0;
      } else if ((c == '$' && next == '(') || c == '`') {
        if (c == '$') ++i;
        cut(false);
        frames.push_back({0, c == '$' ? ')' : '`', 0});
      } else {
        cur.push_back(c);
      }
      continue;
    }
    const bool escaped = i > 0 && text[i - 1] == '\\';
    if (escaped && !split_escaped && (c == ';' || c == '&' || c == '|')) {
      cur.push_back(c);
      continue;
    }
    switch (c) {
      case '\'': case '"':
        f.quote = c;
        cur.push_back(c);
        break;
      case '\n': case ';':
        cut(false);
        break;
      case '&':
        cut(false);
        if (next == '&') ++i;
        break;
      case '|':
        // A single "|" marks the next command as reading from a pipe. For "||" the flag stays off,
        // so "ls || sh" is not taken for a script piped into sh.
        cut(next != '|');
        if (next == '|') ++i;
        break;
      case '(':
        if (escaped) {
          cur.push_back(c);
        } else {
          ++f.parens;
          cut(false);
        }
        break;
      case ')':
        if (escaped) {
          cur.push_back(c);
        } else if (f.parens > 0) {
          --f.parens;
          cut(false);
        } else {
          // An unmatched ")" cuts in any case, but it closes a level only if that level was opened
          // by "$(". The outermost level has no closer, so the stack never becomes empty.
          cut(false);
          if (f.closer == ')') frames.pop_back();
        }
        break;
      case '`':
        cut(false);
        if (f.closer == '`') {
          frames.pop_back();
        } else {
          // A backtick that closes nothing opens a new level, so commands in backticks outside
          // quotes carry the nesting flag too.
          frames.push_back({0, '`', 0});
        }
        break;
      default:
        cur.push_back(c);
    }
  }
  out.push_back({std::move(cur), after_pipe, frames.size() > 1});
  return out;
}

// The simple commands as the shell reads them and, where escaped separators make a difference, also
// as split_command_segments cuts them.
std::vector<SimpleCommand> simple_commands(std::string_view text) {
  // Both readings are judged where they differ. For "find . -exec ls {} \; -exec rm {} +" the
  // first keeps one find command and the second cuts it in two. Judging a command twice changes
  // nothing, as only the strictest verdict is kept.
  std::vector<SimpleCommand> out = split_simple_commands(text, false);
  if (contains(text, "\\;") || contains(text, "\\&") || contains(text, "\\|")) {
    for (auto& c : split_simple_commands(text, true)) out.push_back(std::move(c));
  }
  return out;
}

// Skips a wrapper's options and operands from `i`; collects the command lines given to its script
// options. Returns the index of the word after them.
size_t skip_wrapper(const std::vector<std::string>& words, size_t i, const WrapperRule& rule,
                    std::vector<std::string>& scripts) {
  while (i < words.size()) {
    const std::string_view w = words[i];
    if (w == "--") {
      ++i;
      break;
    }
    if (w.size() < 2 || w[0] != '-') break;
    // The script is the following word, collected for judging and skipped together with its
    // option.
    if (listed(w, rule.script_options)) {
      if (i + 1 < words.size()) scripts.push_back(words[i + 1]);
      i += 2;
      continue;
    }
    // The same option with its value attached, as in "--split-string=rm x"; the word is then
    // skipped as a single one below.
    for (const auto opt : rule.script_options) {
      if (!opt.empty() && opt.starts_with("--") && w.starts_with(opt) && w.size() > opt.size() && w[opt.size()] == '=') {
        scripts.emplace_back(w.substr(opt.size() + 1));
      }
    }
    // In "env -i -u PATH rm x" the -i takes one step and -u takes two, which leads to "rm". An
    // attached value such as "-oL" is part of its word and needs no second step.
    i += listed(w, rule.arg_options) ? 2 : 1;
  }
  for (uint8_t k = 0; k < rule.operands && i < words.size(); ++k) ++i;
  return i;
}

// Expects a name that program_name has already lower-cased and freed of its path.
const WrapperRule* wrapper_for(std::string_view program) {
  for (const auto& r : kWrappers) {
    if (r.program == program) return &r;
  }
  return nullptr;
}

// One simple command split into words, with the position of the program it runs (after
// assignments, leading shell words and wrappers) and of its sub-command.
struct LocatedCommand {
  std::vector<std::string> words;
  size_t program = 0;  // words.size() when there is none
  size_t sub = 0;      // the sub-command's word; git's global options are skipped
  std::string name;    // program_name of the program
  std::vector<std::string> scripts;  // command lines given to wrappers (env -S)

  bool has_program() const { return program < words.size(); }
  // Clamped because `program` may equal words.size(), and a subspan starting beyond the end is
  // undefined.
  std::span<const std::string> args() const { return std::span(words).subspan(std::min(program + 1, words.size())); }
  std::span<const std::string> from_sub() const { return std::span(words).subspan(std::min(sub, words.size())); }
};

// Steps over assignments, shell keywords and wrappers until a real program remains, however they
// are stacked. In "sudo -u root env A=1 rm x" sudo takes "-u root", env takes nothing, "A=1" is an
// assignment, and the program is "rm". If the words run out, the name stays empty and the program
// index equals the word count.
LocatedCommand locate_program(std::string_view segment) {
  LocatedCommand c;
  c.words = split_shell_words(segment);
  const auto& words = c.words;
  size_t i = 0;
  while (i < words.size()) {
    const std::string_view w = trim_ws(words[i]);
    if (w.empty() || is_env_assignment(w) || one_of(w, kLeadingShellWords)) {
      ++i;
      continue;
    }
    std::string name = program_name(w);
    const WrapperRule* wrapper = wrapper_for(name);
    if (!wrapper) {
      c.name = std::move(name);
      break;
    }
    i = skip_wrapper(words, i + 1, *wrapper, c.scripts);
  }
  // Skipping an option with its value moves two words at once and can pass the end, as in "env
  // -u", so the index is brought back.
  c.program = std::min(i, words.size());
  c.sub = c.program + 1;
  if (c.name == "git") {
    // In "git -C . --no-pager push" the first option skips two words and the second one, so the
    // sub-command is "push". For other programs it is simply the word after the name.
    while (c.sub < words.size() && words[c.sub].starts_with('-')) {
      c.sub += listed(words[c.sub], kGitGlobalArgOptions) ? 2 : 1;
    }
  }
  return c;
}

// Words joined back into a command line, quoting those the splitters would cut or change.
std::string join_words(std::span<const std::string> words) {
  // The result goes back through classify_command, so each word has to survive another splitting.
  // The word a"b is written as "a\"b", which split_shell_words reads back unchanged, and an empty
  // word becomes a pair of quotes so it does not vanish.
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    if (!w.empty() && w.find_first_of(" \t\n\r'\";&|<>()`") == std::string::npos) {
      out += w;
      continue;
    }
    out.push_back('"');
    for (const char c : w) {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    out.push_back('"');
  }
  return out;
}

// The commands an exec option (find -exec ... ;) runs.
template <class Fn>
void for_each_exec_command(const LocatedCommand& c, Fn fn) {
  const auto args = c.args();
  for (const auto& r : kExecOptions) {
    if (c.name != r.program) continue;
    for (size_t j = 0; j < args.size(); ++j) {
      if (!listed(args[j], r.options)) continue;
      // Takes the words up to the terminator, or all that are left when there is none, and then
      // resumes behind it. "find . -exec ls {} \; -exec rm {} +" thus yields "ls {}" and "rm {}".
      size_t k = j + 1;
      while (k < args.size() && !listed(args[k], r.terminators)) ++k;
      fn(join_words(args.subspan(j + 1, k - j - 1)));
      j = k;
    }
  }
}

// The inline scripts of a nested interpreter.
template <class Fn>
void for_each_inline_script(const LocatedCommand& c, Fn fn) {
  const auto args = c.args();
  for (const auto& r : kNestedInterpreters) {
    if (c.name != r.program) continue;
    // A flag in last place has no script after it, so "bash -c" alone yields nothing. The loop
    // goes on after a match, so repeated flags such as "node -e a -e b" hand over both scripts.
    for (size_t j = 0; j + 1 < args.size(); ++j) {
      if (introduces_script(args[j], r)) fn(args[j + 1]);
    }
    break;
  }
}

// An interpreter given no script file, or told to read one from its standard input.
bool reads_script_from_stdin(std::span<const std::string> args) {
  // The first plain word is taken as the script file and gives false: "python3 a.py", and also
  // "python3 -m json.tool", where the word after -m plays that part. "bash -o pipefail" has only
  // an option with its argument, so the script must come from the input.
  for (size_t j = 0; j < args.size(); ++j) {
    const std::string& w = args[j];
    if (w == "-" || w == "-s") return true;
    if (w == "--") return j + 1 >= args.size() || args[j + 1] == "-";
    if (w.starts_with('-') || w.starts_with('+')) {
      if (w == "-o" || w == "+o" || w == "-O" || w == "+O") ++j;  // shell options with an argument
      continue;
    }
    return false;
  }
  return true;
}

int severity(const PolicyVerdict& v) {
  switch (v.kind) {
    case Decision::Deny: return 2;
    case Decision::Ask: return 1;
    case Decision::Allow: return 0;
  }
  return 0;
}

// Keeps the stricter verdict; among equals the one found first.
void keep_stricter(std::optional<PolicyVerdict>& kept, const PolicyVerdict& v) {
  // Allow is dropped, so an empty `kept` means that nothing objected. Only a strictly higher
  // severity replaces what is there.
  if (v.kind == Decision::Allow) return;
  if (!kept || severity(v) > severity(*kept)) kept = v;
}

// The first table row that speaks for the program itself.
std::optional<PolicyVerdict> table_verdict(const LocatedCommand& c) {
  const std::string& program = c.name;
  // Normalised like a program name, so "NET USER" equals the row "net", "user".
  const std::string sub = c.sub < c.words.size() ? program_name(c.words[c.sub]) : std::string();
  const auto from_sub = c.from_sub();

  // Must come before the ask table, whose row for rm would otherwise settle each removal with a
  // mere question.
  if (program == "rm" && rm_wipes_root_or_home(c.args())) return V::deny(kReasonWipeRoot);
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
    const bool any_flag = std::any_of(r.flags.begin(), r.flags.end(), [](std::string_view f) { return !f.empty(); });
    // Searching starts at the sub-command, so git's global options do not count: the "." in "git
    // -C . checkout main" is a folder, whereas in "git checkout ." it discards changes. For rows
    // without a sub-command, such as find, all the arguments are searched.
    if (any_flag ? any_word_matches(from_sub, r.flags)
                 : std::none_of(from_sub.begin(), from_sub.end(), [&](const std::string& w) { return listed(w, r.unless); })) {
      return V::ask(r.reason);
    }
  }
  return std::nullopt;
}

// The verdict of one simple command, or nothing when no table row speaks for it or for a command it
// runs.
std::optional<PolicyVerdict> segment_verdict(const SimpleCommand& segment, uint8_t depth) {
  const LocatedCommand c = locate_program(segment.text);
  // Nested text gets the full treatment again, whole-text rules and splitting included; the
  // growing depth bounds this recursion.
  const auto nested = [&](std::string_view script) { return classify_command(script, static_cast<uint8_t>(depth + 1)); };

  // The whole-text rules again over this command alone: inside a substitution or backticks it does
  // not begin at a word start of the whole text.
  const std::string lower = to_lower_unicode(trim_ws(segment.text));
  if (auto v = whole_text_verdict(lower)) return v;

  std::optional<PolicyVerdict> inner;
  // Scripts of wrappers are judged before the test for a program, because "env -S 'rm x'" has a
  // script but no program word of its own.
  for (const auto& script : c.scripts) keep_stricter(inner, nested(script));
  if (!c.has_program()) return inner;

  const std::optional<PolicyVerdict> own = table_verdict(c);
  // A denial cannot be made stricter, so the nested scripts need not be judged.
  if (own && own->kind == Decision::Deny) return own;
  for_each_inline_script(c, [&](std::string_view script) { keep_stricter(inner, nested(script)); });
  for_each_exec_command(c, [&](std::string_view command) { keep_stricter(inner, nested(command)); });
  if (segment.after_pipe && one_of(c.name, kStdinInterpreters) && reads_script_from_stdin(c.args())) {
    keep_stricter(inner, V::ask(kReasonDownloadExec));
  }
  // The whole text sees a substitution inside double quotes as quoted text; its own command is not.
  if (segment.in_quoted_substitution) {
    if (auto reason = detect_download_exec(segment.text)) keep_stricter(inner, V::ask(*reason));
    if (has_redirection(lower)) keep_stricter(inner, V::ask(kReasonRedirection));
  }

  // The command's own verdict goes in first, so on a tie its reason is the one shown. "find .
  // -delete -exec shutdown now \;" asks by itself, but the nested denial is stricter and replaces
  // it.
  std::optional<PolicyVerdict> verdict = own;
  if (inner) keep_stricter(verdict, *inner);
  return verdict;
}

}  // namespace

// ---- Helpers ----

std::optional<size_t> find_at_word_start(std::string_view haystack, std::string_view pattern) {
  // Returns a byte offset. After an occurrence in mid-word the search resumes one byte further on,
  // so "xrm -rf /; rm -rf /" skips the first and reports the second.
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

// Cuts at separators outside quotes and leaves the quotes in the pieces for split_shell_words to
// remove. The result always has at least one piece, possibly empty, and an unclosed quote keeps
// the rest of the text in the last one.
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
        // A doubled "&&" or "||" is one separator; without this step an empty piece would appear
        // between its halves.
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

// Splits at white space outside quotes and removes the quotes. Outside them a backslash is an
// ordinary character, so "C:\Windows\System32\shutdown.exe" stays whole and program_name can cut
// off its folders.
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
        // The `quoted` flag keeps an empty argument such as '' as a word; without it the words
        // after it would move up by one place.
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
        // In double quotes the backslash goes and the next character is taken literally, whole
        // even if it has several bytes. A backslash at the very end adds nothing.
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
  // Cuts at both kinds of slash, so "/usr/bin/rm" becomes "rm" and
  // "C:\Windows\System32\shutdown.exe" becomes "shutdown". A word ending in a slash gives an empty
  // name.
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
  // Without a downloader's name in the text neither pattern below can apply, which spares ordinary
  // commands the two scans.
  if (std::none_of(std::begin(kDownloaders), std::end(kDownloaders), [&](std::string_view d) { return contains(l, d); })) {
    return std::nullopt;
  }
  // Looks only at the word after each bar, so "curl u | bash" is reported and "curl u | grep x" is
  // not.
  for (size_t p = l.find('|'); p != std::string_view::npos; p = l.find('|', p + 1)) {
    if (first_word_is_one_of(trim_ws_start(l.substr(p + 1)), kPipeShells)) return kReasonDownloadExec;
  }
  std::vector<size_t> starts;
  for (size_t p = l.find("$("); p != std::string_view::npos; p = l.find("$(", p + 1)) {
    // The last word before the substitution, after trailing white space and quotes.
    std::string_view before = trim_ws_end(l.substr(0, p));
    while (!before.empty() && (before.back() == '"' || before.back() == '\'')) before.remove_suffix(1);
    before = trim_ws_end(before);
    // Built at the first substitution and reused for later ones, so many substitutions do not each
    // cause a new scan.
    if (starts.empty()) starts = word_starts(l);
    const std::string_view w = before.substr(std::min(starts[before.size()], before.size()));
    // A substitution that only forms the name of the output file is no execution. In "curl -o
    // "$(date).zip" u" the quote and the blank are stripped, the word before is "-o", and the
    // search goes on. In "x=$(curl -s u)" the word is "x=", so the download is reported.
    const bool saves_to_file = w.ends_with('>') || w == "-o" || w == "-outfile" || w == "-outputfile" ||
                               w.starts_with("-o\"") || w.starts_with("--output");
    if (!saves_to_file) return kReasonDownloadExec;
  }
  return std::nullopt;
}

// Finds a ">" outside quotes that writes to something other than the null device. The text is
// expected in lower case, as classify_command passes it.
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
    // "->" and "=>" are arrows, not redirections; "&>" sends both streams to the target.
    if (before == '-' || before == '=') continue;
    const char after = i + 1 < lower.size() ? lower[i + 1] : '\0';
    // Joining streams, as in "2>&1", writes no file.
    if (after == '&') continue;
    // ">>" appends and ">|" overwrites even where the shell refuses to clobber files.
    std::string_view target = trim_ws_start(lower.substr(after == '>' || after == '|' ? i + 2 : i + 1));
    size_t end = 0;
    while (end < target.size()) {
      size_t next = end;
      const char32_t t = next_code_point(target, next);
      // The target ends at white space or an operator. It may be empty, as in "echo >", and then
      // still counts as a redirection.
      if (is_unicode_white_space(t) || t == '&' || t == ';' || t == '|') break;
      end = next;
    }
    target = target.substr(0, end);
    while (!target.empty() && (target.front() == '"' || target.front() == '\'')) target.remove_prefix(1);
    while (!target.empty() && (target.back() == '"' || target.back() == '\'')) target.remove_suffix(1);
    // For "a >> nul" the loop meets the second ">" as well, which leads to the same target and is
    // skipped the same way.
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
  std::optional<PolicyVerdict> strictest;
  for (const auto& segment : simple_commands(text)) {
    if (auto v = segment_verdict(segment, depth)) {
      keep_stricter(strictest, *v);
      // The dereference relies on segment_verdict handing out only Ask or Deny, so keep_stricter
      // has filled `strictest` by now.
      if (strictest->kind == Decision::Deny) return *strictest;
    }
  }
  // A table's reason takes precedence over the two checks below: "rm x > out.txt" is asked about
  // for deleting files, not for its redirection.
  if (strictest) return *strictest;
  if (auto reason = detect_download_exec(text)) return V::ask(*reason);
  if (has_redirection(lower)) return V::ask(kReasonRedirection);
  return V::allow();
}

namespace {

// Only tells whether an inline script occurs, whatever it does. "find . -exec sh -c 'ls' \;" is
// found one level down, through the command of -exec, and the script of "env -S" counts as well.
bool runs_inline_script_at(std::string_view text, uint8_t depth) {
  if (depth > kMaxPolicyDepth) return false;
  for (const auto& segment : simple_commands(text)) {
    const LocatedCommand c = locate_program(segment.text);
    bool found = !c.scripts.empty();
    for_each_inline_script(c, [&](std::string_view) { found = true; });
    for_each_exec_command(c, [&](std::string_view command) {
      found = found || runs_inline_script_at(command, static_cast<uint8_t>(depth + 1));
    });
    if (found) return true;
  }
  return false;
}

}  // namespace

bool runs_inline_script(std::string_view text) { return runs_inline_script_at(text, 0); }

// Deny becomes L3, Ask L2 and Allow L1. An allowed command carries no policy, only a summary,
// which is the text a cautious session shows when it asks; "git push" gives L2 with the push
// reason as both policy and summary.
ToolAssessment check_command_policy(std::string_view text) {
  const PolicyVerdict v = classify_command(text, 0);
  ToolAssessment a;
  switch (v.kind) {
    case Decision::Deny:
      a.level = PermissionLevel::L3;
      a.policy = AssessedPolicy{Decision::Deny, std::string(v.reason)};
      a.summary = std::string(v.reason);
      break;
    case Decision::Ask:
      a.level = PermissionLevel::L2;
      a.policy = AssessedPolicy{Decision::Ask, std::string(v.reason)};
      a.summary = std::string(v.reason);
      break;
    case Decision::Allow:
      a.level = PermissionLevel::L1;
      a.summary = std::string(kAllowSummary);
      break;
  }
  return a;
}

// The level is L2 whatever policy is given, and an empty policy stays empty in the assessment.
ToolAssessment subagent_write_approval_text(std::optional<AssessedPolicy> policy) {
  return ToolAssessment{PermissionLevel::L2, std::move(policy), std::string(kSubagentWriteReason)};
}

// ---- Table access ----

std::span<const WholeTextRule> whole_text_rules() { return kWholeTextRules; }
// These accessors return views of constant arrays that live as long as the program, so callers may
// keep the spans. They are the same tables the matching code reads.
std::span<const std::string_view> wipe_root_patterns() { return kWipeRootPatterns; }
std::span<const std::string_view> wipe_drive_patterns() { return kWipeDrivePatterns; }
std::span<const WrapperRule> wrappers() { return kWrappers; }
std::span<const ExecOptionRule> exec_options() { return kExecOptions; }
std::span<const std::string_view> git_global_arg_options() { return kGitGlobalArgOptions; }
std::span<const std::string_view> stdin_interpreters() { return kStdinInterpreters; }
std::span<const ProgramRule> deny_programs() { return kDenyPrograms; }
std::span<const ProgramRule> ask_programs() { return kAskPrograms; }
std::span<const SubcommandRule> deny_subcommands() { return kDenySubcommands; }
std::span<const SubcommandRule> ask_subcommands() { return kAskSubcommands; }
std::span<const FlagRule> ask_flags() { return kAskFlags; }
std::span<const NestedInterpreterRule> nested_interpreters() { return kNestedInterpreters; }
std::span<const TailRule> tail_rules() { return kTailRules; }

}  // namespace velmo
