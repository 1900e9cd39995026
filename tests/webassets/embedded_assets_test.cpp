// The table compiled into the executable: the built page with its pictures and sounds.
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <set>
#include <string>

#include "webassets/assets.h"
#include "webassets/testhost_assets.h"

namespace velmo {
namespace {

// Examines the files packed into the executable by decoding them and reading their bytes: which
// kinds there are, whether the names used by page and scripts are stored, and what the picture and
// sound headers say. body_of() fetches by exact key, while by_name() finds a file whose name
// carries a hash. A body that cannot be decoded is reported and comes back empty, so the tests
// that read fixed offsets check the size first. The last test also looks into the test host's
// table.
std::string body_of(std::string_view key) {
  auto r = embedded_assets().get(key);
  EXPECT_TRUE(r) << key;
  return r ? **r : std::string();
}

// The entry whose key is "/assets/<name>-<8-character hash>.<ext>".
const AssetEntry* by_name(std::string_view name, std::string_view ext) {
  // The scan goes on after a match so that a second file of the same name is reported. Null means
  // there is none.
  const AssetEntry* found = nullptr;
  const std::string prefix = "/assets/" + std::string(name) + "-";
  for (const auto& e : embedded_assets().entries()) {
    if (!e.key.starts_with(prefix) || !e.key.ends_with(ext)) continue;
    // For "emo-checklist" and ".png" the length has to be 22 + 8 + 4 = 34; the "-sm" file has 37
    // and is skipped.
    if (e.key.size() != prefix.size() + 8 + ext.size()) continue;  // "emo-checklist-" vs "emo-checklist-sm-"
    EXPECT_EQ(found, nullptr) << "two files for " << name;
    found = &e;
  }
  return found;
}

// Big-endian, as PNG stores its numbers: 00 00 01 5E gives 350. Each char goes through uint8_t
// first, since a signed one from 0x80 up would spread its sign over the higher bits. The caller
// makes sure that at + 3 is inside the string.
uint32_t be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
// Little-endian, as RIFF files have it: 80 3E 00 00 gives 16000.
uint32_t le32(const std::string& s, size_t at) {
  return uint32_t(uint8_t(s[at])) | (uint32_t(uint8_t(s[at + 1])) << 8) | (uint32_t(uint8_t(s[at + 2])) << 16) |
         (uint32_t(uint8_t(s[at + 3])) << 24);
}
uint16_t le16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | (uint8_t(s[at + 1]) << 8)); }

// The page program and its styles come in as many chunks as the page's build makes; the pictures
// and sounds are fixed.
TEST(EmbeddedAssets, HoldThePageItsChunksPicturesAndSounds) {
  size_t html = 0, png = 0, wav = 0, js = 0, css = 0;
  for (const auto& e : embedded_assets().entries()) {
    html += e.key == "/index.html";
    png += e.key.ends_with(".png");
    wav += e.key.ends_with(".wav");
    js += e.key.ends_with(".js");
    css += e.key.ends_with(".css");
    EXPECT_TRUE(e.key == "/index.html" || e.key.starts_with("/assets/")) << e.key;
  }
  EXPECT_EQ(html, 1u);
  EXPECT_EQ(png, 17u);
  EXPECT_EQ(wav, 2u);
  EXPECT_GE(js, 1u);
  EXPECT_GE(css, 1u);
  // A key with some other ending is counted nowhere, which leaves the sum short of the number of
  // entries.
  EXPECT_EQ(html + png + wav + js + css, embedded_assets().entries().size()) << "a file of another kind";
}

// The file names a script refers to: static and dynamic imports ("./x-hash.js") and the style sheets
// and pictures it loads ("assets/x-hash.css").
std::set<std::string> assets_named_in(const std::string& js) {
  // The eight characters before the dot may themselves contain '-' or '_'. The whole name has to
  // match, so a longer path is not taken.
  static const std::regex file(R"re([A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+)re");
  std::set<std::string> out;
  auto take = [&](std::string_view lead) {
    for (size_t at = js.find(lead); at != std::string::npos; at = js.find(lead, at + 1)) {
      // Only text directly after a quote counts; testing at == 0 first keeps js[at - 1] inside the
      // string. In "/assets/x" the inner "assets/" follows a slash, so the third pass leaves it
      // alone.
      if (at == 0 || (js[at - 1] != '"' && js[at - 1] != '\'')) continue;
      const size_t from = at + lead.size();
      const size_t end = js.find(js[at - 1], from);
      // Without a matching closing quote, or with more than 80 characters before it, this is no
      // file name.
      if (end == std::string::npos || end - from > 80) continue;
      const std::string name = js.substr(from, end - from);
      if (std::regex_match(name, file)) out.insert("/assets/" + name);
    }
  };
  // All three spellings end as the stored key: "./app-Ab12Cd34.js" becomes
  // "/assets/app-Ab12Cd34.js".
  take("./");
  take("/assets/");
  take("assets/");
  return out;
}

