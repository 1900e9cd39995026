/*
 * Draws pictures through the configured gateway and hands them back as saved files and
 * attachments. A call passes the prompt, consent and once-per-turn checks before any request is
 * sent. The answer's "data" elements are then decoded or downloaded, checked for a picture
 * signature and written to disk, and what was saved is opened, listed and attached. The session
 * state is shared with other calls: the user's message is read under its mutex, and the turn of
 * the last generation is swapped atomically.
 */
#include "tools/image_generation.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <vector>

#include "core/base64.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/json.h"
#include "core/text.h"
#include "http/client.h"
#include "http/status.h"
#include "platform/opener.h"
#include "tools/bash_command_guards.h"
#include "tools/file_foundations.h"
#include "tools/image_attach.h"
#include "tools/web_request.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMissingPromptText = "缺少参数 prompt（要画什么）";
constexpr const char* kNoConfigText = "读不到配置（没有可用 key），出不了图";
constexpr const char* kRequestFailedText = "请求出图接口失败：{}";
constexpr const char* kHttpFailedText = "出图接口返回 HTTP {}：{}{}";
constexpr const char* kNotJsonText = "返回的不是合法 JSON：{}";
constexpr const char* kNoAccessWords = "no access to model";
constexpr size_t kBodyQuoteChars = 300;
constexpr const char* kStyleQuestionText =
    "**没执行**：主人还没说清要什么风格。现在**不要调用任何工具**，             只回他这几个问题（编号、一行一个）：\n             1) 要什么风格？（写实 / 卡通 / 插画 / 儿童绘本 / 水彩 / 扁平 / 3D …）\n             2) 比例和尺寸？（16:9 / 9:16 / 1:1 / 3:4）\n             3) 要几张？\n             4) 给谁看 / 用在哪？\n             5) 有没有参考图？\n             等他答完再调 generate_image。";
constexpr const char* kAlreadyMadeText =
    "**没执行**：这一轮已经出过图了。\n             现在就停：把刚才的图打开给主人看，等他给方向（改哪里、重画哪张）。\n             不要自己按审美继续改 —— 他不知道你在改什么，改到最后他一张都不满意。";
constexpr const char* kAccessHint =
    "\n\n这条是**权限问题，不是代码问题**：网关认得这个生图模型，但这把 key 没被授权。\n让主人在网关后台给这把 key 开通该模型（或换一个已开通的 model 参数）。\n在那之前可以先用小云雀那条路（xyq-limit-free-image 技能）。";
constexpr const char* kNoImageText =
    "接口返回成功，但没拿到图片（既没有 b64_json 也没有可下载的 url）。原始返回：{}";
constexpr const char* kDoneText =
    "已生成 {} 张图，已经替你打开给主人看了，保存在：\n{}\n\n现在就停下等他给方向：这一轮不要再出图、也不要自己改审美。";

// Broken UTF-8 is repaired before the cut, so cut_chars counts the characters of valid text. At
// most kBodyQuoteChars of the gateway's answer end up in an error message.
std::string body_quote(std::string_view body) {
  const std::string text = is_valid_utf8(body) ? std::string(body) : decode_utf8_lossy(body);
  return std::string(cut_chars(text, kBodyQuoteChars));
}

// Returns a copy, so the lock is released before the text is judged.
std::string current_message(SessionToolState& state) {
  std::lock_guard lock(state.user_message_mu);
  return state.current_user_message;
}

// "model" when it is a text that is not blank, passed on as written; else the default model.
std::string image_model(const Json& input) {
  if (auto model = input_text(input, "model"); model && !trim_ws(*model).empty()) return *model;
  return kDefaultImageModel;
}

std::string image_size(const Json& input) { return input_text(input, "size").value_or(kDefaultImageSize); }

// Drops all trailing slashes of the base, because kImageGenerationsPath starts with one; a base
// ending in "//" still gives a single slash at the joint.
std::string generations_url(std::string_view base_url) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return fmt::format("{}{}", base_url, kImageGenerationsPath);
}

