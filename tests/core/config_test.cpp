/*
 * Tests loading config.json into Settings, along with the helpers that protect the key, normalise
 * values and keep backups. The fixture empties the app data folder and makes a key file of its
 * own, so put() writes a file, load() reads it through that box, and the tests then inspect both
 * the result and the disk. A load can also write: an old key form or a gateway model that is not
 * the pinned one makes it back up and rewrite the file, so several tests load twice and expect the
 * second load to change nothing.
 */
#include "core/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/base64.h"
#include "core/clock.h"
#include "core/data_root.h"
#include "core/json.h"
#include "core/path_guard.h"
#include "platform/secret_store.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// A box that refuses to seal: stands in for a system that cannot protect the key.
class RefusingBox final : public platform::SecretBox {
 public:
  std::expected<std::string, std::string> seal(std::string_view, std::string_view) override {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  }
  // Opening is refused too, so a load through this box can only succeed when the stored key was
  // never sealed.
  std::expected<std::string, std::string> open(std::string_view, std::string_view) override {
    return std::unexpected(std::string("Permission denied (os error 13)"));
  }
};

std::vector<std::string> backups_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) {
    const std::string n = e.path().filename().string();
    // The prefix and suffix may share a dot, so "config.json.bak" counts as well as
    // "config.json.1000000004.bak".
    if (n.starts_with("config.json.") && n.ends_with(".bak")) out.push_back(n);
  }
  // Timestamps with the same number of digits sort as text in time order, which puts the oldest
  // backup first.
  std::sort(out.begin(), out.end());
  return out;
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    choose_data_root();
    // A fatal failure in SetUp skips the test body, so nothing is deleted below unless a data root
    // was chosen.
    ASSERT_TRUE(data_root().has_value());
    fs::remove_all(app_data_dir());
    fs::create_directories(app_data_dir());
    path = config_file_path();
    // The key file lives in a fresh folder, so these tests don't depend on the key of the user who
    // runs them.
    box = std::make_unique<platform::KeyFileSecretBox>(test::fresh_dir("key") / "secret.key");
  }
  void put(const std::string& text) { test::write_file(path, text); }
  ConfigLoad load() { return load_app_config(path, *box); }
  // The result is dereferenced unchecked, so this helper needs a box that can seal.
  std::string stored_key(std::string_view plain) { return *protect_api_key(plain, *box); }

  fs::path path;
  std::unique_ptr<platform::KeyFileSecretBox> box;
};

TEST_F(ConfigFile, MissingFileIsNothingAndCreatesNothing) {
  auto r = load();
  ASSERT_TRUE(r.has_value());
  // The result has two layers: the outer one says whether the load failed, the inner one whether
  // there was a file. A missing file is a success that holds nothing.
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(backups_in(app_data_dir()).empty());
}

TEST_F(ConfigFile, ThreeRequiredKeysGiveTheDefaults) {
  // The key member must be present but may be empty, which loads as an empty key and not as a
  // decoding error.
  put(R"({"base_url":" https://x.test/ ","api_key_enc":"","model":"m1"})");
  auto r = load();
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error());
  const Settings& s = **r;
  EXPECT_EQ(s.base_url, " https://x.test/ ");  // as stored
  EXPECT_EQ(s.api_key, "");
  EXPECT_EQ(s.model, "m1");
  EXPECT_EQ(s.backend, "native");
  EXPECT_EQ(s.provider, "");
  EXPECT_FALSE(s.price_in_per_mtok || s.price_out_per_mtok || s.context_window);
  EXPECT_EQ(s.api_format, "anthropic");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_TRUE(s.extra_roots.empty());
  EXPECT_TRUE(s.auto_approve);
  EXPECT_EQ(s.permission_mode, "full");
}

