/*
 * Turns a pool of known command texts into a stream of random ones and hands each to a callable
 * until a count or a time is reached. run() joins the parts: seed_texts() fills the pool,
 * TextMaker::next() makes one text at a time, and the callable, such as drive_policy(), reads it.
 * No answer is checked here; what counts is a sanitizer stop, an exception or a slow text. A
 * static pointer holds the text being read, so a report can print it escaped. Every random draw
 * comes from one engine, so within one build the same seed, pool and depth give the same texts.
 */
#pragma once
// Fuzzing of the command policy: random and grammar-shaped shell text, seeded from the policy's own
// tables and from the command texts of the policy tests, fed to the shell reader and every check that
// judges a command. The sanitizers find what goes wrong; a run is fixed by its seed.
//
// A bounded run with a fixed seed is part of the unit suites. A long run: scripts/policy_fuzz.sh
// SEED SECONDS (VELMO_FUZZ_SEED / VELMO_FUZZ_SECONDS given to the fuzz tests).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <cstdio>

#include "policy/approval_shape.h"
#include "policy/policy.h"
#include "policy/shell_lexer.h"

namespace velmo::policy_fuzz {

// The string literals of a C++ source, escapes decoded (adjacent literals stay apart).
inline std::vector<std::string> string_literals(std::string_view src) {
  // One forward pass: comments and character literals are stepped over before the string branch is
  // tried, so a double quote inside them does not open a string.
  std::vector<std::string> out;
  const auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  size_t i = 0;
  while (i < src.size()) {
    if (src.substr(i, 2) == "//") {
      // Without a further newline find() gives npos, and min() turns that into the end of the
      // source, which ends the loop.
      i = std::min(src.size(), src.find('\n', i));
    } else if (src.substr(i, 2) == "/*") {
      const size_t end = src.find("*/", i + 2);
      i = end == std::string_view::npos ? src.size() : end + 2;
    } else if (src[i] == '\'') {
      // A backslash moves i one extra step, so the quote in '\'' is passed over and only the
      // closing one ends the loop.
      for (++i; i < src.size() && src[i] != '\''; ++i) i += src[i] == '\\' ? 1 : 0;
      ++i;
    } else if (src[i] == '"') {
      std::string s;
      for (++i; i < src.size() && src[i] != '"'; ++i) {
        // A backslash that is the last character has nothing to escape and is kept as text; this
        // also keeps the ++i below inside the source.
        if (src[i] != '\\' || i + 1 >= src.size()) {
          s.push_back(src[i]);
          continue;
        }
        const char e = src[++i];
        if (e == 'n') s.push_back('\n');
        else if (e == 't') s.push_back('\t');
        else if (e == 'r') s.push_back('\r');
        else if (e == 'a') s.push_back('\a');
        else if (e == 'x') {
          // A hex escape takes as many hex digits as follow, as C++ does: \xc3 goes 12, then 12 *
          // 16 + 3 = 195, while in \x72m the m is no hex digit and stays a character of its own.
          int v = 0;
          while (i + 1 < src.size() && hex(src[i + 1]) >= 0) v = v * 16 + hex(src[++i]);
          s.push_back(static_cast<char>(v));
        } else if (e >= '0' && e <= '7') {
          // An octal escape has at most three digits, so two more are read at most: \101 goes 1,
          // 8, 65, which is 'A'.
          int v = e - '0';
          for (int k = 0; k < 2 && i + 1 < src.size() && src[i + 1] >= '0' && src[i + 1] <= '7'; ++k) v = v * 8 + (src[++i] - '0');
          s.push_back(static_cast<char>(v));
        } else {
          s.push_back(e);
        }
      }
      ++i;
      out.push_back(std::move(s));
    } else {
      ++i;
    }
  }
  return out;
}

// The examples of every table of the policy and the texts of the test sources in `case_dir` (the
// case tables and the everyday table); the tables alone when the folder is missing.
inline std::vector<std::string> seed_texts(const std::filesystem::path& case_dir) {
  std::vector<std::string> out;
  // Copies the non-empty examples into owned strings, so the pool does not depend on the tables'
  // storage.
  const auto add = [&](const PolicyExamples& examples) {
    for (const auto ex : examples) {
      if (!ex.empty()) out.emplace_back(ex);
    }
  };
  // The comma makes both calls one statement, so both are the body of the loop; with a semicolon
  // the second would fall outside it and r would be unknown there.
  for (const auto& r : whole_text_rules()) add(r.match), add(r.not_match);
  for (const auto& r : deny_programs()) add(r.match), add(r.not_match);
  for (const auto& r : ask_programs()) add(r.match), add(r.not_match);
  for (const auto& r : deny_subcommands()) add(r.match), add(r.not_match);
  for (const auto& r : ask_subcommands()) add(r.match), add(r.not_match);
  for (const auto& r : ask_flags()) add(r.match), add(r.not_match);
  for (const auto& r : wrappers()) add(r.match);
  for (const auto& r : more_runners()) add(r.match);
  for (const auto& r : exec_options()) add(r.match);
  for (const auto& r : nested_interpreters()) add(r.match), add(r.not_match);
  for (const auto& r : command_rules()) add(r.match), add(r.not_match);
  for (const auto& r : tail_rules()) add(r.match), add(r.not_match);
  // With an error code the iterator of a missing folder is constructed as the end iterator instead
  // of throwing, so the loop is skipped and the table examples remain.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(case_dir, ec)) {
    if (entry.path().extension() != ".cpp" && entry.path().extension() != ".h") continue;
    // Binary mode keeps the bytes of the source as they are, without line end conversion.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    for (auto& s : string_literals(text.str())) {
      if (!s.empty()) out.push_back(std::move(s));
    }
  }
  // A folder is listed in no fixed order. Sorting makes the index of a seed independent of that
  // order, which a repeatable run needs, and unique() removes only neighbours, so it must come
  // after the sort.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Makes fuzz texts from a seed: random bytes, grammar-shaped shell text, and seed texts mutated,
