#include "tools/bash_command_guards.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/data_root.h"
#include "core/text.h"
#include "core/unicode_case.h"
#include "tools/bash_guards.h"

namespace velmo {

#define VELMO_SP13 "             "  // thirteen spaces: the texts' own indentation

constexpr std::string_view kShellFileEditText =
    "没执行：这条命令是用 shell 去改文件，改文件不走这条路。\n"
    "正确做法：\n"
    "① 先 read 那一段（大文件用 grep 定位行号，再 read 加 offset/limit）；\n"
    "② 再用 edit(file_path, old_string, new_string) 做**精确替换**，old_string 要带上够多的上下文，确保只出现一次；\n"
    "③ 要新建文件用 write(file_path, content)，不要 cat > 或 tee。\n"
    "为什么：shell 改文件会把行尾（CRLF）、编码一起改掉，改动记录和撤销也会失效。";

constexpr std::string_view kImageAlreadyMadeText =
    "**没执行**：这一轮已经出过图了。现在就停，把图打开给主人看，等他给方向；" VELMO_SP13 "不要自己按审美继续改。";

constexpr std::string_view kImageStyleQuestionText =
    "**没执行**：跑生图之前，主人还没说清要什么风格。现在**不要调用任何工具**，" VELMO_SP13 "只回他这几个问题（编号、一行一个）：\n"
    VELMO_SP13 "1) 要什么风格？（写实 / 卡通 / 插画 / 儿童绘本 / 水彩 / 扁平 / 3D …）\n"
    VELMO_SP13 "2) 比例和尺寸？（16:9 / 9:16 / 1:1 / 3:4）\n"
    VELMO_SP13 "3) 要几张？\n"
    VELMO_SP13 "4) 给谁看 / 用在哪？\n"
    VELMO_SP13 "5) 有没有参考图？\n"
    VELMO_SP13 "等他答完再跑。";

constexpr std::string_view kUnboundedScanText =
    "**没执行**：这是在超大目录上做无深度限制的扫描，会跑几分钟然后超时、输出全丢。\n"
    VELMO_SP13 "换成：`ls -la --time-style=+%m-%d_%H:%M <目录>` 只列顶层，" VELMO_SP13 "或者 `find <目录> -maxdepth 2 ...` 限制深度；\n"
    VELMO_SP13 "只想回答「改了什么」，看 `claude-home/VELMO.md`、`app-data/`、`logs/` 的顶层时间就够了。";

constexpr std::string_view kImageProcessingQuestionText =
    "**没执行**：这条命令在做图像处理（抠图 / 去背 / 透明 / 裁切 / 调色类），" VELMO_SP13
    "但主人这句话里没让你改图。现在就停下，回他一句：" VELMO_SP13 "你要我抠图/改图吗？还是先打开原图给你看？";

constexpr std::string_view kShellFileReadText =
    "没执行：这条命令是**用 shell 整份读文件**，读文件不走这条路。\n"
    "正确做法：\n"
    "① 看某一段：read(path, offset, limit) —— offset 从第几行开始（1 起），limit 读几行；\n"
    "② 找某段内容：grep(pattern, path) —— 先拿到行号，再用 read 读那一段；\n"
    "③ 找文件：glob(pattern)；\n"
    "④ 只有**命令输出**（构建、测试、进程）才用 bash 接管道，比如 npm run build | tail。\n"
    "为什么：整份读会把大文件整个搬进上下文（实测 242 KB 的文件被搬了 158 次），慢、贵，而且后面的推理还得在垃圾里找针。";

#undef VELMO_SP13

namespace {

constexpr std::string_view kRepeatTemplate =
    "没执行：**同一条命令在 10 分钟内已经跑了 {} 次**，结果不会因为你再跑一遍而不同。\n"
    "现在停下来做这三件事之一：\n"
    "① 看上一次的输出，判断到底卡在哪（错误原文是什么、缺什么、路径对不对）；\n"
    "② 换一个**不同**的做法（改代码 / 换路径 / 先 read 清楚再动手）；\n"
    "③ 还是不行就**停下来告诉用户**卡在哪，别自己硬试。\n"
    "原命令：{}";

constexpr std::string_view kDownloadTemplate =
    "没执行：这条命令是用 curl/wget 去读 {0} 上的内容，而这台机器直连 {0} 不通 —— 它会空转几十秒然后失败，一个字也拿不到。\n"
    "要看网页内容 / 找资料：直接用 `web_search` 工具（几秒就返回标题、链接、摘要）。\n"
    "真要下载文件：写成 `curl -L -o 文件名 <地址>`，那是另一条路，不会被这条拦。";

constexpr std::string_view kImageProcessingMarkers[] = {
    "from pil", "pil import", "image.open", "image.alpha", "putalpha", "convert('rgba'", "cv2.", "import cv2", "rembg", "keybg",
};
constexpr std::string_view kGoAheadWords[] = {"好", "行", "可以", "确认", "就这个", "按你", "开始", "同意", "继续", "就这样", "没问题"};
constexpr std::string_view kRefusalWords[] = {"不好", "不行", "不可以", "别", "不要"};
constexpr std::string_view kStyleWords[] = {
    "写实", "真实", "照片", "摄影", "卡通", "插画", "儿童", "绘本", "水彩", "扁平",
    "3d",   "二次元", "中国风", "国风", "科幻", "赛博", "油画", "像素", "线稿", "厚涂",
};
// The data root on drive D (Git Bash and Windows form), the Windows users folder, the home folder
// through the shell's variable.
constexpr std::string_view kHugeFolderMarkers[] = {"/d/velmo", "d:/velmo", "c:/users", "$home", "${home}"};
// Drive D in Git Bash form and the root of the file system, as words of their own.
constexpr std::string_view kWholeDriveMarkers[] = {" /d ", " / "};
constexpr std::string_view kDownloaderWords[] = {"curl", "wget", "iwr", "invoke-webrequest"};
constexpr std::string_view kOutputOptions[] = {"-o ", "--output", "-outfile"};
constexpr std::string_view kInstallBuildTools[] = {
    "npm",    "npx",   "yarn",  "pnpm",   "bun",     "vite",     "webpack",    "rollup",  "esbuild", "tsc",
    "pip",    "pip3",  "uv",    "poetry", "conda",   "pytest",   "cargo",      "rustc",   "dotnet",  "msbuild",
    "gradle", "gradlew", "mvn", "go",     "make",    "cmake",    "ninja",      "composer", "bundle", "gem",
    "docker", "winget", "choco", "scoop", "playwright", "cypress", "puppeteer",
};

bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

template <class Range>
bool contains_any(std::string_view s, const Range& words) {
  return std::any_of(std::begin(words), std::end(words), [&](std::string_view w) { return contains(s, w); });
}

template <class Range>
bool one_of(std::string_view s, const Range& words) {
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

std::string_view base_name(std::string_view word) {
  const size_t sep = word.find_last_of("/\\");
  return sep == std::string_view::npos ? word : word.substr(sep + 1);
}

// Pieces between line feed, '&', ';' and '|', quotes not considered.
std::vector<std::string_view> simple_commands(std::string_view s) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '&' || s[i] == ';' || s[i] == '|') {
      pieces.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(s.substr(start));
  return pieces;
}

std::string_view program_of(std::string_view simple_command) {
  const auto words = split_ws_words(simple_command);
  return words.empty() ? std::string_view() : base_name(words.front());
}

bool is_python(std::string_view program) { return program == "py" || program == "python" || program == "python3"; }

bool simple_command_edits(std::string_view piece) {
  piece = trim_ws(piece);
  const auto words = split_ws_words(piece);
  const std::string_view program = words.empty() ? std::string_view() : base_name(words.front());
  if (program == "sed" || program == "perl") {
    if (contains(piece, "--in-place")) return true;
    return std::any_of(words.begin(), words.end(), [](std::string_view w) {
      return w.starts_with('-') && !w.starts_with("--") && contains(w, "i");
    });
  }
  if (program == "tee") return true;
  if (program == "cat") {
    const size_t gt = piece.rfind('>');
    if (gt == std::string_view::npos) return false;
    const auto target_words = split_ws_words(trim_ws(piece.substr(gt + 1)));
    const std::string_view target = target_words.empty() ? std::string_view() : target_words.front();
    return target.size() < 4 || (!target.ends_with(".log") && !target.ends_with(".txt"));
  }
  return false;
}

// Folders too big to walk whole: the data root, the users' folders, the home folder, a whole drive
// or the whole file system. Both texts lower-cased.
bool names_huge_folder(std::string_view lower, std::string_view data_root) {
  if (contains_any(lower, kHugeFolderMarkers)) return true;
  const std::string spaced = std::string(lower) + ' ';  // "ls -R /" ends with the root
  if (contains_any(spaced, kWholeDriveMarkers)) return true;
  for (std::string_view w : split_ws_words(lower)) {
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
    if (w == "~" || w.starts_with("~/") || w == "/home" || w.starts_with("/home/")) return true;
  }
  while (data_root.size() > 1 && data_root.ends_with('/')) data_root.remove_suffix(1);
  return data_root.size() > 1 && contains(lower, data_root);
}

bool is_path_like(std::string_view s) { return s.find_first_of("/\\.:") != std::string_view::npos; }

}  // namespace

std::optional<std::string> detect_shell_file_edit(std::string_view command) {
  const std::string lower = to_lower_ascii(command);
  bool edits = false;
  for (const auto piece : simple_commands(lower)) {
    if (simple_command_edits(piece)) {
      edits = true;
      break;
    }
  }
  if (!edits && is_python(program_of(lower))) {
    const bool writes = contains(lower, "write(") || contains(lower, ".write_text(") ||
                        (contains(lower, "open(") &&
                         (contains(lower, "'w'") || contains(lower, ",w") || contains(lower, "\"w\"")));
    edits = writes && (contains(lower, " -c") || contains(lower, "<<"));
  }
  if (!edits) return std::nullopt;
  return std::string(kShellFileEditText);
}

bool uses_image_tool(std::string_view command) { return contains_any(to_lower_ascii(command), IMAGE_TOOL_WORDS); }

std::optional<ToolOutcome> check_image_generation_command(std::string_view command, SessionToolState& state) {
  if (!uses_image_tool(command)) return std::nullopt;
  const uint64_t turn = state.turn_number.load();
  // Turns count from 1; image_turn 0 means no generation yet.
  const uint64_t previous = state.image_turn.exchange(turn);
  if (turn != 0 && previous == turn) return tool_error_output(std::string(kImageAlreadyMadeText));
  std::string message;
  {
    std::lock_guard lock(state.user_message_mu);
    message = state.current_user_message;
  }
  if (!classify_user_consent(message)) return tool_output_text_and_note(std::string(kImageStyleQuestionText));
  return std::nullopt;
}

bool detect_unbounded_scan(std::string_view command, std::string_view data_root) {
  const std::string lower = to_lower_ascii(command);
  const bool unbounded_find = contains(lower, "find ") && !contains(lower, "-maxdepth");
  const bool scans = unbounded_find || contains(lower, "ls -r");
  return scans && names_huge_folder(lower, to_lower_ascii(data_root));
}

bool detect_unbounded_scan(std::string_view command) {
  const auto root = data_root();
  return detect_unbounded_scan(command, root ? root->native() : std::string());
}

bool uses_python_image_processing(std::string_view command) {
  return contains_any(to_lower_ascii(command), kImageProcessingMarkers);
}

std::optional<std::string> detect_shell_file_read(std::string_view command) {
  const std::string lower = to_lower_ascii(command);
  const std::string_view first = trim_ws(simple_commands(lower).front());
  const auto words = split_ws_words(first);
  const std::string_view program = words.empty() ? std::string_view() : base_name(words.front());
  const std::string_view argument = words.size() > 1 ? words[1] : std::string_view();
  const auto any_path_like = [&](size_t from) {
    return std::any_of(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, words.size())), words.end(), is_path_like);
  };
  bool reads = false;
  if (program == "gc" || program == "get-content") {
    reads = true;
  } else if (program == "cat" || program == "more" || program == "type") {
    reads = is_path_like(argument);
  } else if (program == "head" || program == "tail") {
    reads = any_path_like(1);
  } else if (program == "sed") {
    reads = contains(lower, " -n") && any_path_like(0);
  } else if (is_python(program)) {
    reads = contains(lower, "open(") && contains(lower, ".read(") && (contains(lower, " -c") || contains(lower, "<<"));
  }
  if (!reads) return std::nullopt;
  return std::string(kShellFileReadText);
}