// The bytes of a "url" image: only a whole 2xx body within the cap. No credentials go with it:
// the link may point at any host.
std::optional<std::string> download_image(http::Client& client, const std::string& url,
                                          const http::Limits& limits, const std::atomic<bool>* stop) {
  std::string bytes;
  bool over_cap = false;
  auto answer = client.stream(
      http::Request::get(url),
      [&](std::string_view chunk) {
        // Tested before appending, so the buffer never exceeds the cap. Returning false ends the
        // stream, and over_cap remembers why.
        if (bytes.size() + chunk.size() > kImageFileCap) {
          over_cap = true;
          return false;
        }
        bytes.append(chunk);
        return true;
      },
      limits, stop);
  // A body that broke off, was stopped or ran over the cap may still begin with a valid picture
  // signature, so the sniffing done later could not tell it from a whole one.
  if (!answer || !answer->ok() || answer->body_error || answer->ended_by_caller || over_cap) return std::nullopt;
  return bytes;
}

// The bytes of a "b64_json" image, when they decode within the cap.
std::optional<std::string> decode_image(const std::string& b64) {
  // Four base64 characters carry three bytes, so this estimates the decoded size without decoding.
  // The 3 spare bytes allow for padding: exactly 32 MiB takes 11184811 groups, estimated at
  // 33554433 bytes, one above the cap. The exact test follows the decoding.
  if (b64.size() / 4 * 3 > kImageFileCap + 3) return std::nullopt;
  auto bytes = base64_decode(b64);
  if (!bytes || bytes->size() > kImageFileCap) return std::nullopt;
  return bytes;
}

// The picture an element of "data" stands for: its "b64_json" when that is a text (a broken one is
// not replaced by its "url"), else its "url".
std::optional<std::string> element_image(const Json& element, http::Client& client, const http::Limits& limits,
                                         const std::atomic<bool>* stop) {
  if (!element.is_object()) return std::nullopt;
  if (auto b64 = element.find("b64_json"); b64 != element.end() && b64->is_string())
    return decode_image(b64->get_ref<const std::string&>());
  if (auto url = element.find("url"); url != element.end() && url->is_string())
    return download_image(client, url->get_ref<const std::string&>(), limits, stop);
  return std::nullopt;
}

