/*
 * Drives the installation of a whole skills pack, from path, base64 and digest checks through
 * staging in "skills.new" to the swap with "skills" and the recorded version. Tests build bundles
 * with file(), install them into a Place and compare complete trees. Failures come from
 * InstallCalls subclasses that refuse chosen steps, and two tests fork a child that ends partway,
 * because a dead process runs no cleanup. The rule behind them is that "skills" holds one complete
 * pack, old or new. The state file is written after the swap and may lag, so the record inside the
 * pack takes precedence.
 */
#include "skills/skills_install.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>

#include "core/base64.h"
#include "core/json.h"
#include "skills/discovery.h"
#include "skills/skill_tool.h"
#include "skills/install_support.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using test::Tree;
using test::tree_of;
using test::FailingCalls;

TEST(ValidateBundlePath, CleansOrRefusesInOrder) {
  // 240 bytes, with a Chinese character over bytes 59 to 61.
  const std::string chinese_across_60 = std::string(59, 'a') + "中/" + std::string(88, 'b') + "/" + std::string(88, 'b');
  // A segment passes at 100 bytes and fails at 101; the whole path passes at 240 and fails at 241.
  // Lengths count bytes, so the Chinese character weighs three.
  const std::string seg100(100, 's');
  struct Row {
    std::string path;
    std::string cleaned;  // empty: refused
    std::string refusal;
  };
  // Cleaning comes before judging: outer white space goes, backslashes become slashes and leading
  // "./" parts are removed, repeatedly if needed. That is why "\a\SKILL.md" is refused as starting
  // with a slash, and why the message shows the cleaned form. Of two bad characters the earlier
  // one decides the message, as the rows with 0x1B and '*' in both orders show.
  const Row rows[] = {
      {"./a/SKILL.md", "a/SKILL.md", ""},
      {" ././a/SKILL.md\u3000", "a/SKILL.md", ""},
      {" .\\a\\SKILL.md ", "a/SKILL.md", ""},
      {"two words/SKILL.md", "two words/SKILL.md", ""},
      {"", "", "路径为空"},
      {" ./ ", "", "路径为空"},
      {"\\a\\SKILL.md", "", "路径不能以 / 开头：/a/SKILL.md"},
      {"a/", "", "路径不能以 / 结尾：a/"},
      {"a//b.md", "", "路径里有空段或 .. ：a//b.md"},
      {"a/./b.md", "", "路径里有空段或 .. ：a/./b.md"},
      {"a/../b.md", "", "路径里有空段或 .. ：a/../b.md"},
      {"a/b./c.md", "", "路径段不能以点或空格结尾（Windows 会吃掉它）：\"b.\""},
      {"a/b /c.md", "", "路径段不能以点或空格结尾（Windows 会吃掉它）：\"b \""},
      {"C:/x.md", "", "路径含 Windows 不允许的字符 ':'：C:/x.md"},
      {"a/\"q\".md", "", "路径含 Windows 不允许的字符 '\"'：a/\"q\".md"},
      {"a\tb.md", "", "路径里有控制字符：\"a\\tb.md\""},
      {"a\x1b*b.md", "", "路径里有控制字符：\"a\\u{1b}*b.md\""},
      {"a*\x1b" "b.md", "", "路径含 Windows 不允许的字符 '*'：a*\x1b" "b.md"},
      {seg100 + "/x.md", seg100 + "/x.md", ""},
      {seg100 + "s/x.md", "", "路径段太长"},
      {chinese_across_60, chinese_across_60, ""},
      // The shown head stops before the character that straddles byte 60.
      {chinese_across_60 + "b", "", "路径太长：" + std::string(59, 'a') + "…"},
  };
  for (const auto& row : rows) {
    auto r = validate_bundle_path(row.path);
    if (row.cleaned.empty()) {
      ASSERT_FALSE(r) << row.path;
      EXPECT_EQ(r.error(), row.refusal) << row.path;
    } else {
      ASSERT_TRUE(r) << row.path << ": " << r.error();
      EXPECT_EQ(*r, row.cleaned);
    }
  }
}