TEST_F(ConfigFile, OptionalKeysAreNormalisedOnLoad) {
  // Values are mostly forgiven here. A mode is trimmed and lower-cased, and an unknown one is
  // replaced by what auto_approve implies: false gives "standard". A context_window outside 1 to
  // 2000000 is dropped and the load still succeeds, so 2000000 is kept and 2000001 is not.
  struct Row {
    std::string extra;  // members added to the three required keys
    std::function<void(const Settings&)> check;
  } rows[] = {
      {R"("auto_approve":false)", [](const Settings& s) { EXPECT_EQ(s.permission_mode, "standard"); }},
      {R"("permission_mode":"  Cautious ")", [](const Settings& s) { EXPECT_EQ(s.permission_mode, "cautious"); }},
      {R"("permission_mode":"bogus","auto_approve":false)",
       [](const Settings& s) { EXPECT_EQ(s.permission_mode, "standard"); }},
      {R"("api_format":" OpenAI ")", [](const Settings& s) { EXPECT_EQ(s.api_format, "openai"); }},
      {R"("api_format":"openai-compatible")", [](const Settings& s) { EXPECT_EQ(s.api_format, "anthropic"); }},
      {R"("theme":"LIGHT")", [](const Settings& s) { EXPECT_EQ(s.theme, "light"); }},
      {R"("theme":"light mode")", [](const Settings& s) { EXPECT_EQ(s.theme, "dark"); }},
      {R"("backend":"cli")", [](const Settings& s) { EXPECT_EQ(s.backend, "native"); }},  // no CLI here
      {R"("context_window":0)", [](const Settings& s) { EXPECT_FALSE(s.context_window); }},
      {R"("context_window":2000001)", [](const Settings& s) { EXPECT_FALSE(s.context_window); }},
      {R"("context_window":1)", [](const Settings& s) { EXPECT_EQ(s.context_window, 1u); }},
      {R"("context_window":2000000)", [](const Settings& s) { EXPECT_EQ(s.context_window, 2000000u); }},
      {R"("price_in_per_mtok":null,"price_out_per_mtok":3)",
       [](const Settings& s) {
         EXPECT_FALSE(s.price_in_per_mtok);
         EXPECT_EQ(s.price_out_per_mtok, 3.0);
       }},
      {R"("price_out_per_mtok":3.0)", [](const Settings& s) { EXPECT_EQ(s.price_out_per_mtok, 3.0); }},
      {R"("provider":"zhipu","allow_image_edit":true,"unknown":{"a":[1,2]})",
       [](const Settings& s) { EXPECT_EQ(s.provider, "zhipu"); }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.extra);
    // The fixed part ends in a comma, so each row must add at least one member for the text to be
    // valid JSON.
    put(R"({"base_url":"https://x.test","api_key_enc":"","model":"m",)" + row.extra + "}");
    auto r = load();
    ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error());
    row.check(**r);
  }
}

TEST_F(ConfigFile, BackendChoiceNeedsTheCliAndExactSpelling) {
  EXPECT_EQ(normalize_backend("cli", true), "cli");
  // A trailing blank is tolerated but letter case is not, unlike the theme and API format, where
  // "LIGHT" and " OpenAI " are accepted.
  EXPECT_EQ(normalize_backend("cli ", true), "cli");
  EXPECT_EQ(normalize_backend("CLI", true), "native");
  EXPECT_EQ(normalize_backend("cli", false), "native");
  EXPECT_EQ(normalize_backend("", true), "native");
}

