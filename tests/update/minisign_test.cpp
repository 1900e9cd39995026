/*
 * Checks signature verification from three sides: signatures made by the fake signer, altered or
 * foreign ones, and those of the installed minisign tool. A key is parsed from base64 text, a
 * signature is checked against data and key, and success answers the trusted comment. Package
 * verification builds on this by also requiring that comment to name the package file of the
 * expected version.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/base64.h"
#include "fakes/update_server/test_signer.h"
#include "support/test_env.h"
#include "update/minisign.h"
#include "update/updater.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::TestSigner;

const std::string kData = "package bytes \x01\x02\x03";

// Reports a parse failure with EXPECT because gtest's ASSERT macros work only in functions that
// return void.
MinisignKey key_of(const TestSigner& s) {
  auto k = parse_minisign_pubkey(s.public_key_b64());
  EXPECT_TRUE(k) << k.error();
  return *k;
}

TEST(Minisign, AcceptsBothSignatureKindsAndAnswersTheTrustedComment) {
  TestSigner signer;
  // Two signature kinds times two encodings, plain minisign text and base64, give four signatures
  // that must verify alike.
  for (bool prehashed : {true, false}) {
    for (const std::string& sig : {signer.sign(kData, "c1", prehashed), signer.sign_b64(kData, "c1", prehashed)}) {
      auto r = verify_minisign(key_of(signer), kData, sig);
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, "c1");
    }
  }
}

TEST(Minisign, RefusesWhatTheKeyDidNotSign) {
  TestSigner signer(1), other(2);
  std::string flipped = kData;
  flipped[3] ^= 1;
  std::string forged_comment = signer.sign(kData, "file:old");
  // Both comments are eight characters long, so only the words change and the layout of the
  // signature text stays intact. The data signature still matches kData, and the refusal can come
  // only from the signature over the trusted comment.
  forged_comment.replace(forged_comment.find("file:old"), 8, "file:new");
  struct Case {
    const char* name;
    std::string data;
    std::string sig;
    std::string error;
  } cases[] = {
      {"other key", kData, other.sign(kData, "c"), "The signature was created with a different key than the one provided"},
      {"flipped byte", flipped, signer.sign(kData, "c"), "The signature verification failed"},
      {"legacy, flipped byte", flipped, signer.sign(kData, "c", false), "The signature verification failed"},
      {"trusted comment changed", kData, forged_comment, "The signature verification failed"},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(key_of(signer), c.data, c.sig);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  // Malformed input has to come back as an error value, for the signature here and for the key
  // below.
  for (const char* junk : {"", "not base64!", "dW50cnVzdGVkIGNvbW1lbnQ6IHgK"}) EXPECT_FALSE(verify_minisign(key_of(signer), kData, junk));
  EXPECT_FALSE(parse_minisign_pubkey("bm90IGEga2V5"));
}

TEST(Minisign, TheSignedCommentMustNameThisVersionsPackage) {
  TestSigner signer;
  const MinisignKey key = key_of(signer);
  const std::string name = package_file_name("1.53.0");
  EXPECT_TRUE(verify_package(key, kData, signer.sign(kData, TestSigner::comment_for(name)), "1.53.0"));
  // An old signed package offered under a newer number.
  auto old = verify_package(key, kData, signer.sign(kData, TestSigner::comment_for(package_file_name("1.52.0"))), "1.53.0");
  ASSERT_FALSE(old);
  EXPECT_NE(old.error().find(name), std::string::npos);
  // The file name must match as a whole: the right name followed by .bak is refused although it
  // begins with the expected text.
  EXPECT_FALSE(verify_package(key, kData, signer.sign(kData, "file:" + name + ".bak"), "1.53.0"));
}

// Debian's minisign checks our signatures, and we check its own.
TEST(Minisign, AgreesWithTheMinisignTool) {
  if (!fs::exists("/usr/bin/minisign")) GTEST_SKIP() << "minisign is not installed";
  const fs::path dir = test::fresh_dir("minisign");
  const fs::path file = dir / "pkg.tar.gz";
  test::write_file(file, kData);

  TestSigner signer;
  test::write_file(dir / "ours.pub", signer.public_key_file());
  test::write_file(dir / "ours.minisig", signer.sign(kData, TestSigner::comment_for("pkg.tar.gz")));
  // The tool's output is thrown away, so its exit status alone tells whether it accepted the
  // signature.
  const std::string verify = "/usr/bin/minisign -V -q -p " + (dir / "ours.pub").string() + " -m " + file.string() +
                             " -x " + (dir / "ours.minisig").string() + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(verify.c_str()), 0);

  // -W makes a key without a password; otherwise the tool would stop to ask for one. The cd lets
  // the package be given by its bare name, which is the name the trusted comment is checked for
  // below.
  const std::string make = "cd " + dir.string() + " && /usr/bin/minisign -G -W -p tool.pub -s tool.key >/dev/null 2>&1 && " +
                           "/usr/bin/minisign -S -s tool.key -m pkg.tar.gz -x tool.minisig >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  // The parser takes the whole key file in base64, while the tool writes it as plain text, so it
  // is encoded first. The signature file needs no such step, since plain text is accepted there.
  auto key = parse_minisign_pubkey(base64_encode(test::read_file_or_empty(dir / "tool.pub")));
  ASSERT_TRUE(key) << key.error();
  auto ok = verify_minisign(*key, kData, test::read_file_or_empty(dir / "tool.minisig"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(trusted_comment_names_file(*ok, "pkg.tar.gz")) << *ok;
  EXPECT_FALSE(verify_minisign(*key, kData + "x", test::read_file_or_empty(dir / "tool.minisig")));
}

}  // namespace
}  // namespace velmo
