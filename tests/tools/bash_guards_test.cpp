/*
 * Checks when a user's message counts as picking a choice or asking for an image edit, and when a
 * JSON configuration permits such edits. The message checks are plain tables, and a choice reply
 * also counts as an edit request. The configuration is read first from explicit paths, then from
 * the app data folder, which takes a child process because an environment variable and the data
 * root are set for it.
 */
#include "tools/bash_guards.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/data_root.h"
#include "support/test_env.h"

namespace velmo {
namespace {

struct GuardRow {
  const char* message;
  bool expected;
};

TEST(BashGuards, ChoiceReplies) {
  // Numbers pass when they are the whole message, but text after the number is accepted for 1
  // alone: "1." and 选1 are choices, "2." and 选2 are not.
  const GuardRow rows[] = {
      {"2", true},
      {" 12 \n", true},
      {"0042", true},
      {"一", true},
      {"\xE3\x80\x80六\xE3\x80\x80", true},  // trimmed of U+3000
      {"1.", true},
      {"1.好的", true},
      {"1、", true},
      {"1、第一个方案", true},
      {"选1", true},
      {"选 1", true},
      {"", false},
      {"   ", false},
      {"七", false},
      {"一二", false},
      {"第一个", false},
      {"1a", false},
      {"a", false},
      {"选2", false},
      {"选", false},
      {"１", false},  // full-width digit
      {"2.", false},
      {"-1", false},
  };
  for (const auto& row : rows) EXPECT_EQ(is_choice_reply(row.message), row.expected) << row.message;
}

TEST(BashGuards, MentionsImageEdit) {
  const GuardRow rows[] = {
      {"帮我把这张图抠图", true},
      {"去背", true},
      {"把背景弄透明一点", true},
      {"裁剪成正方形", true},
      {"加个水印", true},
      {"做一张缩略图", true},
      {"PNG 转格式成 JPG", true},
      {"压缩一下体积", true},
      {"选1", true},  // a choice reply counts too
      {" 3 ", true},
      {"", false},
      {"写一个排序函数", false},
      {"这张图好看吗", false},
      {"crop the image", false},
  };
  for (const auto& row : rows) EXPECT_EQ(mentions_image_edit(row.message), row.expected) << row.message;
}

TEST(BashGuards, ImageEditAllowedOnlyByATrueMember) {
  const std::filesystem::path dir = test::fresh_dir("config");
  const GuardRow rows[] = {
      {R"({"allow_image_edit": true, "model": "m"})", true},
      {R"({"allow_image_edit": false})", false},
      {R"({"allow_image_edit": "true"})", false},
      {R"({"allow_image_edit": 1})", false},
      {R"({"model": "m"})", false},
      {R"([{"allow_image_edit": true}])", false},
      {R"({"allow_image_edit": true)", false},  // cut short
      {"", false},
  };
  for (const auto& row : rows) {
    // The same path is rewritten for each row, so the answer must follow the present content and
    // not an earlier read.
    test::write_file(dir / "config.json", row.message);
    EXPECT_EQ(image_edit_allowed_in(dir / "config.json"), row.expected) << row.message;
  }
  EXPECT_FALSE(image_edit_allowed_in(dir / "missing.json"));
  std::filesystem::create_directories(dir / "folder.json");
  EXPECT_FALSE(image_edit_allowed_in(dir / "folder.json"));
}

TEST(BashGuards, ImageEditAllowedReadsTheAppDataConfiguration) {
  const std::filesystem::path root = test::fresh_dir("root");
  // The first digit is the answer before the file exists, the second after it is written, so "01"
  // shows that the change is seen within one process.
  const std::string out = test::run_in_child([&] {
    ::setenv("VELMO_DATA_DIR", root.c_str(), 1);
    choose_data_root();
    const auto file = app_data_dir() / "config.json";
    const bool before = image_edit_allowed();
    test::write_file(file, R"({"allow_image_edit":true})");
    return std::string(before ? "1" : "0") + (image_edit_allowed() ? "1" : "0");
  });
  EXPECT_EQ(out, "01");
}

}  // namespace
}  // namespace velmo
