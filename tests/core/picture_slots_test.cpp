/*
 * Exercises emoji_set, which gives a slot either an uploaded picture or a built-in name, and
 * build_emoji_state, which reports the result as JSON. An upload travels as a base64 data URL and
 * ends up as a picture file per slot, with a "custom:" entry naming its type; a built-in name is
 * stored as it is. The tests compare the dumped state before and after calls, and look at
 * emoji.json and the picture files directly where the state alone would not show what happened on
 * disk.
 */
#include "core/picture_slots.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/base64.h"
#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;

// Only the leading signature is real and the rest is plain text, so uploads are matched to their
// declared type by these first bytes, not by decoding a picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";
const std::string kJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "jpeg-body";

std::string data_url(std::string_view mime, std::string_view bytes) {
  return fmt::format("data:{};base64,{}", mime, base64_encode(bytes));
}

class PictureSlots : public ::testing::Test {
 protected:
  // Removing the folder keeps slots and pictures of one test from showing up in the next.
  void SetUp() override {
    choose_data_root();
    fs::remove_all(app_data_dir());
  }
  static std::string state() { return build_emoji_state().dump(); }
};

TEST_F(PictureSlots, UploadsAreCheckedBeforeAnythingChanges) {
  // Gives the refused uploads below something they could damage; the state is compared with this
  // one at the end.
  ASSERT_TRUE(emoji_set("boot", std::nullopt, data_url("image/png", kPng)).has_value());
  const std::string before = state();
  struct Row {
    std::string data;
    std::string error;
  } rows[] = {
      {"", "不是 data URL"},
      {"http://x/a.png", "不是 data URL"},
      {"data:image/png;base64", "data URL 缺逗号"},
      {"data:image/png," + base64_encode(kPng), "只收 base64 的 data URL"},
      {"data:,xx", "只收 base64 的 data URL"},
      {data_url("image/gif", "GIF89a"), "只收 png / jpeg，收到的是：image/gif"},
      {data_url("IMAGE/PNG", kPng), "只收 png / jpeg，收到的是：IMAGE/PNG"},
      {"data:image/png;base64,@@@@", "图片数据不是合法的 base64"},
      {"data:image/png;base64,iVBORw", "图片数据不是合法的 base64"},  // padding required
      {"data:image/png;base64,", "图片是空的"},
      {data_url("image/png", kJpeg), "文件内容跟声明的格式对不上"},
      {data_url("image/jpeg", kPng), "文件内容跟声明的格式对不上"},
  };
  for (const auto& r : rows) {
    // A name is passed along with the data, yet each expected error is about the data, even when
    // that is an empty string.
    auto got = emoji_set("boot", "ignored", r.data);
    ASSERT_FALSE(got.has_value()) << r.data;
    EXPECT_EQ(got.error(), r.error) << r.data;
  }
  EXPECT_EQ(state(), before);
  EXPECT_EQ(emoji_set("Boot", std::nullopt, std::nullopt).error(), "未知位置：Boot");
}

TEST_F(PictureSlots, SizeLimitIsTwoMebibytesInclusive) {
  std::string at_limit = kPng;
  // Pads to exactly the limit while keeping the signature in front, so size is the only thing
  // under test.
  at_limit.resize(kMaxPictureBytes, 'x');
  EXPECT_TRUE(emoji_set("mic", std::nullopt, data_url("image/png", at_limit)).has_value());
  at_limit.push_back('x');
  auto over = emoji_set("mic", std::nullopt, data_url("image/png", at_limit));
  ASSERT_FALSE(over.has_value());
  // One byte too many still prints as 2.0 MB, because the size is rounded to one decimal.
  EXPECT_EQ(over.error(), "图片太大（2.0 MB，上限 2 MB）");
}