// Closes before testing the stream, since a full disk may show only when the buffered bytes are
// flushed. A file that could not be opened also ends up as false here.
bool write_plain(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

ToolOutcome run_generate_image_tool(const ToolContext& ctx, const Json& input, const ImageToolOptions& options) {
  const auto prompt = input_nonblank(input, "prompt");
  if (!prompt) return tool_error_output(kMissingPromptText);

  // A context without session state gets a fresh one, so what is recorded in it does not outlive
  // this call.
  const std::shared_ptr<SessionToolState> state = ctx.state ? ctx.state : std::make_shared<SessionToolState>();
  // Stands before the turn is marked: a call sent back with the style questions does not use up
  // the turn's one generation.
  if (!classify_user_consent(current_message(*state))) return tool_output_text_and_note(kStyleQuestionText);
  const std::string model = image_model(input);

  // One generation per turn: from here on this turn counts as having drawn, whatever happens next.
  // Turns count from 1; image_turn 0 means none yet.
  const uint64_t turn = state->turn_number.load();
  // The exchange is atomic, so of two parallel calls in turn 5 the first gets an older number and
  // goes on, while the second gets 5 and is refused. Turn 0 is exempt, as it cannot be told from
  // "none yet".
  const uint64_t previous = state->image_turn.exchange(turn);
  if (turn != 0 && previous == turn) return tool_error_output(kAlreadyMadeText);

  // A missing "n" gives 1, and numbers outside the range are pulled in: 0 becomes 1 and 9 becomes
  // 4.
  const uint64_t n = std::clamp<uint64_t>(input_uint(input, "n").value_or(1), 1, kMaxImagesPerCall);
  const std::string size = image_size(input);

  const auto config = read_app_config();
  if (!config || !*config) return tool_error_output(kNoConfigText);
  const Settings& settings = **config;

  http::ClientOptions client_options;
  client_options.total_timeout_ms = options.time_limit.count();
  client_options.max_body_bytes = kImageAnswerCap;
  http::Client client(client_options);
  http::Limits limits;
  limits.total_ms = options.time_limit.count();
  const std::atomic<bool>* stop = ctx.stop.get();

  http::Request request = http::Request::post(generations_url(settings.base_url));
  request.header("authorization", fmt::format("Bearer {}", settings.api_key));
  request.json(Json{{"model", model}, {"prompt", *prompt}, {"n", n}, {"size", size}});
  auto answer = client.send(request, limits, stop);
  // Two failures share this message: no answer at all, and an answer whose body was cut off by the
  // wait. Any other body error leaves an empty body, which fails below as an HTTP error or as
  // invalid JSON.
  if (!answer) return tool_error_output(fmt::format(kRequestFailedText, request_error_text(answer.error())));
  if (body_cut_by_wait(*answer))
    return tool_error_output(fmt::format(kRequestFailedText, request_error_text(*answer->body_error)));
  // A body that could not be read whole counts as empty.
  const std::string body = answer->body_error ? std::string() : answer->body;

  if (!answer->ok()) {
    const bool no_access = answer->status == 403 || body.find(kNoAccessWords) != std::string::npos;
    return tool_error_output(
        fmt::format(kHttpFailedText, http::status_line(answer->status), body_quote(body), no_access ? kAccessHint : ""));
  }
  auto parsed = parse_json_strict(body);
  if (!parsed) return tool_error_output(fmt::format(kNotJsonText, parsed.error().message));

  std::error_code ec;
  // Made absolute so that the paths shown to the user and given to the opener do not depend on the
  // process's current folder.
  fs::path folder = fs::absolute(ctx.workdir, ec) / kImageFolder;
  fs::create_directories(folder, ec);  // a failure shows in the writes below

  std::vector<fs::path> saved;
  const Json* data = nullptr;
  if (parsed->is_object())
    if (auto it = parsed->find("data"); it != parsed->end() && it->is_array()) data = &*it;
  if (data) {
    size_t position = 0;
    for (const auto& element : *data) {
      // Counts skipped elements too. Files written within one millisecond therefore differ in
      // name, and if the second of three elements fails, the names end in -1 and -3.
      ++position;
      // Only real pictures count: an error page or a cut-off body is never saved as one.
      auto bytes = element_image(element, client, limits, stop);
      if (!bytes || !sniff_image_type(*bytes)) continue;
      // The name ends in ".png" whatever the format. That does no harm to the attachment, since
      // attach_image_file takes the media type from the bytes.
      const fs::path file = folder / fmt::format("gen-{}-{}.png", unix_ms(), position);
      if (write_plain(file, *bytes)) saved.push_back(file);
    }
  }
  if (saved.empty()) return tool_error_output(fmt::format(kNoImageText, body_quote(body)));

  platform::OpenerOptions opener;
  opener.program = options.opener;
  // A zero wait and a discarded result: the pictures are saved already, so a missing opener does
  // not turn the call into a failure.
  opener.start_wait = std::chrono::milliseconds(0);
  (void)platform::spawn_opener(saved.front().string(), opener);

  std::vector<std::string> listed;
  listed.reserve(saved.size());
  for (const auto& file : saved) listed.push_back(path_text(file));
  ToolOutcome out = tool_text_output(fmt::format(kDoneText, saved.size(), fmt::join(listed, "\n")));
  // A picture above kImageAttachLimit (4 MiB) is saved and listed but not attached, as files of up
  // to 32 MiB are accepted above.
  for (const auto& file : saved)
    if (auto attachment = attach_image_file(file)) out.images.push_back(std::move(*attachment));
  return out;
}

}  // namespace velmo
