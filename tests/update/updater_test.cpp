/*
 * Follows an update from its version number to the downloaded package. Version texts are parsed
 * and ordered, a manifest is read and turned into an offer if it is newer than the running
 * version, and the offer's package is fetched and verified against the built-in key. The feed
 * check joins the first steps against the fake server. Its answers come in three kinds that
 * callers must keep apart: an error, a success without an offer, and an offer.
 */
#include <gtest/gtest.h>

#include "fakes/update_server/test_signer.h"
#include "fakes/update_server/update_server.h"
#include "update/updater.h"

namespace velmo {
namespace {

using fakes::BodyMode;
using fakes::TestSigner;
using fakes::UpdateServer;

TEST(SemanticVersions, ParseAndOrder) {
  // A leading v is accepted and dropped, so text() gives the plain number; pre-release and build
  // parts are kept.
  EXPECT_EQ(parse_version("v1.53.0")->text(), "1.53.0");
  EXPECT_EQ(parse_version("1.2.3-rc.1+b5")->text(), "1.2.3-rc.1+b5");
  // The refused forms include too few or too many parts, leading zeros in a number or in a numeric
  // pre-release part, and a hyphen with nothing after it.
  for (const char* bad : {"", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-01", "a1.2.3"})
    EXPECT_FALSE(parse_version(bad)) << bad;
  // Only neighbours are compared. Pre-release parts made of digits compare as numbers, so beta.2
  // comes before beta.11, where a text comparison would put it after; a pre-release comes before
  // its release.
  const char* ascending[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta.2",
                             "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.52.0",
                             "1.53.0"};
  for (size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_LT(compare_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1])), 0) << ascending[i];
  // Build metadata takes no part in the order, so two versions differing only there compare as
  // equal.
  EXPECT_EQ(compare_versions(*parse_version("1.0.0+a"), *parse_version("1.0.0+b")), 0);
}

TEST(ReleaseManifest, ReadsTheFeedsForm) {
  const auto current = *parse_version("1.52.0");
  // The error text only has to occur somewhere in the message. Rows with both texts empty are
  // valid manifests that offer nothing, being the same version or an older one.
  struct Case {
    const char* name;
    Json manifest;
    std::string error;   // of reading or deriving; empty: none
    std::string offered; // the version offered; empty: none
  } cases[] = {
      {"platform entry", Json::parse(R"({"version":"1.53.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"), "", "1.53.0"},
      {"top-level url", Json::parse(R"({"name":"v1.53.0","url":"u","signature":"s","pub_date":"2026-12-01T10:00:00Z"})"), "", "1.53.0"},
      {"same version", Json::parse(R"({"version":"1.52.0","url":"u","signature":"s"})"), "", ""},
      {"older", Json::parse(R"({"version":"1.51.9","url":"u","signature":"s"})"), "", ""},
      {"other platform only", Json::parse(R"({"version":"1.53.0","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})"),
       "the platform `linux-x86_64` was not found in the response `platforms` object", ""},
      {"no version", Json::parse(R"({"url":"u","signature":"s"})"), "missing field `version`", ""},
      {"no signature", Json::parse(R"({"version":"1.53.0","url":"u"})"), "missing field `signature`", ""},
      {"bad date", Json::parse(R"({"version":"1.53.0","url":"u","signature":"s","pub_date":"yesterday"})"), "pub_date", ""},
      {"not an object", Json::array(), "invalid type", ""},
  };
  for (const auto& c : cases) {
    std::string error, offered;
    auto release = parse_release_manifest(c.manifest);
    // Reading the manifest and deriving the offer can each fail, and both errors land in one
    // variable. A platform that is not listed is an error even when the version is newer, not a
    // silent lack of an update.
    if (!release) {
      error = release.error();
    } else if (auto offer = derive_update(*release, current); !offer) {
      error = offer.error();
    } else if (*offer) {
      offered = (*offer)->version;
    }
    if (c.error.empty()) EXPECT_EQ(error, "") << c.name;
    else EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(offered, c.offered) << c.name;
  }
}

class Download : public ::testing::Test {
 protected:
  void SetUp() override {
    auto u = make_updater({ServiceEndpoint{server_.base_url(), true}, signer_.public_key_b64()});
    ASSERT_TRUE(u) << u.error();
    updater_ = *u;
    server_.publish_package(package_file_name("1.53.0"), body_);
  }
  // The bytes, key and url stay valid whatever is passed; only the file name in the signed comment
  // varies, which isolates that check.
  UpdateOffer offer(const std::string& comment_file) {
    return UpdateOffer{"1.53.0", server_.package_url(package_file_name("1.53.0")),
                       signer_.sign_b64(body_, TestSigner::comment_for(comment_file))};
  }
  // Starts the byte count again for each download, so that received_ can be compared with the body
  // or the cap of this call alone.
  std::expected<std::string, std::string> get(const UpdateOffer& o, uint64_t cap = kMaxPackageBytes) {
    received_ = 0;
    return download_update(updater_, o, [&](uint64_t n) { received_ += n; }, cap);
  }

  TestSigner signer_;
  UpdateServer server_;
  Updater updater_;
  std::string body_ = std::string(300 * 1024, 'p');
  uint64_t received_ = 0;
};

TEST_F(Download, SizedOrChunkedTheChunksAddUpToTheVerifiedBody) {
  // A chunked reply does not announce its length, yet the reported pieces must add up to 300 ×
  // 1024 = 307200 bytes in both modes.
  for (BodyMode mode : {BodyMode::sized, BodyMode::chunked}) {
    server_.set_body_mode(mode);
    auto r = get(offer(package_file_name("1.53.0")));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, body_);
    EXPECT_EQ(received_, body_.size());
  }
  EXPECT_EQ(server_.wrong_accept(), 0);
}

TEST_F(Download, Refusals) {
  auto r = get(offer(package_file_name("1.52.0")));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Velmo_1.53.0_x64-setup.tar.gz"), std::string::npos);

  server_.set_package_status(404);
  r = get(offer(package_file_name("1.53.0")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download request failed with status: 404 Not Found");

  // The server keeps its settings between requests, so the 404 has to be taken back before the
  // endless body can be reached.
  server_.set_package_status(200);
  server_.set_body_mode(BodyMode::endless);
  // The cap of 4 × 1048576 = 4194304 bytes is what ends this download, since the body never does.
  // The callback must not have reported more than the cap either.
  r = get(offer(package_file_name("1.53.0")), 4u << 20);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("larger than"), std::string::npos) << r.error();
  EXPECT_LE(received_, 4u << 20);
}

TEST_F(Download, TheFeedCheckOffersOnlyANewerRelease) {
  Json manifest = {{"version", "1.53.0"},
                   {"notes", "修了几个问题"},
                   {"pub_date", "2026-12-01T00:00:00Z"},
                   {"platforms", {{"linux-x86_64", {{"url", "u"}, {"signature", "s"}}}}}};
  server_.set_feed(manifest.dump());
  auto offer = check_for_update(updater_, "1.52.0", 5000);
  ASSERT_TRUE(offer) << offer.error();
  ASSERT_TRUE(*offer);
  EXPECT_EQ((**offer)["version"], "1.53.0");
  EXPECT_EQ((**offer)["currentVersion"], "1.52.0");
  EXPECT_EQ((**offer)["notes"], "修了几个问题");
  EXPECT_EQ((**offer)["date"], "2026-12-01T00:00:00Z");
  // The manifest is passed on whole as rawJson.
  EXPECT_EQ((**offer)["rawJson"]["platforms"]["linux-x86_64"]["url"], "u");

  // An equal version is a success with an empty offer, so the outer result holds and the inner one
  // does not.
  auto none = check_for_update(updater_, "1.53.0", 5000);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);

  // A repeated key is refused outright; taking the last value would have offered 9.0.0.
  server_.set_feed(R"({"version":"1.53.0","version":"9.0.0"})");
  EXPECT_FALSE(check_for_update(updater_, "1.52.0", 5000));
  server_.set_feed("", 500);
  EXPECT_FALSE(check_for_update(updater_, "1.52.0", 5000));
}

TEST(Updater, ABuildWithoutAKeyHasNone) {
  auto u = make_updater({ServiceEndpoint{"https://example.invalid", false}, ""});
  ASSERT_FALSE(u);
  // A valid key does not help here: this plain http host is refused, although the fixture's server
  // is accepted with the same flag.
  EXPECT_FALSE(make_updater({ServiceEndpoint{"http://example.com", true}, fakes::TestSigner().public_key_b64()}));
}

}  // namespace
}  // namespace velmo