TEST_F(ConfigFile, DamagedFilesFailWithTheReadersPosition) {
  const std::string key = "\"api_key_enc\":\"\"";
  // Each text must fail the load as a whole. A context_window of 1.5 or -1 is an error because it
  // doesn't fit the field's type, whereas 0 is readable and merely dropped. A null is refused for
  // a text or list member, though a price may be null.
  const std::vector<std::string> damaged = {
      "\xEF\xBB\xBF{\"base_url\":\"u\"," + key + ",\"model\":\"m\"}",  // byte-order mark
      "{\"base_url\":\"u\"," + key + ",\"model\":\"m\"} x",              // trailing text
      "{" + key + ",\"model\":\"m\"}",                                    // base_url missing
      "{\"base_url\":\"u\",\"model\":\"m\"}",                             // key missing
      "{\"base_url\":\"u\"," + key + ",\"model\":null}",                  // null text
      "{\"base_url\":\"u\"," + key + ",\"model\":\"m\",\"theme\":5}",     // wrong type
      "{\"base_url\":\"u\"," + key + ",\"model\":\"m\",\"context_window\":1.5}",
      "{\"base_url\":\"u\"," + key + ",\"model\":\"m\",\"context_window\":-1}",
      "{\"base_url\":\"u\"," + key + ",\"model\":\"m\",\"extra_roots\":null}",
      "{\"base_url\":\"u\"," + key + ",\"model\":\"m\",\"extra_roots\":[1]}",
      "{\"base_url\":\"u\"," + key + ",\"model\":\"m\",\"auto_approve\":\"yes\"}",
      "{\"base_url\":\"u\"," + key + ",\"model\":\"m\",\"model\":\"n\"}",  // duplicate
      "{\"base_url\":\"u\"," + key + ",\"api_key_b64\":\"\",\"model\":\"m\"}",
      "[1,2]",
      "",
  };
  for (const auto& text : damaged) {
    SCOPED_TRACE(text);
    put(text);
    auto r = load();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("配置文件损坏：")) << r.error();
    // The position must be in the message even for an empty file or a missing member.
    EXPECT_NE(r.error().find(" at line "), std::string::npos) << r.error();
  }
  // Both key names fill the same field, so a file that has the two of them counts as a repeat,
  // reported under the newer name.
  put("{\"base_url\":\"u\"," + key + ",\"api_key_b64\":\"\",\"model\":\"m\"}");
  EXPECT_NE(load().error().find("duplicate field `api_key_enc`"), std::string::npos);
  put("{" + key + ",\"model\":\"m\"}");
  EXPECT_NE(load().error().find("missing field `base_url`"), std::string::npos);
  // Repeats of keys the record does not know are harmless.
  put("{\"base_url\":\"u\"," + key + ",\"model\":\"m\",\"x\":1,\"x\":2}");
  EXPECT_TRUE(load().has_value());
}

TEST_F(ConfigFile, UnreadableFileIsAReadFailureNotNothing) {
  // The byte 0xff can't occur in UTF-8, so this fails as unreadable text before JSON damage is
  // considered.
  put(std::string("{\"base_url\":\"\xff\",\"api_key_enc\":\"\",\"model\":\"m\"}"));
  auto r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("读取配置失败：")) << r.error();
  fs::remove(path);
  fs::create_directories(path);  // a folder in its place
  r = load();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("读取配置失败：")) << r.error();
}

TEST_F(ConfigFile, StoredKeyFormsAndTheirFailures) {
  auto with_key = [&](const std::string& field, const std::string& stored) {
    // The stored text goes into the JSON without escaping, so it must not contain quotes,
    // backslashes or control characters.
    put("{\"base_url\":\"https://x.test\",\"" + field + "\":\"" + stored + "\",\"model\":\"m\"}");
    return load();
  };
  auto r = with_key("api_key_enc", stored_key("sk-秘密"));
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->api_key, "sk-秘密");

  // The rows fail at successive stages. With the "dpapi1:" prefix, the rest must be base64.
  // Without the colon, the whole value is taken as the old plain base64 form and fails to decode.
  // Decoded bytes must then be valid UTF-8, and sealed bytes must be openable: "short" is sound
  // base64 but not something the box sealed.
  struct Bad {
    std::string stored;
    std::string prefix;
  } bad[] = {
      {"dpapi1:!!not-base64!!", "Key 密文格式不对："},
      {"dpapi1", "配置里的 Key 解码失败："},
      {base64_encode("\xff\xfe"), "配置里的 Key 不是有效文本："},
      {"dpapi1:" + base64_encode("short"), "解不开存下来的 Key（多半是配置从别的电脑或别的 Linux 账号拷过来的）："},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.stored);
    auto e = with_key("api_key_enc", b.stored);
    ASSERT_FALSE(e.has_value());
    EXPECT_TRUE(e.error().starts_with(b.prefix)) << e.error();
  }
  // Sealed bytes that are not text.
  auto raw = box->seal("\xff\xff", kApiKeyContext);
  // The bytes were sealed directly with the same context the loader uses, so opening succeeds and
  // only the text check afterwards can refuse them.
  auto e = with_key("api_key_enc", "dpapi1:" + base64_encode(*raw));
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().starts_with("Key 不是有效文本：")) << e.error();
}

