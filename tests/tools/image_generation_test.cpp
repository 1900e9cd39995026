// The generate_image tool against a loopback image gateway, with a second server for the "url"
// downloads and a recording opener on PATH in place of the desktop's.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/base64.h"
#include "core/config.h"
#include "core/settings.h"
#include "fakes/web_services.h"
#include "support/test_env.h"
#include "tools/executor.h"
#include "tools/image_generation.h"

namespace velmo {
namespace {

namespace fs = std::filesystem;
using fakes::ImageGateway;
using fakes::json_response;
using fakes::ScriptedResponse;

// The tests compare only the start of this refusal, so the words that follow it can change freely.
constexpr std::string_view kAlreadyMade = "**没执行**：这一轮已经出过图了。";
// The raw body follows this prefix directly, so the test can compare the whole message for
// equality.
constexpr std::string_view kNoImagePrefix = "接口返回成功，但没拿到图片（既没有 b64_json 也没有可下载的 url）。原始返回：";
// Searched for anywhere in the message rather than at a fixed place, because the quoted body in
// front of it varies in length.
constexpr std::string_view kHintStart = "\n\n这条是**权限问题，不是代码问题**";

// Each test gets its own gateway, download server, work folder and context. The members are built
// first, then SetUp saves settings that point at the gateway and opens a turn with an agreeing
// message, so a test that only queues an answer and calls draw() reaches the gateway.
class GenerateImage : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    // The three trailing slashes are deliberate: the request test expects exactly
    // "/base/v1/images/generations", so they have to go before the endpoint path is joined on.
    s.base_url = gateway.url("/base///");
    s.api_key = "k";
    // Differs from the default image model, so a request that picked up the chat model by mistake
    // would show in the body comparison.
    s.model = "chat-model";
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with settings
    // that were not written.
    ASSERT_TRUE(save_settings_to_disk(s).has_value());
    next_turn("好的，画吧");

    // The desktop opener, found on PATH like the real one; it notes what it was asked to open.
    opened_log = fakes::put_recording_opener_on_path(test::fresh_dir("opener-bin"));
  }

  // A new user message starts a new turn.
  void next_turn(const std::string& message) {
    // The turn number is what gives back the one generation a turn allows; a new message alone
    // does not.
    ctx.state->turn_number.fetch_add(1);
    set_message(message);
  }
  // Leaves the turn number alone, which lets a test play a user who answers a question within the
  // same turn.
  void set_message(const std::string& message) {
    // The message belongs to the shared state and has its own mutex, so it is written only under
    // that lock.
    std::lock_guard lock(ctx.state->user_message_mu);
    ctx.state->current_user_message = message;
  }

  // Fills in a prompt only when the key is absent, so a test that passes a blank or non-string
  // prompt keeps its bad value.
  ToolOutcome draw(Json input = Json::object()) {
    if (!input.contains("prompt")) input["prompt"] = "一只猫";
    return run_builtin_tool("generate_image", input, ctx);
  }

  std::vector<fs::path> saved_files() const {
    std::vector<fs::path> out;
    // With an error code the iterator comes back empty when the folder was never created, so
    // "nothing saved" reads as an empty list instead of an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(work / ".velmo_tmp", ec)) out.push_back(e.path());
    // Directory order is unspecified; sorting lets the tests index the files.
    std::sort(out.begin(), out.end());
    return out;
  }

  // What the opener was handed, once it has been started (it runs in the background).
  std::string wait_opened() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string text = test::read_file_or_empty(opened_log);
      // The newline ends a recorded line. Text without it may be half written, so it is read again
      // on the next round.
      if (text.ends_with('\n')) return text;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A timeout gives an empty string, which fails the caller's comparison instead of hanging the
    // test.
    return {};
  }

  ImageGateway gateway;
  // Kept apart from the gateway so that requests for pictures can be counted and checked for a
  // leaked key on their own.
  fakes::HttpFixture downloads;
  fs::path work = test::fresh_dir("img");
  // Built from work, and members are initialised in declaration order, so work has to stay above
  // it.
  ToolContext ctx = ToolContext::make(work);
  fs::path opened_log;
};

ScriptedResponse one_png() { return ImageGateway::images({{{"b64_json", base64_encode(fakes::png_bytes())}}}); }