TEST(ValidateBundlePath, QuotedLiteralEscapes) {
  EXPECT_EQ(quoted_literal("a\\b\"c\t\r\n"), "\"a\\\\b\\\"c\\t\\r\\n\"");
  // The length is given because a string built from the plain literal would end at the zero byte.
  EXPECT_EQ(quoted_literal(std::string("x\0y", 3)), "\"x\\0y\"");
  // U+200B has no width and would be invisible in a message, so it is escaped like a control
  // character, while Chinese text stays readable.
  EXPECT_EQ(quoted_literal("\x7f\u200b技能"), "\"\\u{7f}\\u{200b}技能\"");
}

// Base64 as the installer decodes it: canonical standard base64 only.
TEST(ValidateBundlePath, StrictBase64) {
  EXPECT_EQ(base64_decode("").value(), "");
  EXPECT_EQ(base64_decode("aGk=").value(), "hi");
  EXPECT_EQ(base64_decode("+/8=").value(), "\xfb\xff");
  for (const char* bad : {"aGk", "aGk=\n", "aG\nk=", "aGl=", "-_8=", "aGk==", " aGk="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

// The digest covers the raw bytes, not their base64 text. A file built here is accepted as it is,
// so tests spoil a single field to reach one particular refusal.
RemoteFile file(std::string path, const std::string& bytes) {
  return RemoteFile{std::move(path), base64_encode(bytes), sha256_hex(bytes)};
}

// The state file lies outside "claude-home", so swapping folders there does not touch it. A tree
// of root therefore covers both the pack and its state.
struct Place {
  fs::path root = test::fresh_dir("install");
  fs::path home = root / "claude-home";
  fs::path skills = home / "skills";
  fs::path state = root / "app-data" / "skills.json";

  SkillsBundle old_pack() const { return SkillsBundle{1, {file("old/SKILL.md", "# old\n")}, ""}; }
  void install_old() const { ASSERT_TRUE(install_skills_bundle(old_pack(), skills, state)); }
  Tree old_tree() const { return {{"old", "<dir>"}, {"old/SKILL.md", "# old\n"}}; }
};

TEST(InstallSkills, NestedFoldersAndState) {
  Place p;
  p.install_old();
  // Two spellings, "./pdf/..." and "pdf\...", end up in the same folder. "tools/deep" has no entry
  // of its own and must be made on the way, and empty base64 is a valid empty file.
  const SkillsBundle pack{7,
                          {file("./pdf/tools/deep/x.py", "print(1)"), file("pdf\\SKILL.md", "---\nname: PDF\n---\nv2"),
                           RemoteFile{"empty.txt", "", sha256_hex("")}},
                          ""};
  auto n = install_skills_bundle(pack, p.skills, p.state);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 3u);
  // The folder "old" is gone: an installation replaces the previous pack and does not merge into
  // it. tree_of skips the pack's own record, which is why that is not listed.
  EXPECT_EQ(tree_of(p.skills), (Tree{{"empty.txt", ""},
                                     {"pdf", "<dir>"},
                                     {"pdf/SKILL.md", "---\nname: PDF\n---\nv2"},
                                     {"pdf/tools", "<dir>"},
                                     {"pdf/tools/deep", "<dir>"},
                                     {"pdf/tools/deep/x.py", "print(1)"}}));
  EXPECT_FALSE(fs::exists(p.home / "skills.new"));
  EXPECT_FALSE(fs::exists(p.home / "skills.old"));

  const std::string state = test::read_file_or_empty(p.state);
  auto json = parse_json_strict_ordered(state);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  for (auto& [k, v] : json->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ver", "at", "count"}));
  EXPECT_EQ((*json)["ver"], 7);
  EXPECT_EQ((*json)["count"], 3);
  EXPECT_NE(state.find("\n  \"ver\": 7,"), std::string::npos);
  EXPECT_EQ(local_skills_version(p.skills, p.state), 7);
  EXPECT_EQ(local_skills_count(p.skills, p.state), 3u);

  // The installed pack is read back through its two users: the scan shows the front-matter name
  // "PDF", while the tool is asked for the folder name "pdf".
  auto skills = discover_skills(p.skills);
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "PDF");
  SkillToolEnv env{p.skills, p.root / "app-data" / "skill_usage.json", {}};
  auto out = run_skill_tool(Json{{"skill", "pdf"}}, env);
  EXPECT_FALSE(out.is_error);
  EXPECT_NE(out.text.find("v2"), std::string::npos);
}

TEST(InstallSkills, RefusalsChangeNothing) {
  Place p;
  p.install_old();
  // Taken over the whole root, so a refusal may leave neither a staging folder nor a changed state
  // file behind.
  const Tree before = tree_of(p.root);
  RemoteFile bad_digest = file("a/SKILL.md", "x");
  bad_digest.sha256 = "ABCDEF";
  RemoteFile upper = file("a/SKILL.md", "x");
  RemoteFile no_digest = file("a/SKILL.md", "x");
  no_digest.sha256.clear();
  // "eA" is the base64 of "x" without its padding. The digest is right, so it is the decoding that
  // refuses this file.
  RemoteFile bad_b64{"b/SKILL.md", "eA", sha256_hex("x")};
  const std::string actual8 = sha256_hex("x").substr(0, 8);
  struct Row {
    std::vector<RemoteFile> files;
    std::string error;
  };
  // Most rows put a good file first to show that nothing is installed before the whole bundle has
  // passed. The last row repeats one path 4097 times and is still refused for its number, so the
  // count is checked before duplicates. Digests in messages are cut to eight characters; the six
  // of "ABCDEF" appear in full.
  const std::vector<Row> rows = {
      {{upper, file("../evil.md", "x")}, "技能包里的路径不合法：路径里有空段或 .. ：../evil.md"},
      {{upper, bad_b64}, "技能包里的 b/SKILL.md 内容解不出来"},
      {{bad_digest}, "技能包里的 a/SKILL.md 校验不过（期望 ABCDEF…，实际 " + actual8 + "…），已放弃本次更新"},
      {{RemoteFile{"a/SKILL.md", base64_encode("x"), std::string(64, 'f')}},
       "技能包里的 a/SKILL.md 校验不过（期望 ffffffff…，实际 " + actual8 + "…），已放弃本次更新"},
      {{no_digest}, "技能包里的 a/SKILL.md 没带校验值，已放弃本次更新"},
      // The same file twice, also when spelt differently, would be counted twice.
      {{upper, file("b.md", "1"), file("./a\\SKILL.md", "2")}, "技能包里的路径重复了：a/SKILL.md"},
      // A name that is a file and the folder of another file cannot both be made.
      {{file("a/b", "1"), file("a/b/c.md", "2")}, "技能包里的 a/b 既是文件又是目录"},
      {{file("a/b/c.md", "2"), file("a", "1")}, "技能包里的 a 既是文件又是目录"},
      // The name of the pack's own record is not the bundle's to take.
      {{upper, file("./.velmo-pack.json", "{}")}, "技能包里的 .velmo-pack.json 和安装记录同名，已放弃本次更新"},
      {std::vector<RemoteFile>(kMaxBundleFiles + 1, upper),
       "技能包里的文件太多（4097 个，最多 4096 个），已放弃本次更新"},
  };
  for (const auto& row : rows) {
    auto r = install_skills_bundle(SkillsBundle{9, row.files, ""}, p.skills, p.state);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), row.error);
    EXPECT_EQ(tree_of(p.root), before) << row.error;
  }
  // The same digest in upper case is accepted.
  upper.sha256 = sha256_hex("x");
  // toupper needs a value in the range of unsigned char, hence the cast; the digits of the digest
  // stay as they are.
  for (char& c : upper.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(install_skills_bundle(SkillsBundle{9, {upper}, ""}, p.skills, p.state));
}

TEST(InstallSkills, PlantedLinkAndLeftoversAreNotFollowed) {
  Place p;
  p.install_old();
  const fs::path outside = p.root / "outside";
  test::write_file(outside / "keep.txt", "mine");
  // The bundle below uses the same file name as the link's target folder. Writing through the link
  // would overwrite keep.txt, and clearing the staging folder through it would delete it.
  fs::create_directory_symlink(outside, p.home / "skills.new");
  // Here "skills" exists, so "skills.old" is a mere leftover and is deleted. When "skills" is
  // missing, the same folder is the previous pack and is put back, as the next test shows.
  test::write_file(p.home / "skills.old" / "stale.md", "stale");
  const SkillsBundle pack{2, {file("keep.txt", "overwritten?")}, ""};
  ASSERT_TRUE(install_skills_bundle(pack, p.skills, p.state));
  EXPECT_EQ(tree_of(outside), (Tree{{"keep.txt", "mine"}}));
  EXPECT_EQ(tree_of(p.skills), (Tree{{"keep.txt", "overwritten?"}}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p.home / "skills.new")));
  EXPECT_FALSE(fs::exists(p.home / "skills.old"));
}

