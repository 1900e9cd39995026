/*
 * Checks how the data root is chosen, set and used to build folder paths, and in which order a
 * bundled CLI is looked up. The root is state of the whole process, so those cases run in child
 * processes that return their result as a string for the parent to compare. The CLI lookup takes
 * its folder as an argument and is tested in the parent directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/cli_locate.h"
#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

struct Env {
  const char* velmo;  // nullptr: unset
  const char* krx;
};

// An environment value handed to a child entry: "" for unset, "=" + value for set.
std::string env_arg(const char* v) { return v ? std::string("=") + v : std::string(); }
void apply_env_arg(const char* name, const std::string& arg) {
  // The leading "=" keeps a variable set to nothing apart from an unset one: "=" yields an empty
  // value, "" removes the name. The + 1 skips that marker.
  arg.empty() ? ::unsetenv(name) : ::setenv(name, arg.c_str() + 1, 1);
}

// Data-root choice is once per process, so each case runs in a fresh process of its own.
const test::ChildEntry kChooseRoot("data-root-choice", [](const std::vector<std::string>& a) {
  apply_env_arg("VELMO_DATA_DIR", a[0]);
  apply_env_arg("KRX_DATA_DIR", a[1]);
  ::setenv("XDG_DATA_HOME", a[2].c_str(), 1);
  ::unsetenv("APPDATA");
  choose_data_root();
  // Runs after the choice because it settles what the choice left open: with an unwritable XDG
  // folder the root stays unset until this step supplies the com.velmo.desktop path.
  if (a[3] == "complete") complete_data_root();
  auto r = data_root();
  return r ? r->string() : std::string("<unset>");
});

std::string root_in_child(Env env, const fs::path& xdg_data, bool complete) {
  // The order must match the child's a[0] to a[3].
  return test::run_child_entry("data-root-choice",
                               {env_arg(env.velmo), env_arg(env.krx), xdg_data.string(), complete ? "complete" : ""});
}

// VELMO_DATA_DIR wins over KRX_DATA_DIR, and a blank value falls through to the next source. In
// the second row an ideographic space (U+3000) counts as blank, and " /data/krx \t" is trimmed to
// "/data/krx".
TEST(DataRoot, ChoiceTable) {
  const auto xdg = test::fresh_dir("xdg");
  const auto blocked = test::fresh_dir("blocked");
  test::write_file(blocked / "file", "x");  // XDG_DATA_HOME under a file: the probe cannot create it
  const auto unwritable = blocked / "file";
  struct Row {
    Env env;
    fs::path xdg;
    bool complete;
    std::string want;
  } rows[] = {
      {{"/data/velmo", "/data/krx"}, xdg, false, "/data/velmo"},
      {{"  \u3000", " /data/krx \t"}, xdg, false, "/data/krx"},
      {{nullptr, "/data/krx"}, xdg, false, "/data/krx"},
      {{"", ""}, xdg, false, (xdg / "Velmo").string()},
      {{nullptr, nullptr}, xdg, false, (xdg / "Velmo").string()},
      {{nullptr, nullptr}, unwritable, false, "<unset>"},
      {{nullptr, nullptr}, unwritable, true, (unwritable / "com.velmo.desktop").string()},
      {{"\xff", nullptr}, unwritable, false, "<unset>"},  // not UTF-8: counts as unset
  };
  for (const auto& r : rows) {
    EXPECT_EQ(root_in_child(r.env, r.xdg, r.complete), r.want)
        << (r.env.velmo ? r.env.velmo : "-") << " / " << (r.env.krx ? r.env.krx : "-");
  }
  // The rows that fell back to XDG created this folder, and their write probe must not stay behind
  // in it.
  EXPECT_TRUE(fs::is_directory(xdg / "Velmo"));
  EXPECT_FALSE(fs::exists(xdg / "Velmo" / ".velmo-write-probe"));
}

const test::ChildEntry kFirstSetter("data-root-first-setter", [](const std::vector<std::string>&) {
  // Must be read before the first set_data_root, since it shows the "./logs" used while no root is
  // set.
  std::string s = logs_dir().string() + "|";
  set_data_root("/r1");
  set_data_root("/r2");
  // "/r2" must appear nowhere here. The "active" bucket is the logs folder itself, while "trash"
  // is a subfolder of it.
  s += data_root_or_dot().string() + "|" + app_data_dir().string() + "|" + bucket_dir("trash").string() + "|" +
       bucket_dir("active").string() + "|" + output_dir().string() + "|" + claude_home_dir().string();
  return s;
});

TEST(DataRoot, FirstSetterWinsAndHelpersJoinNames) {
  const std::string out = test::run_child_entry("data-root-first-setter");
  EXPECT_EQ(out, "./logs|/r1|/r1/app-data|/r1/logs/trash|/r1/logs|/r1/输出|/r1/claude-home");
}

// Candidates are added from the lowest priority to the highest and earlier ones stay in place, so
// each new result proves precedence over those before it.
TEST(LocateBundledCli, TriesTheCandidatesInOrder) {
  auto root = test::fresh_dir("cli");
  auto exe_dir = root / "a" / "b";
  fs::create_directories(exe_dir);
  EXPECT_FALSE(locate_bundled_cli(exe_dir).has_value());
  test::write_file(root / "binaries" / "claude-x86_64-unknown-linux-gnu", "");
  // The build tree's copy two levels up counts in every build.
  EXPECT_EQ(locate_bundled_cli(exe_dir), exe_dir / "../../binaries/claude-x86_64-unknown-linux-gnu");
  test::write_file(exe_dir / "claude-x86_64-unknown-linux-gnu", "");
  EXPECT_EQ(locate_bundled_cli(exe_dir), exe_dir / "claude-x86_64-unknown-linux-gnu");
  fs::create_directories(exe_dir / "claude");  // any kind of entry counts
  EXPECT_EQ(locate_bundled_cli(exe_dir), exe_dir / "claude");
}

}  // namespace
}  // namespace velmo