TEST_F(GenerateImage, MissingPromptAndNoConsentSendNothingAndLeaveTheTurnOpen) {
  // A blank string and a non-string take the same path as a missing prompt.
  for (const Json& prompt : {Json("  "), Json(3)}) {
    const ToolOutcome o = draw({{"prompt", prompt}});
    EXPECT_TRUE(o.is_error);
    EXPECT_EQ(o.text, "缺少参数 prompt（要画什么）");
  }

  // A refusal from the user yields a skipped call, not an error, and the note repeats the text.
  set_message("不行");
  const ToolOutcome q = draw();
  EXPECT_FALSE(q.is_error);
  EXPECT_TRUE(q.skipped);
  ASSERT_TRUE(q.note.has_value());
  EXPECT_EQ(*q.note, q.text);
  EXPECT_TRUE(q.text.starts_with("**没执行**：主人还没说清要什么风格。")) << q.text;
  EXPECT_TRUE(q.text.ends_with("\n             等他答完再调 generate_image。")) << q.text;
  EXPECT_EQ(gateway.request_count(), 0u);

  // The user answers within the same turn: the call goes on.
  set_message("好的，卡通风格");
  gateway.enqueue(one_png());
  const ToolOutcome o = draw();
  EXPECT_FALSE(o.is_error) << o.text;
  EXPECT_TRUE(o.text.starts_with("已生成 1 张图")) << o.text;
  // One request although this is the turn's fourth call: the three that were turned away did not
  // use up its generation.
  EXPECT_EQ(gateway.request_count(), 1u);
}

TEST_F(GenerateImage, RequestCarriesTheSettledMembersToTheTrimmedBase) {
  const std::string dflt = kDefaultImageModel;
  // n is held to 1..4, so 0 becomes 1 and 9 becomes 4, while "2" and 2.0 are not integers and fall
  // back to 1. A size that is a string goes out untouched, even empty or padded; 512 gives the
  // default. A blank model gives the default, but " m " keeps its spaces.
  struct Row {
    Json extra;
    Json n, size, model;
  } rows[] = {
      {Json::object(), 1, "1024x1024", dflt},
      {{{"n", 0}}, 1, "1024x1024", dflt},
      {{{"n", 9}}, 4, "1024x1024", dflt},
      {{{"n", "2"}}, 1, "1024x1024", dflt},
      {{{"n", 2.0}}, 1, "1024x1024", dflt},
      {{{"n", 3}, {"size", ""}}, 3, "", dflt},
      {{{"size", 512}}, 1, "1024x1024", dflt},
      {{{"size", " 16:9 "}, {"model", "   "}}, 1, " 16:9 ", dflt},
      {{{"model", " m "}}, 1, "1024x1024", " m "},
  };
  for (const auto& row : rows) {
    // Each row needs its own turn, or the second one would be refused as already drawn.
    next_turn("好的");
    gateway.enqueue(one_png());
    Json input = row.extra;
    input["prompt"] = "  一只猫  ";
    const ToolOutcome o = draw(input);
    EXPECT_FALSE(o.is_error) << o.text;
    // The gateway keeps the requests of all rows, so the last one belongs to this row.
    const auto req = gateway.requests().back();
    EXPECT_EQ(req.path, "/base/v1/images/generations");
    EXPECT_EQ(req.header_count("authorization"), 1u);
    EXPECT_EQ(req.header("authorization"), "Bearer k");
    // Comparing the whole body also catches a member that should not be sent.
    EXPECT_EQ(req.json(), (Json{{"model", row.model}, {"prompt", "一只猫"}, {"n", row.n}, {"size", row.size}}))
        << row.extra.dump();
  }
}

TEST_F(GenerateImage, FailedAnswersQuoteTheBodyAndHintAtMissingAccess) {
  const std::string long_body(400, 'x');
  // A 403 gives the hint whatever its body says. A 400 gives it only when the body has "no access
  // to model" in lower case, as the capitalised row shows; the other rows get none.
  struct Row {
    ScriptedResponse answer;
    std::string start;
    bool hint;
  } rows[] = {
      {ScriptedResponse::text(403, long_body), "出图接口返回 HTTP 403 Forbidden：" + long_body.substr(0, 300), true},
      {json_response(400, {{"error", {{"message", "no access to model x"}}}}), "出图接口返回 HTTP 400 Bad Request：",
       true},
      {json_response(400, {{"error", {{"message", "No Access To Model"}}}}), "出图接口返回 HTTP 400 Bad Request：",
       false},
      {ScriptedResponse::text(500, "内部错误"), "出图接口返回 HTTP 500 Internal Server Error：内部错误", false},
      {ScriptedResponse::text(599, ""), "出图接口返回 HTTP 599 <unknown status code>：", false},
      {ScriptedResponse::text(200, "<html>", "text/html"), "返回的不是合法 JSON：", false},
  };
  for (auto& row : rows) {
    next_turn("好的");
    gateway.enqueue(row.answer);
    const ToolOutcome o = draw();
    EXPECT_TRUE(o.is_error);
    EXPECT_FALSE(o.skipped);
    EXPECT_TRUE(o.text.starts_with(row.start)) << o.text;
    EXPECT_EQ(o.text.find(kHintStart) != std::string::npos, row.hint) << o.text;
    if (row.hint) {
      EXPECT_TRUE(o.text.ends_with("（xyq-limit-free-image 技能）。")) << o.text;
    }
  }
  EXPECT_TRUE(saved_files().empty());
}