TEST(InstallSkills, PreviousPackLeftAsOldIsPutBackFirst) {
  Place p;
  p.install_old();
  fs::rename(p.skills, p.home / "skills.old");  // a run that stopped between the two renames
  // The new bundle is refused: what is left must be the previous pack, back under its name.
  RemoteFile bad = file("a.md", "x");
  bad.sha256.clear();
  // The missing digest gets the bundle refused, yet the old pack must be back afterwards: the
  // repair does not depend on the new bundle being good.
  ASSERT_FALSE(install_skills_bundle(SkillsBundle{2, {bad}, ""}, p.skills, p.state));
  EXPECT_EQ(tree_of(p.skills), p.old_tree());
  EXPECT_FALSE(fs::exists(p.home / "skills.old"));
}

TEST(InstallSkills, FileStepFailuresKeepTheOldPack) {
  const std::string busy = std::strerror(EBUSY) + std::string(" (os error 16)");
  struct Row {
    std::string step, where;
    int err;
    std::string error;  // with {new} for the staging folder
  };
  // "where" is matched as a part of the path, so "skills.new/a" lets the staging folder itself be
  // made and fails at the folder inside it. A write carries no path, so its row has to leave
  // "where" empty to match at all.
  const Row rows[] = {
      {"mkdir", "skills.new", EBUSY, "建临时技能目录失败（{new}）：" + busy},
      {"mkdir", "skills.new/a", EBUSY, "建目录失败（{new}/a）：" + busy},
      {"open", "x.md", EBUSY, "写文件失败（{new}/a/x.md）：" + busy},
      {"write", "", EBUSY, "写文件失败（{new}/a/x.md）：" + busy},
      {"exchange", "skills.new", EBUSY, "换上新的技能目录失败：" + busy},
      // Where the file system has no exchange, two renames do the swap.
      {"exchange", "skills.new", EINVAL, ""},
  };
  for (const auto& row : rows) {
    Place p;
    p.install_old();
    // Kept apart from the pack's tree, so that a failed swap is also seen to leave version 1 in
    // the state file.
    const Tree state_before = tree_of(p.root / "app-data");
    FailingCalls calls;
    calls.step = row.step;
    calls.where = row.where;
    calls.err = row.err;
    auto r = install_skills_bundle(SkillsBundle{2, {file("a/x.md", "new")}, ""}, p.skills, p.state, calls);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(tree_of(p.skills), (Tree{{"a", "<dir>"}, {"a/x.md", "new"}}));
      EXPECT_FALSE(fs::exists(p.home / "skills.old"));
      continue;
    }
    ASSERT_FALSE(r) << row.step;
    std::string expected = row.error;
    // The row for the exchange has no {new} in its text, so the search may find nothing; 5 is the
    // length of the placeholder.
    if (const auto at = expected.find("{new}"); at != std::string::npos)
      expected.replace(at, 5, (p.home / "skills.new").string());
    EXPECT_EQ(r.error(), expected);
    EXPECT_EQ(tree_of(p.skills), p.old_tree()) << row.step;
    EXPECT_EQ(tree_of(p.root / "app-data"), state_before);
    EXPECT_FALSE(fs::exists(p.home / "skills.new")) << row.step;
  }
}

