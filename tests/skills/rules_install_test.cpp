/*
 * Exercises the installation of the rules file: the bundle's text goes behind a generated header
 * line into a ".new" file, which is renamed into place, and a JSON state file records the version.
 * The tests compare exact bytes, whole folder trees and the status output. Version and size are
 * judged separately: the version needs both the rules file and a readable state, the size just the
 * rules file.
 */
#include "skills/rules_install.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core/json.h"
#include "skills/install_support.h"
#include "skills/rules_file.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::FailingCalls;
using test::Tree;
using test::tree_of;

struct RulesPlace {
  fs::path root = test::fresh_dir("rules");
  fs::path file = root / "claude-home" / "VELMO.md";
  fs::path state = root / "app-data" / "rules.json";
  // "claude-home" is not made here, so a test that installs straight away relies on the installer
  // to create it.
  RulesPlace() { fs::create_directories(state.parent_path()); }
};

RulesBundle bundle(int64_t ver, std::string content, std::string sha = "AbC") {
  return RulesBundle{ver, std::move(content), std::move(sha), ""};
}

TEST(InstallRules, HeaderBomsAndState) {
  RulesPlace p;
  // The two byte-order marks at the start are dropped, while the one at the end and the CR LF stay
  // as they came.
  ASSERT_TRUE(install_rules_file(bundle(12, "\xEF\xBB\xBF\xEF\xBB\xBF# 规矩\r\n第二行\xEF\xBB\xBF"), p.file, p.state));
  EXPECT_EQ(test::read_file_or_empty(p.file),
            "<!-- 由 Velmo 从服务端同步（v12）。手改会在下次同步被覆盖，你自己的规矩请写到项目目录下的 VELMO.md。 -->\n"
            "# 规矩\r\n第二行\xEF\xBB\xBF");
  // The ordered parse keeps the members as they stand in the file; a sorting object would hide a
  // wrong order.
  auto state = parse_json_strict_ordered(test::read_file_or_empty(p.state));
  ASSERT_TRUE(state);
  std::vector<std::string> keys;
  for (auto& [k, v] : state->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ver", "at", "sha256"}));
  EXPECT_EQ((*state)["ver"], 12);
  EXPECT_EQ((*state)["sha256"], "AbC");  // as received, not recomputed
  EXPECT_GT((*state)["at"].get<uint64_t>(), 1'600'000'000u);
  EXPECT_EQ(local_rules_version(p.file, p.state), 12);
  // symlink_status looks at the entry itself, so a leftover dangling link would be noticed too.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.file.string() + ".new")));
  // The system prompt's reader sees the installed text.
  EXPECT_NE(read_rules_text(p.file).value_or("").find("# 规矩"), std::string::npos);
}

TEST(InstallRules, PlantedTemporaryLinkIsNotFollowed) {
  RulesPlace p;
  const fs::path outside = p.root / "outside.txt";
  test::write_file(outside, "mine");
  fs::create_directories(p.file.parent_path());
  // Opening the ".new" path through this link would write the rules into outside.txt, and renaming
  // the link would leave VELMO.md as a link. The checks below rule out both.
  fs::create_symlink(outside, p.file.string() + ".new");
  ASSERT_TRUE(install_rules_file(bundle(3, "new"), p.file, p.state));
  EXPECT_EQ(test::read_file_or_empty(outside), "mine");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p.file)));
  EXPECT_TRUE(test::read_file_or_empty(p.file).ends_with("\nnew"));
}

TEST(InstallRules, FailuresLeaveTheOldRules) {
  const std::string busy = std::strerror(EBUSY) + std::string(" (os error 16)");
  struct Row {
    const char* step;
    std::string error;  // {file} for the rules file
  };
  const Row rows[] = {
      {"open", "写临时文件失败（{file}.new）：" + busy},
      {"write", "写临时文件失败（{file}.new）：" + busy},
      {"rename", "规则换不上去（{file}）：" + busy + "。如果 VELMO.md 正被别的程序打开着，关掉它，下次同步会自己补上。"},
  };
  for (const auto& row : rows) {
    RulesPlace p;
    ASSERT_TRUE(install_rules_file(bundle(1, "old"), p.file, p.state));
    // The snapshot spans the state file as well, so a failed update must also leave version 1
    // recorded.
    const Tree before = tree_of(p.root);
    FailingCalls calls;
    calls.step = row.step;
    auto r = install_rules_file(bundle(2, "new"), p.file, p.state, calls);
    ASSERT_FALSE(r);
    std::string expected = row.error;
    // 6 is the length of "{file}", which occurs once in each row.
    expected.replace(expected.find("{file}"), 6, p.file.string());
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(tree_of(p.root), before) << row.step;  // no temporary file either
  }
}

TEST(InstallRules, StatusAndLocalVersion) {
  RulesPlace p;
  auto status = rules_status(p.file, p.state);
  EXPECT_EQ(dump_compact(status), "{\"ver\":0,\"bytes\":0,\"file\":" + Json(p.file.string()).dump() + "}");
  ASSERT_TRUE(install_rules_file(bundle(12, "abc"), p.file, p.state));
  const auto size = fs::file_size(p.file);
  EXPECT_EQ(rules_status(p.file, p.state)["ver"], 12);
  EXPECT_EQ(rules_status(p.file, p.state)["bytes"], size);

  const std::string state = test::read_file_or_empty(p.state);
  // Without the state the version falls to 0, but the size is still that of the file on disk.
  fs::remove(p.state);
  EXPECT_EQ(rules_status(p.file, p.state)["ver"], 0);
  EXPECT_EQ(rules_status(p.file, p.state)["bytes"], size);

  test::write_file(p.state, state);
  fs::remove(p.file);
  EXPECT_EQ(rules_status(p.file, p.state)["ver"], 0);
  EXPECT_EQ(rules_status(p.file, p.state)["bytes"], 0);

  test::write_file(p.file, "hand made");
  // One bad member spoils the whole state: two members missing, a null digest, or a version
  // written as 1.0, which parses as a fraction and not as an integer.
  for (const char* bad : {"{\"ver\": 12}", "{\"ver\": 12, \"at\": 1, \"sha256\": null}", "{\"ver\": 1.0, \"at\": 1, \"sha256\": \"\"}",
                          "not json"}) {
    test::write_file(p.state, bad);
    EXPECT_EQ(local_rules_version(p.file, p.state), 0) << bad;
  }
  // The rules file still holds "hand made", yet 12 is reported: the version comes from the state
  // and the text is not compared with it.
  test::write_file(p.state, rules_state_json(12, 0, ""));
  EXPECT_EQ(local_rules_version(p.file, p.state), 12);
}

}  // namespace
}  // namespace velmo