TEST_F(ConfigFile, KeyFromAnotherUsersKeyFileDoesNotOpen) {
  const std::string stored = stored_key("sk-mine");
  platform::KeyFileSecretBox other(test::fresh_dir("other-user") / "secret.key");
  ASSERT_TRUE(protect_api_key("warm-up", other).has_value());  // that user has a key of their own
  put("{\"base_url\":\"https://x.test\",\"api_key_enc\":\"" + stored + "\",\"model\":\"m\"}");
  // The same file is read with the other user's box, so the key file is the only thing that
  // differs.
  auto r = load_app_config(path, other);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("解不开存下来的 Key（多半是配置从别的电脑或别的 Linux 账号拷过来的）："))
      << r.error();
  // The same through the user's box: a different XDG_CONFIG_HOME is a different user's folder.
  const std::string mine = *protect_api_key("sk-user");
  const char* old = std::getenv("XDG_CONFIG_HOME");
  // The value is copied because setenv may invalidate the pointer getenv returned.
  const std::string saved_env = old ? old : "";
  ::setenv("XDG_CONFIG_HOME", test::fresh_dir("elsewhere").c_str(), 1);
  auto e = unprotect_api_key(mine);
  ::setenv("XDG_CONFIG_HOME", saved_env.c_str(), 1);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().starts_with("解不开存下来的 Key")) << e.error();
  // With the old folder back the same text opens, which shows that the failure came from the
  // changed folder and not from the text.
  EXPECT_EQ(*unprotect_api_key(mine), "sk-user");
}

TEST_F(ConfigFile, ProtectedFormIsPrefixAndBase64AndNeverTheKey) {
  auto s = protect_api_key("sk-abc", *box);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->starts_with("dpapi1:"));
  EXPECT_EQ(s->find("sk-abc"), std::string::npos);
  // The prefix "dpapi1:" is seven characters long, so decoding starts after the colon.
  EXPECT_TRUE(base64_decode(s->substr(7)).has_value());
  EXPECT_NE(*s, *protect_api_key("sk-abc", *box));  // a fresh nonce every time
  // An empty key is stored as empty text and not sealed, which matches how an empty stored key
  // loads.
  EXPECT_EQ(*protect_api_key("", *box), "");
  RefusingBox refusing;
  auto f = protect_api_key("sk", refusing);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error(), "系统加密失败：Permission denied (os error 13)");
}

TEST_F(ConfigFile, LegacyKeyIsReprotectedOnceKeepingEveryOtherKey) {
  // The spacing and key order here differ from the pretty-printed form, so the checks below can
  // tell a rewritten file from an untouched one, and the backup from both.
  const std::string legacy = R"({"model": "m", "base_url": "https://x.test", "api_key_b64": ")" +
                             base64_encode("sk-legacy") + R"(", "allow_image_edit": true, "zz": [1]})";
  put(legacy);
  auto r = load();
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error());
  EXPECT_EQ((*r)->api_key, "sk-legacy");

  const std::string now = test::read_file_or_empty(path);
  // Base64 hides nothing, so the old encoding must be gone from the file and not merely be joined
  // by the sealed form.
  EXPECT_EQ(now.find(base64_encode("sk-legacy")), std::string::npos) << now;
  auto v = parse_json_strict(now);
  ASSERT_TRUE(v.has_value());
  EXPECT_FALSE(v->contains("api_key_b64"));
  EXPECT_TRUE((*v)["api_key_enc"].get<std::string>().starts_with("dpapi1:"));
  EXPECT_EQ((*v)["allow_image_edit"], true);
  EXPECT_EQ((*v)["zz"], Json::array({1}));
  EXPECT_EQ(now, dump_pretty(*v));  // sorted keys, two-space indentation
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto backups = backups_in(app_data_dir());
  ASSERT_EQ(backups.size(), 1u);
  // The backup holds the text from before the rewrite byte for byte, old key form included.
  EXPECT_EQ(test::read_file_or_empty(app_data_dir() / backups[0]), legacy);

  // This load takes the other route: it opens the sealed key that the first load wrote.
  auto again = load();
  ASSERT_TRUE(again.has_value() && again->has_value());
  EXPECT_EQ((*again)->api_key, "sk-legacy");
  EXPECT_EQ(test::read_file_or_empty(path), now);  // nothing left to rewrite
}