std::optional<std::string> RepeatTable::check(std::string_view command, Clock::time_point now) {
  const std::string_view key = trim_ws(command);
  uint32_t count = 0;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    if (it == entries_.end()) it = entries_.emplace(std::string(key), Entry{0, now}).first;
    Entry& e = it->second;
    if (now - e.window_start > REPEAT_WINDOW) {
      e.count = 0;
      e.window_start = now;
    }
    if (e.count < UINT32_MAX) ++e.count;
    count = e.count;
  }
  if (count < kRepeatLimit) return std::nullopt;
  return fmt::format(kRepeatTemplate, count, command);
}

RepeatTable& repeat_table() {
  static RepeatTable table;
  return table;
}

std::optional<std::string> check_repeat_command(std::string_view command) {
  return repeat_table().check(command, RepeatTable::Clock::now());
}

std::optional<std::string_view> detect_download_command(std::string_view command) {
  const std::string lower = to_lower_ascii(command);
  const auto is_downloader = [](std::string_view w) {
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
    w = base_name(w);
    if (w.size() > 3 && w.ends_with(".exe")) w.remove_suffix(4);
    return one_of(w, kDownloaderWords);
  };
  const auto words = split_ws_words(lower);
  if (std::none_of(words.begin(), words.end(), is_downloader)) return std::nullopt;
  if (contains_any(lower, kOutputOptions)) return std::nullopt;

  const std::string_view l = lower;
  const std::string_view web_host = BLOCKED_DOWNLOAD_HOSTS[0];
  for (size_t p = l.find(web_host); p != std::string_view::npos; p = l.find(web_host, p + 1)) {
    if (!(p >= 4 && l.substr(p - 4, 4) == "api.")) return web_host;
  }
  for (size_t k = 1; k < BLOCKED_DOWNLOAD_HOSTS.size(); ++k) {
    if (contains(l, BLOCKED_DOWNLOAD_HOSTS[k])) return BLOCKED_DOWNLOAD_HOSTS[k];
  }
  return std::nullopt;
}

std::string download_refusal_text(std::string_view host) { return fmt::format(kDownloadTemplate, host); }

uint32_t is_install_or_build_command(std::string_view command) {
  const std::string lower = to_lower_ascii(command);
  const auto is_token_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  size_t i = 0;
  while (i < lower.size()) {
    if (!is_token_char(lower[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < lower.size() && is_token_char(lower[j])) ++j;
    if (one_of(std::string_view(lower).substr(i, j - i), kInstallBuildTools)) return kInstallBuildTimeoutMs;
    i = j;
  }
  return kDefaultCommandTimeoutMs;
}

bool classify_user_consent(std::string_view message) {
  const std::string lower = to_lower_unicode(message);
  if (contains_any(lower, kGoAheadWords) && !contains_any(lower, kRefusalWords)) return true;
  if (is_choice_reply(message)) return true;
  return contains_any(lower, kStyleWords);
}

}  // namespace velmo
