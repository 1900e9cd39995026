/*
 * Exercises the choice between bash and sh at three levels. The table test drives the decision
 * with a fake finder, so it needs no real shell, while the search tests build small file trees and
 * pass the candidates and the search path in as arguments. The last two tests run the process-wide
 * choice for real; because it is kept after the first call, each sets up the environment first and
 * lets a child process make the choice and print it.
 */
#include "tools/shell_choice.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

struct ChoiceRow {
  std::optional<std::string> force;
  bool bash_installed;
  const char* label;
  // False only where the trimmed, case-folded value is cmd or sh: those rows must settle on sh
  // without running the finder, though bash is installed in each of them.
  bool finder_consulted;
};

TEST(ShellChoice, ForceVariableTable) {
  // The literal with the Unicode space is split in two because a hex escape swallows every hex
  // digit after it, and the c of cmd is one.
  const ChoiceRow rows[] = {
      {std::nullopt, true, "bash", true},
      {std::nullopt, false, "sh", true},
      {"  CMD  ", true, "sh", false},  // forced even where bash is installed
      {"cmd", true, "sh", false},
      {"Sh", true, "sh", false},
      {"\xE3\x80\x80" "cmd\t", true, "sh", false},  // Unicode white space is trimmed
      {"bash", true, "bash", true},
      {" BASH", false, "sh", true},  // bash asked for, none installed
      {"", true, "bash", true},      // empty and unknown values count as unset
      {"zsh", true, "bash", true},
      {"zsh", false, "sh", true},
      {"c md", true, "bash", true},
      {"cmd\xFF", true, "bash", true},  // not valid text: as if unset
  };
  for (const auto& row : rows) {
    int calls = 0;
    const ShellChoice c = decide_shell(row.force, [&]() -> std::optional<fs::path> {
      ++calls;
      if (row.bash_installed) return fs::path("/opt/tools/bash");
      return std::nullopt;
    });
    SCOPED_TRACE(row.force.value_or("<unset>"));
    EXPECT_EQ(c.label, row.label);
    // Compares only whether the finder ran, not how often.
    EXPECT_EQ(calls > 0, row.finder_consulted);
    if (c.is_bash) {
      EXPECT_EQ(c.shell_path, "/opt/tools/bash");
      EXPECT_EQ(c.program, "/opt/tools/bash");
    } else {
      EXPECT_EQ(c.shell_path, "/bin/sh");
      EXPECT_EQ(c.program, "/bin/sh");
    }
  }
}

TEST(ShellChoice, PathThatIsNotUtf8BecomesReplacementCharacters) {
  const ShellChoice c = bash_shell_choice(fs::path("/opt/b\xFFin/bash"));
  // The byte 0xFF never occurs in UTF-8, so it alone turns into U+FFFD (EF BF BD) and its
  // neighbours stay.
  EXPECT_EQ(c.shell_path, "/opt/b\xEF\xBF\xBDin/bash");
  EXPECT_TRUE(c.is_bash);
}

class FindBash : public ::testing::Test {
 protected:
  fs::path root = test::fresh_dir("shells");

  // Replacing the permissions sets exactly this mode whatever the umask; the default leaves the
  // file executable by its owner.
  fs::path make(const std::string& rel, fs::perms mode = fs::perms::owner_all) {
    const fs::path p = root / rel;
    test::write_file(p, "#!/bin/sh\n");
    fs::permissions(p, mode, fs::perm_options::replace);
    return p;
  }
};

TEST_F(FindBash, FixedCandidateComesBeforePath) {
  const fs::path fixed = make("fixed/bash");
  make("one/bash");
  // one/bash is usable too, so only precedence can yield the fixed path.
  EXPECT_EQ(find_bash_in({fixed}, (root / "one").string()), fixed);
}

TEST_F(FindBash, FirstUsablePathEntryInOrder) {
  const fs::path second = make("two/bash");
  make("three/bash");
  fs::create_directories(root / "dir" / "bash");                         // a folder of that name
  make("noexec/bash", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  // Three unusable entries come first: no such folder, a directory named bash, a file without
  // execute permission. The fourth entry, two, must win, and three shows that the search stops
  // there.
  const std::string path_env = (root / "missing").string() + ":" + (root / "dir").string() + ":" +
                               (root / "noexec").string() + ":" + (root / "two").string() + ":" +
                               (root / "three").string();
  EXPECT_EQ(find_bash_in({root / "nothing" / "bash"}, path_env), second);
}

TEST_F(FindBash, LinksAreFollowed) {
  const fs::path target = make("real/bash-5");
  fs::create_directories(root / "linked");
  fs::create_symlink(target, root / "linked" / "bash");
  // The link's own path comes back, not the bash-5 it points to.
  EXPECT_EQ(find_bash_in({}, (root / "linked").string()), root / "linked" / "bash");
}

TEST_F(FindBash, EmptyAndRelativeEntriesAreNeverSearched) {
  make("rel/bash");
  const fs::path relative = fs::relative(root / "rel", fs::current_path());
  ASSERT_TRUE(relative.is_relative());
  // Shows that the relative entry does reach a file from the current folder, so the empty result
  // below comes from skipping it.
  ASSERT_TRUE(fs::exists(relative / "bash"));
  EXPECT_EQ(find_bash_in({}, "::" + relative.string() + ":"), std::nullopt);
  EXPECT_EQ(find_bash_in({}, std::nullopt), std::nullopt);
  EXPECT_EQ(find_bash_in({}, ""), std::nullopt);
}

// The choice is made once per process, and another test of this binary may already have made it,
// so these run in a freshly started copy of the test program (a "threadsafe" death test re-executes
// the binary), which reports on stderr and exits.
class ShellChoiceOnce : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  // Keeps the forced value from leaking into later tests of this process.
  void TearDown() override { ::unsetenv(kShellForceVar); }
};

TEST_F(ShellChoiceOnce, FirstCallDecidesForTheWholeProcess) {
  ::setenv(kShellForceVar, "cmd", 1);
  // Eight threads race for the first call, each writing its own slot, and are joined before the
  // variable changes. Equal addresses then prove that one object served them all.
  EXPECT_EXIT(
      {
        std::vector<const ShellChoice*> seen(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &choose_shell(); });
        for (auto& t : threads) t.join();
        ::setenv(kShellForceVar, "bash", 1);  // too late: the choice stands
        const ShellChoice& later = choose_shell();
        bool same = true;
        for (auto* p : seen) same = same && p == &later;
        std::fprintf(stderr, "choice=%s %s\n", later.label.c_str(), same ? "same" : "different");
        std::fflush(stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "choice=sh same");
}

TEST_F(ShellChoiceOnce, UnsetVariableFindsThisMachinesBash) {
  ::unsetenv(kShellForceVar);
  const auto bash = find_bash();
  // The closing newline pins the end of the path, so a longer name starting the same way does not
  // match.
  const std::string expected = bash ? "choice=bash " + bash->string() + "\n" : std::string("choice=sh /bin/sh\n");
  EXPECT_EXIT(
      {
        const ShellChoice& c = choose_shell();
        std::fprintf(stderr, "choice=%s %s\n", c.label.c_str(), c.shell_path.c_str());
        std::fflush(stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), expected);
}

}  // namespace
}  // namespace velmo