TEST_F(ConfigFile, FailedRewriteNeverFailsTheLoad) {
  // The old form can also sit under the newer name: base64 without the "dpapi1:" prefix is decoded
  // and not opened.
  const std::string legacy =
      R"({"base_url":"https://x.test","api_key_enc":")" + base64_encode("sk-old") + R"(","model":"m"})";
  put(legacy);
  RefusingBox refusing;
  auto r = load_app_config(path, refusing);
  ASSERT_TRUE(r.has_value() && r->has_value());
  EXPECT_EQ((*r)->api_key, "sk-old");
  // Since the key can't be sealed, the load still returns it but leaves the file as it was and
  // makes no backup.
  EXPECT_EQ(test::read_file_or_empty(path), legacy);
  EXPECT_TRUE(backups_in(app_data_dir()).empty());
}

TEST_F(ConfigFile, GatewayModelIsPinnedAndWrittenOnce) {
  // The key is already sealed, so the model is the only reason for a rewrite. The address still
  // counts as the gateway despite its capitals and double slash.
  const std::string text = R"({"model":"glm-4","base_url":"HTTPS://API.VELMO.DEV/velmo-api//","api_key_enc":")" +
                           stored_key("sk-g") + R"(","allow_image_edit":false})";
  put(text);
  auto r = load();
  ASSERT_TRUE(r.has_value() && r->has_value()) << (r ? "" : r.error());
  EXPECT_EQ((*r)->model, "deepseek-v4-1-flash-261017");
  const std::string now = test::read_file_or_empty(path);
  auto v = parse_json_strict(now);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["model"], "deepseek-v4-1-flash-261017");
  // Normalising serves only the comparison: the address is written back as the user spelled it.
  EXPECT_EQ((*v)["base_url"], "HTTPS://API.VELMO.DEV/velmo-api//");
  EXPECT_EQ((*v)["allow_image_edit"], false);
  EXPECT_EQ(now, dump_pretty(*v));
  EXPECT_EQ(backups_in(app_data_dir()).size(), 1u);
  ASSERT_TRUE(load().has_value());
  EXPECT_EQ(test::read_file_or_empty(path), now);

  // One more path segment makes it a different address, so the chosen model stays.
  put(R"({"model":"glm-4","base_url":"https://api.velmo.dev/velmo-api/v1","api_key_enc":""})");
  EXPECT_EQ((*load())->model, "glm-4");
}

TEST_F(ConfigFile, GatewayRecognitionAndBaseUrlNormalising) {
  // Blanks at the ends go first, the wide U+3000 among them, then all trailing slashes, and the
  // rest is lower-cased, path included. Blanks are not trimmed a second time after the slashes.
  EXPECT_EQ(normalize_base_url(" \u3000HTTPS://A.b/Path// "), "https://a.b/path");
  EXPECT_EQ(normalize_base_url("https://a.b/ /"), "https://a.b/ ");  // uncovered blank stays
  EXPECT_TRUE(is_official_gateway("https://api.velmo.dev/velmo-api"));
  EXPECT_TRUE(is_official_gateway(" https://API.velmo.dev/velmo-api/ "));
  EXPECT_FALSE(is_official_gateway("https://api.velmo.dev/velmo-api/v1"));
  EXPECT_FALSE(is_official_gateway("https://api.velmo.dev/other"));
  EXPECT_FALSE(is_official_gateway("https://evil.test/velmo-api"));
  // An empty model is pinned too, while for other addresses the model is returned untouched,
  // blanks included.
  EXPECT_EQ(pin_gateway_model("https://api.velmo.dev/velmo-api", ""), "deepseek-v4-1-flash-261017");
  EXPECT_EQ(pin_gateway_model("https://x.test", " m "), " m ");
}