TEST_F(PictureSlots, JpegReplacesPngAndStateCarriesDataUrls) {
  auto png = emoji_set("done", std::nullopt, data_url("image/png", kPng));
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ((*png)["slots"]["done"], "custom:image/png");
  // The URL becomes "data:image/jpg;base64;base64,...", and the slot is still recorded as
  // image/jpeg with a .jpg file.
  auto jpg = emoji_set("done", std::nullopt, data_url("image/jpg;base64", kJpeg));  // repeated suffix, old alias
  ASSERT_TRUE(jpg.has_value()) << jpg.error();
  EXPECT_FALSE(fs::exists(emoji_file_path("done", "png")));
  EXPECT_EQ(test::read_file_or_empty(emoji_file_path("done", "jpg")), kJpeg);
  EXPECT_EQ(state(), R"({"slots":{"done":"custom:image/jpeg"},"images":{"done":")" +
                         data_url("image/jpeg", kJpeg) + R"("}})");
  // The picture file gone: the slot shows its default again.
  fs::remove(emoji_file_path("done", "jpg"));
  EXPECT_EQ(state(), R"({"slots":{},"images":{}})");
}

TEST_F(PictureSlots, BuiltinNamesAndReset) {
  ASSERT_TRUE(emoji_set("error", std::nullopt, data_url("image/png", kPng)).has_value());
  EXPECT_EQ(emoji_set("error", std::string(65, 'a'), std::nullopt).error(), "图名太长");
  EXPECT_EQ(emoji_set("error", "Cat", std::nullopt).error(), "图名只能是 a-z 0-9 - _");
  EXPECT_EQ(emoji_set("error", "a/b", std::nullopt).error(), "图名只能是 a-z 0-9 - _");
  auto named = emoji_set("error", " sleepy-cat_2 ", std::nullopt);
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(named->dump(), R"({"slots":{"error":"sleepy-cat_2"},"images":{}})");
  // Choosing a built-in name also deletes the picture uploaded earlier for that slot.
  EXPECT_FALSE(fs::exists(emoji_file_path("error", "png")));
  EXPECT_TRUE(emoji_set("error", std::string(64, 'a'), std::nullopt).has_value());
  // A name of blanks trims to nothing, which clears the slot instead of failing as a bad name.
  EXPECT_EQ(emoji_set("error", "   ", std::nullopt)->dump(), R"({"slots":{},"images":{}})");
}

TEST_F(PictureSlots, StoreFileEdgeCases) {
  fs::create_directories(app_data_dir() / "emoji");
  // Lies one level above the emoji folder, where "../unknown-slot" would lead if it were used as a
  // file name there.
  test::write_file(app_data_dir() / "unknown-slot.png", kPng);
  test::write_file(app_data_dir() / "emoji.json",
                   R"({"slots":{"zz_unknown":"cat","../unknown-slot":"custom:image/png","mic":""},"other":1})");
  // Unknown names are answered, but a "custom:" value of one never leads to a file.
  EXPECT_EQ(state(), R"({"slots":{"zz_unknown":"cat"},"images":{}})");
  ASSERT_TRUE(emoji_set("boot", "logo", std::nullopt).has_value());
  // Saving rewrites the file with known slots only: zz_unknown, the "../" entry and "other" are
  // gone, while the empty mic entry is kept though the state leaves it out.
  EXPECT_EQ(test::read_file_or_empty(app_data_dir() / "emoji.json"), "{\n  \"slots\": {\n    \"boot\": \"logo\",\n    \"mic\": \"\"\n  }\n}");

  // A file that does not parse reads as no slots, and the next emoji_set replaces it.
  test::write_file(app_data_dir() / "emoji.json", "{not json");
  EXPECT_EQ(state(), R"({"slots":{},"images":{}})");
  ASSERT_TRUE(emoji_set("mic", "wave", std::nullopt).has_value());
  EXPECT_EQ(state(), R"({"slots":{"mic":"wave"},"images":{}})");
}

TEST_F(PictureSlots, FailedPictureWriteKeepsTheOldPicture) {
  ASSERT_TRUE(emoji_set("waiting", std::nullopt, data_url("image/png", kPng)).has_value());
  fs::create_directories(emoji_file_path("waiting", "jpg") / "blocker");  // the new file cannot land
  auto r = emoji_set("waiting", std::nullopt, data_url("image/jpeg", kJpeg));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("写入失败：")) << r.error();
  // The PNG may be removed only once the JPEG has landed; the other order would leave the slot
  // with no picture after a failed write.
  EXPECT_EQ(test::read_file_or_empty(emoji_file_path("waiting", "png")), kPng);
  EXPECT_EQ(build_emoji_state()["slots"]["waiting"], "custom:image/png");
}

}  // namespace
}  // namespace velmo
