/*
 * Runs the update hand-off against a fake server: a manifest and a signature go in, and the
 * outcome is read back from the events sent, the files on disk and the arguments the started
 * runner received. A fixture lays out the install, state, runner, download and backup folders
 * under one temporary folder, signs with its own key and controls the free-space figure through a
 * hook. The refusal cases check that a failed run leaves no package and no active state behind.
 * The rollback entry points use the same folders and are checked for their early failures.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "core/json.h"
#include "fakes/update_server/test_signer.h"
#include "fakes/update_server/update_server.h"
#include "support/test_env.h"
#include "eventually.h"
#include "update/launch.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::TestSigner;
using fakes::UpdateServer;
using test::eventually;
using test::read_file_or_empty;

// 20 × 1024 × 1024 × 1024 bytes. The fixture starts with exactly this much free space, so the
// successful run also shows that the limit itself is enough.
constexpr uint64_t k20GiB = 21'474'836'480;

// The running program is a script that, started as the runner, notes its arguments.
class DownloadAndLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = test::fresh_dir("launch");
    places_.exe = base_ / "apps" / "Velmo" / "velmo";
    places_.state_dir = base_ / "lad" / "VelmoCode" / "update-state";
    places_.runner_root = base_ / "lad" / "VelmoCode" / "update-runner";
    places_.download_root = base_ / "VelmoUpdate";
    places_.backup_root = base_ / "VelmoUpdateBackup";
    places_.current_version = "1.52.0";
    // The script writes to a temporary name and then renames it, because the wait further down
    // looks only for the existence of runner-args. With a direct redirect the shell would create
    // the file empty before echo fills it, and the read could come too early.
    test::write_file(*places_.exe, "#!/bin/sh\necho \"$@\" > " + (base_ / "runner-args.tmp").string() + " && mv " +
                                       (base_ / "runner-args.tmp").string() + " " + (base_ / "runner-args").string() + "\n");
    fs::permissions(*places_.exe, fs::perms::owner_all);
    server_.publish_package(package_file_name("1.53.0"), package_);
    // Both hooks read the fixture when they are called, not when they are set, so a test can
    // change free_ between runs without installing the hook again.
    hooks_.emit = [this](const Json& e) { events_.push_back(e); };
    hooks_.free_bytes = [this](const fs::path&) -> std::expected<uint64_t, std::string> { return free_; };
  }
  // The url names the 1.53.0 package whatever version is passed, so a case can vary the version
  // alone while the download stays the same.
  Json manifest(const std::string& version, const std::string& signature) {
    return Json{{"version", version},
                {"platforms",
                 {{"linux-x86_64", {{"url", server_.package_url(package_file_name("1.53.0"))}, {"signature", signature}}}}}};
  }
  std::string good_signature() { return signer_.sign_b64(package_, TestSigner::comment_for(package_file_name("1.53.0"))); }
  // Clears the events first, so that the checks after a run see only its own. The manifest holds
  // the version the server offers and expected the one the user was shown; they are passed apart
  // because they may differ.
  std::expected<void, std::string> run(const Json& m, const std::string& expected, const std::string& key) {
    events_.clear();
    return download_and_launch_update({ServiceEndpoint{server_.base_url(), true}, key}, places_, hooks_, m, expected);
  }
  bool events_have(const char* name) const {
    return std::any_of(events_.begin(), events_.end(), [&](const Json& e) { return e["event"] == name; });
  }

  fs::path base_;
  UpdatePlaces places_;
  DownloadHooks hooks_;
  UpdateServer server_;
  TestSigner signer_;
  std::string package_ = std::string(200 * 1024, 'z');
  std::vector<Json> events_;
  uint64_t free_ = k20GiB;
};

TEST_F(DownloadAndLaunch, StoresTheVerifiedPackageWritesTheStateAndStartsTheRunner) {
  auto r = run(manifest("1.53.0", good_signature()), "1.53.0", signer_.public_key_b64());
  ASSERT_TRUE(r) << r.error();

  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.front(), Json::parse(R"({"event":"Started","data":{"contentLength":null}})"));
  EXPECT_EQ(events_.back(), Json::parse(R"({"event":"Finished"})"));
  uint64_t sum = 0;
  // The first and last events are the start and end marks, so the loop covers index 1 to size
  // minus 2. The chunk lengths must add up to 200 × 1024 = 204800 bytes, while the number of
  // chunks is left open.
  for (size_t i = 1; i + 1 < events_.size(); ++i) {
    EXPECT_EQ(events_[i]["event"], "Progress");
    sum += events_[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, package_.size());

  const fs::path stored = *places_.download_root / "1.53.0" / "Velmo_1.53.0_x64-setup.tar.gz";
  EXPECT_EQ(read_file_or_empty(stored), package_);
  // The manifest carries the signature in base64, which cannot contain a space or a colon. Finding
  // these words in the stored file therefore shows that it holds the decoded minisign text.
  EXPECT_NE(read_file_or_empty(fs::path(stored.string() + ".minisig")).find("trusted comment: "), std::string::npos);

  const fs::path active = *places_.state_dir / "active.json";
  auto state = parse_apply_state(active);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->install_dir, places_.exe->parent_path().string());
  EXPECT_EQ(state->executable, "velmo");
  EXPECT_EQ(state->installer, stored.string());
  EXPECT_EQ(state->version, "1.53.0");
  EXPECT_EQ(state->current_version, "1.52.0");
  // One stamp in the three names.
  const std::string stamp = fs::path(state->backup_dir).filename().string().substr(std::string("1.53.0__").size());
  EXPECT_EQ(fs::path(state->backup_dir).parent_path(), *places_.backup_root);
  // The stamp is what remains of the backup folder's name after its first eight characters, a
  // version and two underscores. The health and progress names are rebuilt from it, so a second
  // stamp taken for either of them would fail here.
  EXPECT_EQ(state->health_file, (*places_.state_dir / ("healthy-" + stamp + ".json")).string());
  EXPECT_EQ(state->progress_file, (*places_.state_dir / ("boot-" + stamp + ".json")).string());

  // The runner is a process of its own and may still be starting when the launch returns, so its
  // output is polled for.
  ASSERT_TRUE(eventually([&] { return fs::exists(base_ / "runner-args"); }));
  EXPECT_EQ(read_file_or_empty(base_ / "runner-args"), "--apply-update --state " + active.string() + "\n");
  EXPECT_TRUE(fs::exists(*places_.runner_root / "1.53.0" / "velmo-runner"));
  EXPECT_EQ(server_.wrong_accept(), 0);
}

// The cases share one fixture and its folders, so a package or state left behind by one would also
// fail the checks of those after it.
TEST_F(DownloadAndLaunch, RefusalsLeaveNoPackageAndSendNoEndEvent) {
  TestSigner other(9);
  std::string flipped = package_;
  // The signature is made over this changed copy with the right key, while the server sends the
  // unchanged package. The key matches and the content does not, which sets this apart from the
  // case with another key.
  flipped[100] ^= 1;
  // Some refusals are narrow. The package signed for 1.52.0 has the right key and bytes, and only
  // its trusted comment names another file. The v of v1.53.0 is dropped when the manifest is
  // parsed, so the displayed text no longer equals 1.53.0. One byte below the limit still prints
  // as 20.0 GB after rounding to one decimal.
  struct Case {
    const char* name;
    Json manifest;
    std::string expected;
    std::string key;
    uint64_t free;
    int status;
    std::string text;  // whole text, or its start when it ends with "："
  } cases[] = {
      {"other key", manifest("1.53.0", other.sign_b64(package_, TestSigner::comment_for(package_file_name("1.53.0")))),
       "1.53.0", signer_.public_key_b64(), k20GiB, 200,
       "下载或签名校验失败：The signature was created with a different key than the one provided"},
      {"flipped byte", manifest("1.53.0", signer_.sign_b64(flipped, TestSigner::comment_for(package_file_name("1.53.0")))),
       "1.53.0", signer_.public_key_b64(), k20GiB, 200, "下载或签名校验失败：The signature verification failed"},
      {"older version's package",
       manifest("1.53.0", signer_.sign_b64(package_, TestSigner::comment_for(package_file_name("1.52.0")))), "1.53.0",
       signer_.public_key_b64(), k20GiB, 200, "下载或签名校验失败："},
      {"not newer", manifest("1.52.0", good_signature()), "1.52.0", signer_.public_key_b64(), k20GiB, 200,
       "更新版本已失效或不是更高版本"},
      {"displayed with a v", manifest("v1.53.0", good_signature()), "v1.53.0", signer_.public_key_b64(), k20GiB, 200,
       "更新版本不一致：界面显示 v1.53.0，服务端实际 1.53.0"},
      {"404", manifest("1.53.0", good_signature()), "1.53.0", signer_.public_key_b64(), k20GiB, 404,
       "下载或签名校验失败：Download request failed with status: 404 Not Found"},
      {"one byte short of 20 GiB", manifest("1.53.0", good_signature()), "1.53.0", signer_.public_key_b64(), k20GiB - 1,
       200, "备份盘只剩 20.0 GB，更新至少需要 20 GB（旧备份已经清过了）。先腾点空间再试。"},
      {"no key in the build", manifest("1.53.0", good_signature()), "1.53.0", "", k20GiB, 200, "初始化更新器失败："},
      {"no version", Json{{"url", "u"}, {"signature", "s"}}, "1.53.0", signer_.public_key_b64(), k20GiB, 200,
       "恢复更新元数据失败："},
  };
  for (const auto& c : cases) {
    free_ = c.free;
    server_.set_package_status(c.status);
    auto r = run(c.manifest, c.expected, c.key);
    ASSERT_FALSE(r) << c.name;
    if (c.text.ends_with("："))
      EXPECT_TRUE(r.error().starts_with(c.text)) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.text) << c.name;
    EXPECT_FALSE(events_have("Finished")) << c.name;
    EXPECT_FALSE(fs::exists(*places_.download_root / "1.53.0" / package_file_name("1.53.0"))) << c.name;
    EXPECT_FALSE(fs::exists(*places_.state_dir / "active.json")) << c.name;
  }
  EXPECT_EQ(gib_one_decimal(0), "0.0");
}

// An installation folder whose parent cannot take the staging folder beside it (here: there is no
// such parent) is refused before a byte is downloaded.
TEST_F(DownloadAndLaunch, AnInstallationThatCannotBeSwappedIsRefusedBeforeTheDownload) {
  places_.exe = base_ / "gone" / "Velmo" / "velmo";
  auto r = run(manifest("1.53.0", good_signature()), "1.53.0", signer_.public_key_b64());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "安装目录不能原子替换，取消更新：No such file or directory (os error 2)");
  // Not even Started is sent, and neither the download nor the state folder exists afterwards, so
  // the swap check has to stay ahead of the first event, request and folder.
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(server_.package_requests(), 0);
  EXPECT_FALSE(fs::exists(*places_.download_root));
  EXPECT_FALSE(fs::exists(*places_.state_dir));
}

// The backup root was never filled, so nothing matches 1.52.0. The absent state folder shows that
// the lookup fails before a state is written.
TEST_F(DownloadAndLaunch, RollbackNeedsAListedBackup) {
  auto r = start_rollback(places_, "1.52.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到 1.52.0 的备份了 —— 可能已经被清理，刷新一下再看看");
  EXPECT_FALSE(fs::exists(*places_.state_dir));
}

// Calls hand_off_to_runner directly, with a callback that fills nothing in, because the failure
// comes from the two cleared paths and not from the content of the state.
TEST_F(DownloadAndLaunch, WithoutAStateFolderTheHandOffFails) {
  places_.state_dir.reset();
  places_.runner_root.reset();
  auto r = hand_off_to_runner(HandOff::rollback, places_, "rollback-1", [](ApplyState&) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "找不到 LOCALAPPDATA");
}

}  // namespace
}  // namespace velmo
