/*
 * Checks sealing and opening text with a secret key kept in a file. Sealing makes the key file and
 * its folder on first use, while opening only reads a key that is already there, so the tests seal
 * before they expect an open to succeed. Boxes share nothing but the key path, and a sealed text
 * opens only with the same key and the same context string.
 */
#include "platform/secret_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "support/test_env.h"

namespace velmo::platform {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // The mask drops the file type bits. 0xFFFF lies above 0777, so a failed stat can't match an
  // expected mode.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0xFFFF;
}

TEST(SecretStore, SealOpenRoundTripCreatesAPrivateKey) {
  const fs::path key = test::fresh_dir("secret") / "velmo" / "secret.key";
  KeyFileSecretBox box(key);
  auto sealed = box.seal("sk-测试", "ctx");
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_EQ(fs::file_size(key), kSecretKeyBytes);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  EXPECT_EQ(sealed->find("sk-"), std::string::npos);
  // Sealing adds 40 bytes: the text is 3 ASCII bytes plus two 3-byte characters, so 9 become 49.
  EXPECT_EQ(sealed->size(), 24 + std::string("sk-测试").size() + 16);
  EXPECT_EQ(*box.open(*sealed, "ctx"), "sk-测试");
  EXPECT_NE(*box.seal("sk-测试", "ctx"), *sealed);  // fresh nonce
  EXPECT_EQ(*box.open(*box.seal("", "ctx"), "ctx"), "");
}

TEST(SecretStore, OpenFailsForAnotherKeyOtherContextOrAlteredBytes) {
  const fs::path dir = test::fresh_dir("secret");
  KeyFileSecretBox mine(dir / "mine.key"), theirs(dir / "theirs.key");
  auto sealed = *mine.seal("sk-x", "ctx");
  // Gives the second box a key of its own; without one, the next open would fail for a missing key
  // and prove nothing about a wrong one.
  ASSERT_TRUE(theirs.seal("warm-up", "ctx").has_value());
  EXPECT_FALSE(theirs.open(sealed, "ctx").has_value());
  EXPECT_FALSE(mine.open(sealed, "other").has_value());
  std::string altered = sealed;
  // The sealed text has 4 + 40 = 44 bytes, so index 30 exists, and flipping one bit always changes
  // it.
  altered[30] ^= 1;
  EXPECT_FALSE(mine.open(altered, "ctx").has_value());
  // 39 bytes is one less than the 40 that sealing adds even to an empty text.
  auto shortened = mine.open(sealed.substr(0, 39), "ctx");
  ASSERT_FALSE(shortened.has_value());
  EXPECT_NE(shortened.error().find("密文太短"), std::string::npos);
}

TEST(SecretStore, OpenNeverCreatesAKeyAndABrokenKeyIsNotReplaced) {
  const fs::path dir = test::fresh_dir("secret");
  KeyFileSecretBox absent(dir / "absent.key");
  EXPECT_FALSE(absent.open(std::string(64, 'x'), "ctx").has_value());
  EXPECT_FALSE(fs::exists(dir / "absent.key"));

  test::write_file(dir / "broken.key", "too short");
  KeyFileSecretBox broken(dir / "broken.key");
  auto r = broken.seal("sk", "ctx");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("已损坏"), std::string::npos) << r.error();
  // Replacing a damaged key would make everything sealed with the earlier one unreadable.
  EXPECT_EQ(test::read_file_or_empty(dir / "broken.key"), "too short");

  // A key folder that cannot be made (a file in the way) fails with a text, also as root.
  test::write_file(dir / "blocker", "x");
  auto blocked = KeyFileSecretBox(dir / "blocker" / "k" / "secret.key").seal("sk", "ctx");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_NE(blocked.error().find("建不了密钥目录"), std::string::npos) << blocked.error();
}

TEST(SecretStore, ConcurrentFirstUsesAgreeOnOneKey) {
  const fs::path key = test::fresh_dir("secret") / "k" / "secret.key";
  std::vector<std::string> sealed(8);
  std::vector<std::thread> threads;
  // Each thread writes only its own element of the presized vector, and takes i by value because
  // the loop goes on changing it.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { sealed[i] = KeyFileSecretBox(key).seal(fmt::format("v{}", i), "ctx").value_or(""); });
  for (auto& t : threads) t.join();
  KeyFileSecretBox box(key);
  // A failed seal leaves "", which can't open, so it shows up here as "<fail>".
  for (int i = 0; i < 8; ++i) EXPECT_EQ(box.open(sealed[i], "ctx").value_or("<fail>"), fmt::format("v{}", i));
  int files = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(key.parent_path())) ++files;
  EXPECT_EQ(files, 1);  // no temporary file left behind
}

TEST(SecretStore, UserBoxFollowsTheConfigurationHome) {
  const std::string saved = std::getenv("XDG_CONFIG_HOME");
  const fs::path home = test::fresh_dir("cfg");
  ::setenv("XDG_CONFIG_HOME", home.c_str(), 1);
  EXPECT_EQ(user_secret_key_path(), home / "velmo" / "secret.key");
  auto sealed = user_secret_box().seal("sk", "ctx");
  const bool made = fs::exists(home / "velmo" / "secret.key");
  ::setenv("XDG_CONFIG_HOME", test::fresh_dir("cfg-other").c_str(), 1);
  // The second home is a fresh folder with no key.
  const bool opens_elsewhere = user_secret_box().open(*sealed, "ctx").has_value();
  ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  EXPECT_TRUE(made);
  EXPECT_FALSE(opens_elsewhere);
}

}  // namespace
}  // namespace velmo::platform