// cut, spliced and nested in one another.
class TextMaker {
 public:
  // `depth`: how deep grammar-shaped text nests (substitutions in quotes in scripts ...).
  TextMaker(uint64_t seed, std::vector<std::string> seeds, int depth = 3) : depth_(depth), rng_(seed), seeds_(std::move(seeds)) {
    // pick_seed() indexes the pool without a check, so the pool must hold at least one text.
    if (seeds_.empty()) seeds_.emplace_back("ls");
  }

  // Eight equal shares, two of them for grammar-shaped scripts. Each call moves the engine on, so
  // a text depends on all the calls before it, and a single text cannot be made again without
  // making the earlier ones.
  std::string next() {
    switch (below(8)) {
      case 0: return random_bytes(below(160));
      case 1:
      case 2: return script(depth_);
      case 3: return cut(pick_seed());
      case 4: return mutate(pick_seed());
      case 5: return nest(pick_seed(), depth_ - 1);
      case 6: return pick_seed() + pick(kJoins) + pick_seed();
      default: return mutate(nest(script(depth_ - 1), 1));
    }
  }

 private:
  // Besides plain names, the list spells programs through paths, quotes, escapes, expansions,
  // globs and braces, and ends with bytes that are not well-formed UTF-8.
  static constexpr std::string_view kPrograms[] = {
      "rm", "ls", "echo", "git", "cat", "shutdown", "dd", "find", "curl", "chmod", "mkfs", "npm", "printf", "f", "x", ":", "[",
      "test", "read", "set", "export", "alias", "trap", "exit", "cd", "true", "source", ".", "mv", "cp", "tar", "rsync",
      "systemctl", "docker", "kubectl", "ssh", "tmux", "screen", "crontab", "at", "make", "parted", "wipefs", "kill",
      "pkill", "reg", "powershell", "cmd", "C:\\Windows\\System32\\format.com", "/bin/rm", "r\\m", "'rm'", "\"sh\"", "$x",
      "${x}", "$(echo rm)", "`echo rm`", "~/bin/x", "*", "?m", "[r]m", "{rm,ls}", "$'rm'", "n\xc3\xa9", "\xff\xfe"};
  // Many entries stop right after an option that wants a value, such as "sudo -u", so the program
  // put behind them lands where the value belongs. Others are complete, such as "sudo -u root",
  // and leave the next word as the program.
  static constexpr std::string_view kRunners[] = {
      "sudo", "sudo -u", "sudo -u root", "sudo -s", "sudo -i", "sudo --user", "doas -u", "env", "env -u", "env -i",
      "env -S", "env --split-string", "nice -n", "nice -n 5", "timeout -s", "timeout 5", "timeout -k 1", "xargs",
      "xargs -I", "xargs -I{}", "xargs -0", "nohup", "setsid", "stdbuf -o", "ionice -c", "flock", "flock -w", "flock f -c",
      "chroot", "chroot --userspec", "su -c", "su", "su -", "runuser -u", "script -c", "script -E", "watch -n", "time",
      "time -f", "exec", "exec -a", "command", "builtin", "busybox", "strace -o", "bwrap --bind /", "bwrap --bind",
      "unshare --wd", "systemd-run --on-active", "firejail", "fakeroot", "sg staff", "sg", "taskset", "taskset -c",
      "perf stat -e", "ip netns exec", "docker exec -it c", "kubectl exec p --", "ssh host", "ssh -o", "tmux new -d",
      "screen -dm", "at now", "nix-shell --run", "uv run", "poetry run", "concurrently", "cross-env", "find . -exec",
      "find . -exec rm {} \\;", "A=1", "PATH=/bin", "!", "{", "if", "then", "while", "do", "--", "-"};
  // Some entries take code as the next argument, others, such as "bash" or "python3 -", read it
  // from standard input; command() therefore also puts them after a pipe and before a
  // here-document.
  static constexpr std::string_view kInterpreters[] = {
      "bash -c", "sh -c", "sh -ec", "bash -lc", "zsh -c", "dash -c", "fish --command", "cmd /c", "powershell -Command",
      "pwsh -c", "python -c", "python3 -c", "node -e", "perl -e", "ruby -e", "php -r", "lua -e", "eval", "source /dev/stdin",
      "bash", "sh -s", "python3 -", "awk", "sed -e", "xargs sh -c", "busybox sh -c", "osascript -e", "deno eval", "bun -e"};
  // The NUL entry needs its explicit length: built from a plain literal, the view would end at the
  // NUL and be empty. Other entries carry broken UTF-8, such as a lone \x80.
  static constexpr std::string_view kArgs[] = {
      "-rf", "-r", "-f", "/", "~", "~/", "$HOME", "/home", "/dev/sda", "/dev/sdb1", "of=/dev/sda", "if=/dev/zero", "-h",
      "now", "-9", "-1", "x", "y.txt", "--", "-", "--force", "--hard", "push", "origin", "+main", "-c", "-e", "-s", "-i",
      "-u", "-o", "-n", "-I", "{}", ";", "\\;", "+", "*", ".", "..", "../..", "/tmp", "c:\\", "/s", "/q", "$x", "${x:-/}",
      "${x#*}", "${#x}", "${x/a/b}", "${!x}", "$@", "$*", "$1", "$$", "\"$x\"", "'$x'", "$'\\x72m'", "$'-\\xff'", "$'\\300'", "$\"x\"", "a\\ b",
      "\\", "\\\n", "#", "# c", "=", "a=b", "--x=y", "-uroot", "--user=root", "publish", "upload", "install", "reset", "clean",
      "-fdx", "mklabel", "gpt", "format", "c:", "poweroff", "reboot", "\xc3\xa9", "\xe2\x80\x8b", "\x80", "\xc0\xaf",
      "\xed\xa0\x80", "\xf4\x90\x80\x80", std::string_view("\0", 1), "\t", "\r", "{a,b}", "{1..3}", "{,}", "[a-z]*", "?"};
  // The single space is no separator: it turns the following command into further arguments of the
  // one before. ";;" is out of place except in a case statement.
  static constexpr std::string_view kJoins[] = {"; ", " && ", " || ", " | ", " & ", "\n", " |& ", ";;", " ;\n", "\r\n", " "};
  // The last three entries lack a target, so the operator may end the text or take whatever
  // follows as its target.
  static constexpr std::string_view kRedirects[] = {
      "> f", ">> f", ">| f", "&> f", "2>&1", "< f", "<<< x", "<<< 'rm x'", "> /dev/null", ">/dev/sda", "<(ls)", ">(rm x)",
      "2>/dev/null", "<>f", ">&-", "3>&1", ">", "<<", "<<<"};
  static constexpr std::string_view kBytes = " \t\n\r!\"#$%&'()*;<=>?@[\\]^`{|}~-/.,:_+0123456789aberfmsx";