TEST_F(GenerateImage, BrokenImagesAreSkippedAndPositionsKept) {
  gateway.enqueue(
      ImageGateway::images(Json::array({{{"b64_json", "@@not base64@@"}, {"url", downloads.url("/never")}},
                                        {{"b64_json", base64_encode("just text, not a picture")}},
                                        {{"b64_json", base64_encode(fakes::png_bytes())}}})));
  const ToolOutcome o = draw({{"n", 3}});
  ASSERT_FALSE(o.is_error) << o.text;
  const auto files = saved_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().starts_with("gen-"));
  // The number is the item's place in the answer, counted from 1 with skipped items included: the
  // third item is the only file, yet it ends in -3.
  EXPECT_TRUE(files[0].filename().string().ends_with("-3.png")) << files[0];
  EXPECT_EQ(test::read_file_or_empty(files[0]), fakes::png_bytes());
  EXPECT_EQ(o.text, fmt::format("已生成 1 张图，已经替你打开给主人看了，保存在：\n{}\n\n"
                                "现在就停下等他给方向：这一轮不要再出图、也不要自己改审美。",
                                files[0].string()));
  ASSERT_EQ(o.images.size(), 1u);
  EXPECT_EQ(o.images[0].media_type, "image/png");
  EXPECT_EQ(o.images[0].data, base64_encode(fakes::png_bytes()));
  EXPECT_EQ(downloads.request_count(), 0u);  // a broken "b64_json" is not replaced by its "url"
  EXPECT_EQ(wait_opened(), files[0].string() + "\n");

  // Nothing usable at all: the body is quoted.
  next_turn("好的");
  // Valid JSON with no items. The space after the colon must survive, so the body is quoted as
  // received and not written out again.
  const std::string empty = R"({"data": []})";
  gateway.enqueue(ScriptedResponse::text(200, empty, "application/json"));
  const ToolOutcome none = draw();
  EXPECT_TRUE(none.is_error);
  EXPECT_EQ(none.text, std::string(kNoImagePrefix) + empty);
}

TEST_F(GenerateImage, DownloadsCountOnlyWhenTheyArePictures) {
  const std::string png = fakes::png_bytes();
  // Starts as a real PNG and exceeds the cap by exactly the PNG's length, so only its size can
  // rule it out.
  const std::string over_cap = png + std::string(kImageFileCap, 'x');
  ScriptedResponse cut = ScriptedResponse::with_status(200, "image/png");
  // The connection closes between the first 20 bytes and the rest, so the client sees a picture
  // that breaks off.
  cut.send(png.substr(0, 20)).close().send(png.substr(20)).length_body();
  const std::map<std::string, ScriptedResponse> answers = {
      {"/a.png", ScriptedResponse::text(200, png, "image/png")},
      {"/missing.png", ScriptedResponse::text(404, png, "image/png")},
      {"/page.png", ScriptedResponse::text(200, "<html>error page</html>", "text/html")},
      {"/huge.png", ScriptedResponse::text(200, over_cap, "image/png")},
      {"/cut.png", cut},
      {"/moved.png", ScriptedResponse::text(302, "").header("location", "/a.png")},
      {"/b.jpg", ScriptedResponse::text(200, fakes::jpeg_bytes(), "image/jpeg")},
  };
  // The handler holds answers by reference, so the map must live until the tool has finished
  // downloading.
  downloads.set_handler([&](const fakes::RecordedRequest& req) {
    auto it = answers.find(req.path);
    return it != answers.end() ? it->second : ScriptedResponse::text(404, "");
  });
  Json data = Json::array();
  for (const char* path : {"/a.png", "/missing.png", "/page.png", "/huge.png", "/cut.png", "/moved.png", "/b.jpg"})
    data.push_back({{"url", downloads.url(path)}});
  data.push_back({{"url", "ftp://127.0.0.1/x.png"}});
  gateway.enqueue(ImageGateway::images(data));

  // n is 4 but the answer has eight items, and the seventh is still saved: n shapes the request
  // and does not cut the answer short.
  const ToolOutcome o = draw({{"n", 4}});
  ASSERT_FALSE(o.is_error) << o.text;
  const auto files = saved_files();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_TRUE(files[0].filename().string().ends_with("-1.png")) << files[0];
  EXPECT_TRUE(files[1].filename().string().ends_with("-7.png")) << files[1];
  EXPECT_EQ(test::read_file_or_empty(files[1]), fakes::jpeg_bytes());
  EXPECT_TRUE(o.text.starts_with("已生成 2 张图")) << o.text;
  EXPECT_NE(o.text.find(files[0].string() + "\n" + files[1].string() + "\n\n"), std::string::npos) << o.text;
  ASSERT_EQ(o.images.size(), 2u);
  EXPECT_EQ(o.images[0].media_type, "image/png");
  EXPECT_EQ(o.images[1].media_type, "image/jpeg");  // the bytes decide, not the ".png" name

  // The key went to the gateway only.
  ASSERT_EQ(downloads.request_count(), 7u);
  for (const auto& req : downloads.requests()) {
    EXPECT_EQ(req.method, "GET");
    EXPECT_FALSE(req.header("authorization").has_value()) << req.path;
  }
  // Two pictures were saved, but only the first is opened.
  EXPECT_EQ(wait_opened(), files[0].string() + "\n");
}