TEST(InstallSkills, FallbackRenameFailuresKeepTheOldPack) {
  const std::string busy = std::strerror(EBUSY) + std::string(" (os error 16)");
  // FailingCalls can refuse one kind of step. Refusing the exchange here leaves its "step" free
  // for the renames of the fallback.
  struct NoExchange : FailingCalls {
    int exchange(const char*, const char*) override {
      errno = EINVAL;
      return -1;
    }
  };
  const std::pair<std::string, std::string> rows[] = {
      {"skills", "腾出技能目录失败（可能被占用）：" + busy},
      {"skills.new", "换上新的技能目录失败：" + busy},
  };
  for (const auto& [from, error] : rows) {
    Place p;
    p.install_old();
    NoExchange calls;
    calls.step = "rename";
    // With "/skills.new" the first rename, which moves "skills" aside, goes through and the second
    // fails; the old pack is then moved back from "skills.old", a source that does not match. With
    // "/skills" the first rename already fails, so nothing has moved.
    calls.where = "/" + from;
    auto r = install_skills_bundle(SkillsBundle{2, {file("a.md", "new")}, ""}, p.skills, p.state, calls);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), error);
    EXPECT_EQ(tree_of(p.skills), p.old_tree());
    EXPECT_FALSE(fs::exists(p.home / "skills.new"));
    EXPECT_FALSE(fs::exists(p.home / "skills.old"));
  }
}

