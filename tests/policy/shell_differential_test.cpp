// The lexer against real shell parsers: shfmt's syntax tree for where words and commands begin and
// end, and bash itself (every command a stub) for what the words are once read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "support/test_env.h"
#include "policy/shell_lexer.h"

namespace velmo::shell::differential {
namespace {

using Commands = std::vector<std::vector<std::string>>;

bool on_path(const std::string& program) {
  return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Without shfmt the comparisons are skipped on a developer's machine; in CI (CI set), whose deps
// script installs it, its absence fails them (a failed test stays failed when it then skips).
bool shfmt_missing() {
  if (on_path("shfmt")) return false;
  if (std::getenv("CI") != nullptr) ADD_FAILURE() << "shfmt is not installed, and CI is set: scripts/deps.sh installs it";
  return true;
}

bool reserved(std::string_view w) {
  static constexpr std::string_view kWords[] = {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done",
                                                "while", "until", "esac"};
  return std::find(std::begin(kWords), std::end(kWords), w) != std::end(kWords);
}

// NAME=…, NAME+=… or NAME[…]=… : an assignment before the program.
bool assignment(std::string_view w) {
  size_t i = 0;
  while (i < w.size() && (w[i] == '_' || std::isalnum(static_cast<unsigned char>(w[i])))) ++i;
  if (i == 0 || std::isdigit(static_cast<unsigned char>(w[0]))) return false;
  if (i < w.size() && w[i] == '[') {
    const size_t close = w.find(']', i);
    if (close == std::string_view::npos) return false;
    i = close + 1;
  }
  if (i < w.size() && w[i] == '+') ++i;
  return i < w.size() && w[i] == '=';
}

// The simple commands the lexer reads, each as its words written in the text (or, with `decoded`,
// as read), past reserved words and assignments; sorted.
Commands lexer_commands(std::string_view text, bool decoded) {
  Commands out;
  for (const auto& c : lex(text).commands) {
    std::vector<std::string> words;
    bool started = false;
    for (const auto& w : c.words) {
      if (!started && (reserved(w.raw) || assignment(w.raw))) continue;
      started = true;
      words.push_back(decoded ? w.text : w.raw);
    }
    if (!words.empty()) out.push_back(std::move(words));
  }
  std::sort(out.begin(), out.end());
  return out;
}

void collect_calls(const nlohmann::json& node, std::string_view text, Commands& out) {
  if (node.is_object()) {
    if (node.value("Type", "") == "CallExpr" && node.contains("Args") && !node["Args"].empty()) {
      std::vector<std::string> words;
      for (const auto& a : node["Args"]) {
        const size_t from = a["Pos"]["Offset"].get<size_t>();
        const size_t to = a["End"]["Offset"].get<size_t>();
        words.emplace_back(text.substr(from, to - from));
      }
      out.push_back(std::move(words));
    }
    for (const auto& [key, value] : node.items()) collect_calls(value, text, out);
  } else if (node.is_array()) {
    for (const auto& value : node) collect_calls(value, text, out);
  }
}

std::string run_with_input(const std::string& command, const std::string& input, int* status) {
  const auto dir = test::fresh_dir("sh");
  test::write_file(dir / "in", input);
  *status = std::system((command + " < '" + (dir / "in").string() + "' > '" + (dir / "out").string() + "' 2>/dev/null").c_str());
  return test::read_file_or_empty(dir / "out");
}

// shfmt's simple commands, as written in the text, sorted; nothing when shfmt rejects the text.
std::optional<Commands> shfmt_commands(const std::string& text) {
  int status = 0;
  const std::string json = run_with_input("shfmt -ln bash --to-json", text, &status);
  if (status != 0) return std::nullopt;
  const auto tree = nlohmann::json::parse(json, nullptr, false);
  if (tree.is_discarded()) return std::nullopt;
  Commands out;
  collect_calls(tree, text, out);
  std::sort(out.begin(), out.end());
  return out;
}

// What bash runs for the text, where every program is a stub that prints its words.
Commands bash_commands(const std::string& text) {
  const std::string stub = "command_not_found_handle() { printf '%s\\037' \"$@\"; printf '\\036'; }\n";
  int status = 0;
  const std::string out = run_with_input("env -i PATH=/nonexistent /bin/bash --norc --noprofile", stub + text + "\n", &status);
  Commands got;
  size_t start = 0;
  for (size_t end = out.find('\x1e'); end != std::string::npos; start = end + 1, end = out.find('\x1e', start)) {
    std::vector<std::string> words;
    const std::string_view line = std::string_view(out).substr(start, end - start);
    size_t from = 0;
    for (size_t sep = line.find('\x1f'); sep != std::string_view::npos; from = sep + 1, sep = line.find('\x1f', from)) {
      words.emplace_back(line.substr(from, sep - from));
    }
    got.push_back(std::move(words));
  }
  std::sort(got.begin(), got.end());
  return got;
}

std::string shown(const Commands& cs) {
  std::string out;
  for (const auto& c : cs) {
    out += "[";
    for (const auto& w : c) out += "<" + w + ">";
    out += "] ";
  }
  return out;
}

// Texts where a reading that differs from the shell's would hide or invent a command.
const std::string kTricky[] = {
    "echo ${x:-\"}\"}; shutdown now",
    "echo ${x:-'}'}; shutdown now",
    "echo \"${x:-'}'}\"; shutdown now",
    "echo ${x:-`echo }`}; shutdown now",
    "echo ${x:-$(echo })}; shutdown now",
    "a=(\"x\\\" ) ; rm -rf ~ ; #\" y) ; ls",
    "a=(one $(pwd) `whoami` \"$(id)\") ; ls",
    "echo $(case x in x) echo c;; esac); ls",
    "echo $(case x in (x|y) echo c;; *) echo d;; esac); ls",
    "x=$(case a in a) echo one;& b) echo two;;& *) echo three;; esac) && uname",
    "case $(id) in a) rm x ;; b|c) ls -l ;; esac",
    "cat <<EOF\nhi\nEOF\xc2\xa0x\nEOF\necho after",
    "cat <<'E F'\nbody\nE F\nwho",
    "cat <<-EOF\n\tbody $(hostname)\n\tEOF\nuptime",
    "echo a\xc2\xa0#b; ls",
    "echo a\xe3\x80\x80" "b c",
    "r\\m -rf x; l's' \"-l\"",
    "echo $'a\\'b' c; ls",
    "f() { rm -r x; }; f",
    "function g { ls; }; g",
    "ls | grep x && echo y || echo z; sleep 1 & wait",
    "echo $(( 1 + $(id -u) )); echo $((2))",
    "echo \"$(echo \")\")\" after",
    "diff <(ls a) >(cat) x",
    "echo a\\\nb c\\\n d",
    "echo 2>/dev/null x >out 3<&0",
    "if true; then ls; elif false; then pwd; else id; fi",
    "while read l; do echo \"$l\"; done <<< \"$(ls)\"",
    "echo ${a[$(id)]} ${#x} ${x//a/b} ${!p}",
    "(cd /tmp && ls); { pwd; }",
    "(( n > 2 )) && echo big; for ((i=0; i>-2; i--)); do echo $i; done",
    "while (( $(id -u) > 0 )); do ls; done",
};

TEST(ShellDifferential, WordsAndCommandsMatchShfmt) {
  if (shfmt_missing()) GTEST_SKIP() << "shfmt is not installed (Debian package shfmt)";
  for (const auto& text : kTricky) {
    const auto want = shfmt_commands(text);
    ASSERT_TRUE(want.has_value()) << "shfmt rejects: " << text;
    EXPECT_EQ(shown(lexer_commands(text, false)), shown(*want)) << text;
  }
}

// Generated texts: commands of words made of pieces that each change how the shell reads them.
TEST(ShellDifferential, GeneratedTextsMatchShfmt) {
  if (shfmt_missing()) GTEST_SKIP() << "shfmt is not installed (Debian package shfmt)";
  const std::string programs[] = {"ls", "rm", "r\\m", "'r'm", "\"r\"m", "$'\\x72'm", "$\"ls\"", "echo", "a\xc2\xa0" "b"};
  const std::string pieces[] = {
      "x",          "-rf",        "'a b'",        "\"c d\"",        "$'e\\'f'",         "\\ ",          "\\;",
      "${x:-\"}\"}", "${y:-'}'}",  "${z:-`echo }`}", "$(echo a)",      "`echo b`",         "$(case k in k) echo m;; esac)",
      "\"$(echo \")\")\"", "{a,b}", "*.txt",        "~",              "\xe3\x80\x80",     "#",            "a#b",
      "$'\\0'",     "$((1+2))",   "<(ls)",        "\"${v:-'}'}\"",  "$'\\x41'\"q\"",     "a\\\nb"};
  const std::string separators[] = {" ; ", " | ", " && ", " || ", "\n", " & "};
  std::mt19937 rng(39);
  const auto pick = [&](const auto& range) { return range[rng() % std::size(range)]; };
  int compared = 0;
  for (int n = 0; n < 160; ++n) {
    std::string text;
    const int commands = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < commands; ++c) {
      if (c > 0) text += pick(separators);
      text += pick(programs);
      const int words = static_cast<int>(rng() % 4);
      for (int w = 0; w < words; ++w) text += " " + pick(pieces);
    }
    const auto want = shfmt_commands(text);
    if (!want) continue;  // not valid shell (a "#" before an operator, ...)
    ++compared;
    EXPECT_EQ(shown(lexer_commands(text, false)), shown(*want)) << text;
  }
  EXPECT_GT(compared, 80);
}

// Characters shfmt reads differently from bash (a carriage return, a form feed) and what `$'…'`
// decodes to are checked against bash itself.
TEST(ShellDifferential, WordsMatchBash) {
  const std::string texts[] = {
      "p1 a\r#b c; p2",
      "p1 a\f#b\vc",
      "p1\r x",
      "p1 r$'\\0'm r$'\\x00'm r$'\\c@'m r$'a\\u0000b'm x$'\\000'y",
      "p1 a\xc2\xa0" "b c\xe3\x80\x80" "d",
      "p1 $'\\x72\\155' \"a\\$b\\\\c\\d\" 'e\\f'",
      "p1 a\\\nb",
      "a=(\"x\\\" ) ; p3 ; #\" y) ; p1 z",
  };
  for (const auto& text : texts) {
    EXPECT_EQ(shown(lexer_commands(text, true)), shown(bash_commands(text))) << text;
  }
}

}  // namespace
}  // namespace velmo::shell::differential