TEST_F(GenerateImage, PictureOverTheAttachmentLimitIsSavedButNotAttached) {
  // 5 MiB of zeros behind the PNG bytes puts the file over the limit by the PNG's own length.
  const std::string big = fakes::png_bytes() + std::string(5u << 20, '\0');
  gateway.enqueue(ImageGateway::images({{{"b64_json", base64_encode(big)}}}));
  const ToolOutcome o = draw();
  ASSERT_FALSE(o.is_error) << o.text;
  EXPECT_TRUE(o.text.starts_with("已生成 1 张图")) << o.text;
  EXPECT_TRUE(o.images.empty());
  ASSERT_EQ(saved_files().size(), 1u);
  EXPECT_EQ(fs::file_size(saved_files()[0]), big.size());
}

TEST_F(GenerateImage, OneGenerationPerTurnEvenAfterAFailure) {
  gateway.enqueue(one_png());
  EXPECT_FALSE(draw().is_error);
  // No answer is queued, because this call must be refused before it reaches the gateway.
  const ToolOutcome again = draw();
  EXPECT_TRUE(again.is_error);
  EXPECT_TRUE(again.text.starts_with(kAlreadyMade)) << again.text;

  // The first call of a turn fails: the turn is still spent.
  next_turn("好的");
  gateway.enqueue(ScriptedResponse::text(500, "boom"));
  EXPECT_TRUE(draw().text.starts_with("出图接口返回 HTTP 500"));
  EXPECT_TRUE(draw().text.starts_with(kAlreadyMade));

  // No configuration: refused, and the turn is spent as well.
  next_turn("好的");
  fs::remove(config_file_path());
  const ToolOutcome no_config = draw();
  EXPECT_TRUE(no_config.is_error);
  EXPECT_EQ(no_config.text, "读不到配置（没有可用 key），出不了图");
  // The refusal shows that the turn is claimed before the settings are read.
  EXPECT_TRUE(draw().text.starts_with(kAlreadyMade));
  // The two are the first picture and the 500; neither the repeats nor the call without settings
  // sent anything.
  EXPECT_EQ(gateway.request_count(), 2u);

  // A new turn may draw again.
  next_turn("好的");
  Settings s;
  s.base_url = gateway.url("/base");
  s.api_key = "k";
  s.model = "chat-model";
  ASSERT_TRUE(save_settings_to_disk(s).has_value());
  gateway.enqueue(one_png());
  EXPECT_FALSE(draw().is_error);
}

TEST_F(GenerateImage, StopEndsAStalledGeneration) {
  ScriptedResponse stalled = one_png();
  stalled.stall_head = true;
  gateway.enqueue(stalled);
  std::thread stopper([&] {
    // The stop is raised only once the request has arrived, so it has to interrupt a wait already
    // under way.
    if (gateway.wait_for_requests(1)) ctx.stop->store(true);
  });
  const ToolOutcome o = draw();
  // A std::thread destroyed while still joinable ends the program, so it is joined before the
  // checks.
  stopper.join();
  EXPECT_TRUE(o.is_error);
  EXPECT_EQ(o.text, "请求出图接口失败：已停止");
}

}  // namespace
}  // namespace velmo