TEST(InstallSkills, UndeletableLeftoverIsRefused) {
  Place p;
  p.install_old();
  test::write_file(p.home / "skills.new" / "junk", "j");
  FailingCalls calls;
  calls.step = "remove_tree";
  // The leftover cannot be cleared, and staging into it would carry "junk" into the new pack, so
  // the installer has to stop here.
  calls.where = "skills.new";
  auto r = install_skills_bundle(SkillsBundle{2, {file("a.md", "new")}, ""}, p.skills, p.state, calls);
  ASSERT_FALSE(r);
  // The end of the message is left open, because the refused removal returns false without setting
  // an error reason.
  EXPECT_TRUE(r.error().starts_with("建临时技能目录失败（" + (p.home / "skills.new").string() + "）："));
  EXPECT_EQ(tree_of(p.skills), p.old_tree());
  EXPECT_EQ(tree_of(p.home / "skills.new"), (Tree{{"junk", "j"}}));
}

TEST(InstallSkills, StatusReadsStateOnlyBesideTheFolder) {
  Place p;
  EXPECT_EQ(dump_compact(skills_status(p.skills, p.state)),
            "{\"ver\":0,\"count\":0,\"dir\":" + Json(p.skills.string()).dump() + "}");
  p.install_old();
  EXPECT_EQ(skills_status(p.skills, p.state)["ver"], 1);
  fs::remove(p.skills / kSkillsPackRecord);  // a pack without its own record: the state file counts
  // An incomplete state is dropped as a whole, so its version 5 does not count either.
  test::write_file(p.state, "{\"ver\": 5, \"at\": 1}");  // count missing: unreadable
  EXPECT_EQ(local_skills_version(p.skills, p.state), 0);
  test::write_file(p.state, skills_state_json(5, 1, 3));
  EXPECT_EQ(local_skills_count(p.skills, p.state), 3u);
  // The state file still says version 5 with 3 files. Without the folder it counts for nothing, so
  // a deleted pack reads as not installed.
  fs::remove_all(p.skills);
  EXPECT_EQ(local_skills_version(p.skills, p.state), 0);
  EXPECT_EQ(local_skills_count(p.skills, p.state), 0u);
}

// Ends the process the moment the new pack is in place, before the state file is written: by the
// exchange, or (where the exchange is refused) by the rename that brings the new folder in.
struct DiesOnceThePackIsIn : InstallCalls {
  bool exchange_refused = false;
  std::string skills;
  int exchange(const char* a, const char* b) override {
    if (exchange_refused) {
      errno = EINVAL;
      return -1;
    }
    const int r = InstallCalls::exchange(a, b);
    // _exit skips destructors and exit handlers, so the installer gets no chance to tidy up, much
    // as in a crash. The code 0 tells the parent that this point was reached.
    if (r == 0) ::_exit(0);
    return r;
  }
  int rename(const char* from, const char* to) override {
    const int r = InstallCalls::rename(from, to);
    // Matching the target picks the rename that brings the new folder in; the one before it has
    // "skills" as its source.
    if (r == 0 && skills == to) ::_exit(0);
    return r;
  }
};