TEST_F(ConfigFile, ExtraRootsKeepTwoRealExistingFoldersOutsideTheDataRoot) {
  const fs::path base = test::fresh_dir("roots");
  fs::create_directories(base / "one");
  fs::create_directories(base / "two");
  fs::create_directories(base / "three");
  test::write_file(base / "file", "x");
  fs::create_directory_symlink(base / "one", base / "one-link");
  const fs::path inside = *data_root() / "inside";
  fs::create_directories(inside);
  // A parent of the data root would contain it, so it has to be refused just like a folder inside.
  const std::string above = data_root()->parent_path().string();

  // Candidates are taken in order. The relative, blank, missing and plain-file entries drop out,
  // then the data root, a folder in it and one above it. The padded link is trimmed and resolves
  // to "one", which makes the next entry a duplicate. "two" fills the second place, so "three" is
  // left out though it is valid.
  auto got = normalize_extra_roots({"relative/dir", "  ", (base / "missing").string(), (base / "file").string(),
                                    data_root()->string(), inside.string(), above,
                                    fmt::format(" {} ", (base / "one-link").string()), (base / "one").string(),
                                    (base / "two").string(), (base / "three").string()});
  // Results are real paths, so the expected ones are resolved too, in case the test folder is
  // itself reached through a link.
  const fs::path real = fs::canonical(base);
  EXPECT_EQ(got, (std::vector<std::string>{(real / "one").string(), (real / "two").string()}));
  // Exact comparison: another spelling of the same real folder is a duplicate, another case is not.
  fs::create_directories(base / "One");
  // This relies on a case-sensitive file system, where "one" and "One" are two folders.
  EXPECT_EQ(normalize_extra_roots({(base / "one").string(), (base / "One").string()}).size(), 2u);
}

TEST_F(ConfigFile, BackupsKeepTheFiveNewest) {
  put("{}");
  // Six numbered files, the hand-made one and the new copy make eight. Five stay: those ending in
  // 4, 5 and 6, the new copy, and "config.json.bak", which sorts last because a letter follows
  // digits.
  for (int i = 1; i <= 6; ++i) test::write_file(app_data_dir() / fmt::format("config.json.100000000{}.bak", i), "old");
  test::write_file(app_data_dir() / "config.json.bak", "hand-made");  // a candidate that sorts last
  backup_config(path);
  auto b = backups_in(app_data_dir());
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0], "config.json.1000000004.bak");
  EXPECT_EQ(b[4], "config.json.bak");
  EXPECT_EQ(test::read_file_or_empty(app_data_dir() / b[3]), "{}");  // the new copy
  // A second backup within the same second replaces that second's copy.
  put("{\"v\":2}");
  // The clock is read before the backup so that the name can be predicted.
  const auto second = unix_seconds();
  backup_config(path);
  const auto name = fmt::format("config.json.{}.bak", second);
  // The check counts only if both backups fell within one second. If the clock moved on, the
  // second copy has its own name and these expectations don't apply.
  if (second == unix_seconds() && name == b[3]) {
    EXPECT_EQ(backups_in(app_data_dir()), b);
    EXPECT_EQ(test::read_file_or_empty(app_data_dir() / name), "{\"v\":2}");
  }
  // The list is read again because a backup made in a later second will have pushed out an older
  // one.
  b = backups_in(app_data_dir());
  // Nothing to back up: nothing happens.
  backup_config(app_data_dir() / "absent.json");
  EXPECT_EQ(backups_in(app_data_dir()), b);
}

}  // namespace
}  // namespace velmo