TEST(EmbeddedAssets, ThePageIsChineseTitledAndReferencesOnlyStoredFiles) {
  const std::string html = body_of("/index.html");
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("<meta charset=\"UTF-8\""), std::string::npos);
  EXPECT_NE(html.find("<title>Velmo Diza</title>"), std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
  const std::regex ref(R"re((src|href)="(/assets/[^"]+)")re");
  std::set<std::string> refs;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it) {
    refs.insert((*it)[2]);
  }
  // Only the program: a style sheet, font or preload named in the document would hold up the first
  // paint, which needs nothing but the inline style.
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_TRUE(refs.begin()->ends_with(".js")) << *refs.begin();
  EXPECT_EQ(html.find("<link"), std::string::npos);
  EXPECT_NE(html.find("<style>"), std::string::npos);

  // Every file the scripts load is stored, and between them they name every picture.
  std::set<std::string, std::less<>> named;
  for (const auto& e : embedded_assets().entries()) {
    if (!e.key.ends_with(".js")) continue;
    for (const auto& r : assets_named_in(body_of(e.key))) named.insert(r);
  }
  EXPECT_NE(embedded_assets().find(*refs.begin()), nullptr) << *refs.begin();
  for (const auto& r : named) EXPECT_NE(embedded_assets().find(r), nullptr) << r;
  for (const auto& e : embedded_assets().entries()) {
    // The page has no link element, so a style sheet that no script names would never load. Sounds
    // are not asked for here.
    if (e.key.ends_with(".png") || e.key.ends_with(".css")) {
      EXPECT_TRUE(named.contains(e.key)) << e.key;
    }
  }
}

TEST(EmbeddedAssets, ThePolicyHashIsThatOfTheInlineThemeScript) {
  // sodium_init() gives 1 when the library is already set up and a negative number only on
  // failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string html = body_of("/index.html");
  // Finds only a tag without attributes, so the program's script with its src is passed over. The
  // 8 below is the length of this tag.
  const auto open = html.find("<script>");
  ASSERT_NE(open, std::string::npos);
  const auto close = html.find("</script>", open);
  // The text is taken exactly, white space included, because browsers hash it that way; one
  // changed byte would make the policy block the script.
  const std::string script = html.substr(open + 8, close - open - 8);
  EXPECT_NE(script.find("velmo-theme"), std::string::npos);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  const std::string want = std::string("'sha256-") + b64 + "'";
  // 8 characters of "'sha256-", 44 of base64 for 32 bytes, and the closing quote.
  EXPECT_EQ(want.size(), 53u);
  EXPECT_EQ(embedded_assets().hashes("/index.html"), (std::vector<std::string_view>{want}));

  auto page = lookup_asset("/settings");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  // Without this flag a missing header would let the loop finish with nothing checked.
  bool found = false;
  for (const auto& [k, v] : page->headers) {
    if (k == "Content-Security-Policy") {
      found = true;
      EXPECT_NE(v.find("script-src 'self' " + want + ";"), std::string::npos) << v;
    }
  }
  EXPECT_TRUE(found);
}

struct Picture {
  const char* name;
  uint32_t width, height;
};

TEST(EmbeddedAssets, PicturesAreRgbaPngsOfTheirSizes) {
  // These 17 names match the count of PNG files tested above, and by_name() reports doubles, so a
  // new picture needs a row here and a new count there.
  const Picture pictures[] = {
      {"boot-logo", 350, 238},        {"screen-logo", 62, 56},     {"brand-cat", 43, 40},
      {"empty-cat", 205, 192},        {"cat-run", 448, 88},        {"emo-check", 85, 64},
      {"emo-checklist-sm", 128, 128}, {"emo-checklist", 256, 256}, {"emo-overtime-sm", 128, 128},
      {"emo-overtime", 256, 256},     {"emo-repair-sm", 128, 128}, {"emo-repair", 256, 256},
      {"emo-sleep", 102, 64},         {"emo-leave", 256, 256},     {"emo-cry", 89, 64},
      {"emo-bulb", 71, 64},           {"mic-cat", 256, 215},
  };
  for (const auto& p : pictures) {
    const AssetEntry* e = by_name(p.name, ".png");
    ASSERT_NE(e, nullptr) << p.name;
    const std::string png = body_of(e->key);
    // 33 bytes are the signature (8) and the whole IHDR chunk: length 4, type 4, data 13, checksum
    // 4. Width therefore starts at 16 and height at 20.
    ASSERT_GE(png.size(), 33u) << p.name;
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << p.name;
    EXPECT_EQ(png.substr(12, 4), "IHDR") << p.name;
    EXPECT_EQ(be32(png, 16), p.width) << p.name;
    EXPECT_EQ(be32(png, 20), p.height) << p.name;
    EXPECT_EQ(png[24], 8) << p.name;  // bit depth
    EXPECT_EQ(png[25], 6) << p.name;  // RGBA
  }
}

TEST(EmbeddedAssets, SoundsArePcm16MonoAt16kHzOfTheirLengths) {
  struct Sound {
    const char* name;
    double seconds;
  };
  for (const Sound& s : {Sound{"done-tip", 2.749}, Sound{"needs-you", 3.028}}) {
    const AssetEntry* e = by_name(s.name, ".wav");
    ASSERT_NE(e, nullptr) << s.name;
    const std::string wav = body_of(e->key);
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 4), "WAVE");
    EXPECT_EQ(le16(wav, 20), 1);      // PCM
    EXPECT_EQ(le16(wav, 22), 1);      // mono
    EXPECT_EQ(le32(wav, 24), 16000u);
    EXPECT_EQ(le16(wav, 34), 16);
    // The fixed offsets hold only if the data chunk directly follows a 16-byte format chunk;
    // finding "data" at 36 makes the length at 40 meaningful.
    EXPECT_EQ(wav.substr(36, 4), "data");
    // 16000 samples of 2 bytes make 32000 bytes a second, so 2.749 s are 87968 bytes. The
    // tolerance is 8 samples.
    const double seconds = le32(wav, 40) / 32000.0;
    EXPECT_NEAR(seconds, s.seconds, 0.0005) << s.name;
    EXPECT_EQ(wav.size(), 44 + le32(wav, 40));
    int peak = 0;
    for (size_t at = 44; at + 1 < wav.size(); at += 2) {
      // Widened to int before abs, so that -32768 becomes 32768, which 16 bits cannot hold.
      peak = std::max(peak, std::abs(int(int16_t(le16(wav, at)))));
    }
    EXPECT_GT(peak, 8000) << s.name << " is (nearly) silent";
  }
}

// The code that mounts a lone pane for the browser tests is in the test host's build of the page
// only; the application's table carries none of it.
TEST(EmbeddedAssets, TheTestOnlyPaneMountIsInTheTestHostsPageAlone) {
  // Takes the table as a parameter because body_of() reads the application's table only.
  const auto scripts_naming = [](const AssetTable& table, std::string_view text) {
    size_t n = 0;
    for (const auto& e : table.entries()) {
      if (!e.key.ends_with(".js")) continue;
      auto body = table.get(e.key);
      EXPECT_TRUE(body) << e.key;
      if (body && (*body)->find(text) != std::string::npos) ++n;
    }
    return n;
  };
  EXPECT_EQ(scripts_naming(embedded_assets(), "#velmo-pane="), 0u);
  EXPECT_EQ(scripts_naming(embedded_assets(), "__paneLog"), 0u);
  // A build folder given no test-host page packs the release page twice; there is nothing to compare.
  if (testhost_assets().entries().size() == embedded_assets().entries().size()) return;
  EXPECT_GE(scripts_naming(testhost_assets(), "#velmo-pane="), 1u);
  EXPECT_GE(scripts_naming(testhost_assets(), "__paneLog"), 1u);
}

}  // namespace
}  // namespace velmo