TEST(InstallSkills, AnInstallEndedRightAfterTheSwapStillReadsAsTheNewVersion) {
  // Covers both ways of swapping. If the file system itself refuses the exchange, the first round
  // ends in rename as well and still hits the crash point.
  for (const bool exchange_refused : {false, true}) {
    Place p;
    p.install_old();
    const SkillsBundle next{2, {file("new/SKILL.md", "# new\n"), file("new/x.md", "x")}, ""};
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child must leave through _exit on every path; returning would let it run the remaining
    // tests a second time beside the parent.
    if (pid == 0) {
      DiesOnceThePackIsIn calls;
      calls.exchange_refused = exchange_refused;
      calls.skills = p.skills.string();
      (void)install_skills_bundle(next, p.skills, p.state, calls);
      ::_exit(3);  // never reached when the crash point was hit
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "crash point missed, " << exchange_refused;

    EXPECT_EQ(tree_of(p.skills), (Tree{{"new", "<dir>"}, {"new/SKILL.md", "# new\n"}, {"new/x.md", "x"}}));
    EXPECT_EQ(Json::parse(test::read_file_or_empty(p.state))["ver"], 1);  // the state file lags
    // The record was staged inside the pack and came in with the same swap, so version and count
    // are right although the state file still says 1.
    EXPECT_EQ(local_skills_version(p.skills, p.state), 2) << exchange_refused;
    EXPECT_EQ(local_skills_count(p.skills, p.state), 2u);
    EXPECT_EQ(skills_status(p.skills, p.state)["ver"], 2);

    // Carries the version and count of the pack's record over into the lagging state file.
    settle_skills_state(p.skills, p.state);
    const Json settled = Json::parse(test::read_file_or_empty(p.state));
    EXPECT_EQ(settled["ver"], 2);
    EXPECT_EQ(settled["count"], 2);
    // An installed pack without a record of its own is read from the state file as before.
    fs::remove(p.skills / kSkillsPackRecord);
    test::write_file(p.state, skills_state_json(5, 1, 4));
    EXPECT_EQ(local_skills_version(p.skills, p.state), 5);
    // With no record to copy from, settling must leave the state file's version alone.
    settle_skills_state(p.skills, p.state);
    EXPECT_EQ(local_skills_version(p.skills, p.state), 5);
  }
}

// A child installs a large pack and is killed at a random moment; whatever moment it was, "skills"
// holds exactly the old pack or the new one, and the next installation completes and tidies up.
TEST(InstallSkills, KilledInstallLeavesOldOrNew) {
  Place p;
  p.install_old();
  const Tree old_tree = p.old_tree();
  SkillsBundle big{2, {}, ""};
  Tree new_tree;
  // 300 files in 30 folders, 2000 to 2299 bytes long, to give the kill something to interrupt. For
  // i = 31 this is "s1/f31.md" with 2031 times 'f'. The lengths all differ, so a cut-off or
  // misplaced file would show in the comparison.
  for (int i = 0; i < 300; ++i) {
    const std::string dir = "s" + std::to_string(i % 30);
    const std::string bytes(2000 + i, static_cast<char>('a' + i % 26));
    big.files.push_back(file(dir + "/f" + std::to_string(i) + ".md", bytes));
    new_tree[dir] = "<dir>";
    new_tree[dir + "/f" + std::to_string(i) + ".md"] = bytes;
  }
  // The fixed seed repeats the same delays, but where they catch the child still depends on the
  // machine.
  std::mt19937 rng(12345);
  int saw_old = 0, saw_new = 0;
  for (int run = 0; run < 40; ++run) {
    // Back to the old pack each time, unless the last run got through.
    if (tree_of(p.skills) != old_tree) {
      // This installation starts from whatever the killed child left behind. If the old pack is
      // still in place it is skipped, and the next child meets the leftovers instead.
      ASSERT_TRUE(install_skills_bundle(p.old_pack(), p.skills, p.state));
    }
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)install_skills_bundle(big, p.skills, p.state);
      ::_exit(0);
    }
    ::usleep(std::uniform_int_distribution<unsigned>(0, 30000)(rng));
    ::kill(pid, SIGKILL);
    // The child has to be reaped before the tree is read, or it might still be changing files.
    int status = 0;
    ::waitpid(pid, &status, 0);
    const Tree now = tree_of(p.skills);
    // A mixture of the packs, a missing folder or a half-written file would equal neither tree.
    ASSERT_TRUE(now == old_tree || now == new_tree) << "run " << run << ": " << now.size() << " entries";
    (now == old_tree ? saw_old : saw_new)++;
  }
  // Runs undisturbed after the last kill, so it must finish and remove both side folders whatever
  // state they were in.
  ASSERT_TRUE(install_skills_bundle(big, p.skills, p.state));
  EXPECT_EQ(tree_of(p.skills), new_tree);
  EXPECT_FALSE(fs::exists(p.home / "skills.new"));
  EXPECT_FALSE(fs::exists(p.home / "skills.old"));
  // How often a run ends old or new is a matter of timing, so the two counts are not checked
  // separately.
  EXPECT_GT(saw_old + saw_new, 0);
}

}  // namespace
}  // namespace velmo