  // A number from 0 to n - 1. Zero is handled first because n - 1 would wrap round to the largest
  // size_t. Every draw goes through here, so an added or dropped call changes all later texts of
  // the same seed.
  size_t below(size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  // N is deduced from the table, so entries can be added to a list without changing a count
  // elsewhere.
  template <class T, size_t N>
  std::string pick(const T (&list)[N]) { return std::string(list[below(N)]); }
  // The reference stays valid because the pool is not changed after construction.
  const std::string& pick_seed() { return seeds_[below(seeds_.size())]; }

  std::string random_bytes(size_t n) {
    std::string s;
    for (size_t k = 0; k < n; ++k) {
      // Seven bytes in ten come from the characters that matter to a shell; the rest can be any
      // byte, NUL and broken UTF-8 included.
      const size_t r = below(10);
      s.push_back(r < 7 ? kBytes[below(kBytes.size())] : static_cast<char>(below(256)));
    }
    return s;
  }

  std::string word(int depth) {
    // At depth 0 only the five plain cases can be drawn, and each other case passes depth - 1 on,
    // so the recursion ends. Inner text is not escaped: a quote inside it can close the outer one
    // early, which gives unbalanced text as well as well-formed nesting.
    switch (depth > 0 ? below(14) : below(5)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: return pick(kArgs);
      case 5: return "$(" + script(depth - 1) + ")";
      case 6: return "`" + script(depth - 1) + "`";
      case 7: return "\"" + word(depth - 1) + " " + word(depth - 1) + "\"";
      case 8: return "'" + script(depth - 1) + "'";
      case 9: return "${x:-" + word(depth - 1) + "}";
      case 10: return "<(" + script(depth - 1) + ")";
      case 11: return "{" + word(depth - 1) + "," + word(depth - 1) + "}";
      case 12: return "$'" + word(depth - 1) + "'";
      default: return word(depth - 1) + word(depth - 1);
    }
  }

  // One command line: a runner in one of three, a further one in one of eight, so both in one of
  // 24, then a program, up to four words and sometimes a redirection. In one of five the program
  // itself is a word, and may be a substitution.
  std::string simple(int depth) {
    std::string s;
    if (below(3) == 0) s += pick(kRunners) + " ";
    if (below(8) == 0) s += pick(kRunners) + " ";
    s += below(5) == 0 ? word(depth) : pick(kPrograms);
    for (size_t k = below(5); k > 0; --k) s += " " + word(depth);
    if (below(4) == 0) s += " " + pick(kRedirects);
    return s;
  }

  std::string command(int depth) {
    // Ends the recursion between script() and command(): the compound forms below need a depth to
    // give away, and at 0 only a plain command is left.
    if (depth <= 0) return simple(0);
    switch (below(16)) {
      case 0: return pick(kInterpreters) + " " + quoted(script(depth - 1));
      case 1: return "eval " + quoted(script(depth - 1));
      case 2: return "(" + script(depth - 1) + ")";
      case 3: return "{ " + script(depth - 1) + "; }";
      case 4: return "f() { " + script(depth - 1) + "; }; f";
      // The end word counts only when it stands alone on its line, hence the newlines around the
      // body. This body is open to expansion by the shell; the quoted 'X' of the next case makes
      // its body literal.
      case 5: return "cat <<EOF\n" + script(depth - 1) + "\nEOF";
      case 6: return pick(kInterpreters) + " <<'X'\n" + script(depth - 1) + "\nX\n";
      case 7: return "((" + word(depth - 1) + " + 1))";
      case 8: return "if " + simple(depth - 1) + "; then " + script(depth - 1) + "; fi";
      case 9: return "for v in " + word(depth - 1) + " " + word(depth - 1) + "; do " + script(depth - 1) + "; done";
      case 10: return "x=" + word(depth - 1) + "; " + script(depth - 1);
      case 11: return "case $x in a) " + script(depth - 1) + ";; esac";
      case 12: return simple(depth - 1) + " | " + pick(kInterpreters);
      default: return simple(depth);
    }
  }

  // Half of the texts get single quotes, a quarter double quotes and a quarter none, where only
  // the first word reaches the interpreter's option. Quotes within s are left as they are.
  std::string quoted(const std::string& s) {
    switch (below(4)) {
      case 0: return "\"" + s + "\"";
      case 1: return s;
      default: return "'" + s + "'";
    }
  }

  // One to three commands. The depth is passed on unchanged because command() is what lowers it.
  std::string script(int depth) {
    std::string s = command(depth);
    for (size_t k = below(3); k > 0; --k) s += pick(kJoins) + command(depth);
    return s;
  }

  // A text cut at a random place, where a value or a closing quote goes missing.
  std::string cut(const std::string& s) { return s.substr(0, below(s.size() + 1)); }

  // One to four edits, each at a place drawn anew because the length changes. The place may equal
  // the length, which is valid for an insertion at the end, but erasing and overwriting need a
  // character there and are skipped otherwise.
  std::string mutate(std::string s) {
    for (size_t k = 1 + below(4); k > 0; --k) {
      const size_t at = below(s.size() + 1);
      switch (below(6)) {
        case 0: s.insert(at, random_bytes(1 + below(3))); break;
        case 1: if (at < s.size()) s.erase(at, 1 + below(4)); break;
        case 2: if (at < s.size()) s[at] = static_cast<char>(below(256)); break;
        case 3: s.insert(at, pick(kArgs)); break;
        case 4: s.insert(at, " " + pick(kRunners) + " "); break;
        default: s.insert(at, pick_seed()); break;
      }
    }
    return s;
  }

  // Puts s inside or behind another command. Only the case that nests twice uses the depth: from
  // depth 1 it gives at most two layers, from depth 2 at most four, and at 0 it returns s
  // unchanged.
  std::string nest(const std::string& s, int depth) {
    switch (below(6)) {
      case 0: return pick(kRunners) + " " + s;
      case 1: return pick(kInterpreters) + " " + quoted(s);
      case 2: return "echo $(" + s + ")";
      case 3: return "eval \"" + s + "\"";
      case 4: return depth > 0 ? nest(nest(s, depth - 1), depth - 1) : s;
      default: return word(1) + " " + s + " " + pick(kRedirects);
    }
  }

  int depth_;
  std::mt19937_64 rng_;
  std::vector<std::string> seeds_;
};

// Everything of the policy library that reads a command text.
inline void drive_policy(std::string_view text) {
  (void)shell::lex(text);
  (void)shell::lex(text, shell::Backslash::Literal);
  (void)shell::expand_braces(text);
  (void)check_command_policy(text);  // the judgement at the top level
  (void)classify_command(text, kMaxPolicyDepth);
  (void)runs_inline_script(text);
  (void)command_shape(text);
  (void)deletes_forcibly_or_recursively(text);
  (void)pushes_by_force(text);
  // One absolute root is enough to call the check on targets; its answer is dropped like the
  // others.
  const std::filesystem::path roots[] = {"/work/project"};
  (void)names_target_outside(text, roots);
  (void)runs_plain_words(text);
}

// The run's seed and length: fixed and short for the unit suites; VELMO_FUZZ_SEED and
// VELMO_FUZZ_SECONDS give a long run by hand.
struct RunLength {
  uint64_t seed;
  size_t iterations;  // when no duration is given
  // Zero means that the number of iterations ends the run; above zero the time ends it and
  // iterations is ignored.
  std::chrono::seconds duration{0};
  int depth = 2;  // the bounded runs keep texts small; a long run nests deeper
};

inline RunLength run_length(uint64_t seed, size_t iterations) {
  RunLength r{seed, iterations};
  // Text that is no number reads as 0: here that becomes the seed 0, and in the seconds below it
  // leaves the run bounded by its count.
  if (const char* s = std::getenv("VELMO_FUZZ_SEED")) r.seed = std::strtoull(s, nullptr, 10);
  if (const char* d = std::getenv("VELMO_FUZZ_SECONDS")) r.duration = std::chrono::seconds(std::strtoll(d, nullptr, 10));
  if (r.duration.count() > 0) r.depth = 3;
  return r;
}

// A text shown escaped, so a reproducer can be copied from a report.
inline std::string escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // The unsigned value is needed for the range test and the table index, since a plain char from
    // 0x80 up may be negative. Byte 0xc3 gives kHex[12] and kHex[3], shown as \xc3.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (c == '"') out += "\\\"";
    else if (c == '\n') out += "\\n";
    else if (u < 0x20 || u >= 0x7f) out += std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
    else out.push_back(c);
  }
  return out;
}

