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

// Data-root choice is once per process, so each case runs in a child of its own.
std::string root_in_child(Env env, const fs::path& xdg_data, bool complete) {
  return test::run_in_child([&] {
    env.velmo ? ::setenv("VELMO_DATA_DIR", env.velmo, 1) : ::unsetenv("VELMO_DATA_DIR");
    env.krx ? ::setenv("KRX_DATA_DIR", env.krx, 1) : ::unsetenv("KRX_DATA_DIR");
    ::setenv("XDG_DATA_HOME", xdg_data.c_str(), 1);
    ::unsetenv("APPDATA");
    choose_data_root();
    if (complete) complete_data_root();
    auto r = data_root();
    return r ? r->string() : std::string("<unset>");
  });
}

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
  EXPECT_TRUE(fs::is_directory(xdg / "Velmo"));
  EXPECT_FALSE(fs::exists(xdg / "Velmo" / ".velmo-write-probe"));
}

TEST(DataRoot, FirstSetterWinsAndHelpersJoinNames) {
  auto out = test::run_in_child([] {
    std::string s = logs_dir().string() + "|";
    set_data_root("/r1");
    set_data_root("/r2");
    s += data_root_or_dot().string() + "|" + app_data_dir().string() + "|" + bucket_dir("trash").string() + "|" +
         bucket_dir("active").string() + "|" + output_dir().string() + "|" + claude_home_dir().string();
    return s;
  });
  EXPECT_EQ(out, "./logs|/r1|/r1/app-data|/r1/logs/trash|/r1/logs|/r1/输出|/r1/claude-home");
}

TEST(LocateBundledCli, TriesTheCandidatesInOrder) {
  auto root = test::fresh_dir("cli");
  auto exe_dir = root / "a" / "b";
  fs::create_directories(exe_dir);
  EXPECT_FALSE(locate_bundled_cli(exe_dir).has_value());
  test::write_file(root / "binaries" / "claude-x86_64-unknown-linux-gnu", "");
  EXPECT_EQ(locate_bundled_cli(exe_dir), exe_dir / "../../binaries/claude-x86_64-unknown-linux-gnu");
  test::write_file(exe_dir / "claude-x86_64-unknown-linux-gnu", "");
  EXPECT_EQ(locate_bundled_cli(exe_dir), exe_dir / "claude-x86_64-unknown-linux-gnu");
  fs::create_directories(exe_dir / "claude");  // any kind of entry counts
  EXPECT_EQ(locate_bundled_cli(exe_dir), exe_dir / "claude");
}

}  // namespace
}  // namespace velmo