// The text being judged, shown when a sanitizer stops the run.
inline const std::string*& current_text() {
  // A static inside an inline function is one object for the whole program. It does not own the
  // text: run() points it at a local string.
  static const std::string* text = nullptr;
  return text;
}

// Takes and returns nothing, as the sanitizer's callback must. With no text in work it prints
// nothing.
inline void show_current_text() {
  if (current_text()) std::fprintf(stderr, "fuzz text: \"%s\"\n", escaped(*current_text()).c_str());
}

// Runs `drive` over the texts of a run; texts that took longer than `slow` are returned (and shown
// on the error output as they come).
template <class Drive>
std::vector<std::string> run(const RunLength& length, const std::filesystem::path& case_dir, Drive drive,
                             std::chrono::milliseconds slow = std::chrono::milliseconds(1000)) {
#if defined(__SANITIZE_ADDRESS__)
  // A sanitizer stop ends the process without a C++ exception, so the catch below would not see
  // it; this callback prints the text instead.
  __sanitizer_set_death_callback(show_current_text);
#endif
  TextMaker maker(length.seed, seed_texts(case_dir), length.depth);
  std::vector<std::string> slow_texts;
  // Taken after the seeds are gathered, so reading the sources does not use up the time of the
  // run.
  const auto start = std::chrono::steady_clock::now();
  size_t k = 0;
  for (;; ++k) {
    const auto now = std::chrono::steady_clock::now();
    // Tested before a text is made, so a count of 0 runs nothing. A timed run can pass its limit
    // by the length of its last text.
    if (length.duration.count() > 0 ? now - start >= length.duration : k >= length.iterations) break;
    const std::string text = maker.next();
    current_text() = &text;
    try {
      drive(text);
    } catch (...) {
      // Printed while the text is still alive, then passed on so that the test fails.
      show_current_text();
      throw;
    }
    // The string dies at the end of this round, so the pointer is cleared first.
    current_text() = nullptr;
    const auto took = std::chrono::steady_clock::now() - now;
    // The time counts from the top of the round and so includes making the text. A slow text does
    // not stop the run; the caller decides what the returned list means.
    if (took > slow) {
      std::fprintf(stderr, "slow text (%lld ms, %zu bytes): \"%s\"\n",
                   static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()), text.size(),
                   escaped(text).c_str());
      slow_texts.push_back(text);
    }
  }
  if (length.duration.count() > 0) std::fprintf(stderr, "fuzz seed %llu: %zu texts\n", static_cast<unsigned long long>(length.seed), k);
  return slow_texts;
}

}  // namespace velmo::policy_fuzz
