/*
 * Turns literal text into tool definitions, one function per tool, each giving a name, a Chinese
 * description and a JSON schema of the input. A function lists its arguments as Prop rows,
 * schema() turns them into JSON with a fixed key order, lines() joins a description of several
 * paragraphs, and def() packs the result. Nothing is cached, so each call builds a new value and
 * the order of calls does not matter. Limits and defaults quoted in the texts are prose that the
 * schema does not enforce, so they must be kept in step with the code that applies them.
 */
#include "tools/tool_definitions.h"

#include <initializer_list>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "tools/catalogue.h"

namespace velmo {
namespace {

// One argument of a tool. The rows below fill it by position, so reordering the fields or
// inserting one in the middle changes their meaning. The views own nothing: the text behind them
// must outlive the call to schema(), which string literals do.
struct Prop {
  std::string_view name;
  std::string_view type;
  // With nullopt the "description" key is left out; an empty string would still write the key.
  std::optional<std::string_view> description;
  // Empty means no "enum" key. The values keep the order they are written in.
  std::vector<std::string_view> enum_values = {};
  // Being last, it can only be set by position after enum_values, so an array without enum values
  // passes {} first, then true.
  bool string_items = false;  // "items": {"type": "string"}
};

// A run of n spaces inside a description.
std::string sp(std::size_t n) { return std::string(n, ' '); }

// {"properties", "required", "type"} with properties by name and each property's keys in byte order.
OrderedJson schema(std::initializer_list<Prop> props, std::initializer_list<std::string_view> required) {
  // The map does the sorting: rows written path, offset, limit come out as limit, offset, path. It
  // holds pointers into the caller's list, which stays alive for the whole call.
  std::map<std::string_view, const Prop*> by_name;
  // emplace keeps the first row of a name, so a second row with the same name is dropped silently.
  for (const Prop& p : props) by_name.emplace(p.name, &p);

  // Made an object up front, so a tool without arguments gets {} here and not null.
  OrderedJson properties = OrderedJson::object();
  for (const auto& [name, p] : by_name) {
    OrderedJson ps = OrderedJson::object();
    // The keys are assigned in byte order by hand: description, enum, items, type. Nothing sorts
    // them afterwards, so a new key has to be inserted at its place in that sequence.
    if (p->description) ps["description"] = std::string(*p->description);
    if (!p->enum_values.empty()) {
      OrderedJson e = OrderedJson::array();
      for (std::string_view v : p->enum_values) e.push_back(std::string(v));
      ps["enum"] = std::move(e);
    }
    if (p->string_items) ps["items"] = OrderedJson{{"type", "string"}};
    ps["type"] = std::string(p->type);
    properties[std::string(name)] = std::move(ps);
  }
  // Starts as an array so that no required names gives [] and not null. The names keep their
  // written order and are not checked against the properties, so the caller has to keep both lists
  // in step.
  OrderedJson req = OrderedJson::array();
  for (std::string_view r : required) req.push_back(std::string(r));

  OrderedJson s = OrderedJson::object();
  s["properties"] = std::move(properties);
  s["required"] = std::move(req);
  s["type"] = "object";
  return s;
}

// Puts a newline between the elements and none after the last. An empty element makes a blank
// line: "a", "", "b" gives "a\n\nb".
std::string lines(std::initializer_list<std::string> ls) {
  std::string out;
  // A flag, not a test for empty output, because an empty first element must still be followed by
  // its newline.
  bool first = true;
  for (const std::string& l : ls) {
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

// Takes the description and schema by value and moves them on, so the temporaries built by the
// callers are not copied.
ToolDefinition def(std::string_view name, std::string description, OrderedJson input_schema) {
  return ToolDefinition{std::string(name), std::move(description), std::move(input_schema)};
}

}  // namespace

// The label is unused here, but the parameter has to stay: the tool table stores these functions
// as ToolDefiner pointers, which share one signature.
ToolDefinition read_definition(std::string_view /*shell_label*/) {
  return def("read", "读取文件内容，每行前面带行号。文件很长时用 offset/limit 分段读，不要一次读整个大文件。",
             schema({{"path", "string", "文件路径。相对路径按工作目录解析；也接受绝对路径，但必须在工作目录内。"},
                     {"offset", "integer", "从第几行开始读（1 起，默认 1）"},
                     {"limit", "integer", "最多读多少行（默认 2000，上限 5000）"}},
                    {"path"}));
}

ToolDefinition write_definition(std::string_view /*shell_label*/) {
  // Adjacent literals are joined with nothing between them, so a space needed at a break has to be
  // inside one of them, as at the end of the first.
  return def("write",
             "写入文件，会覆盖原有内容；父目录不存在会自动创建。只能写工作目录内的文件。改已有文件前请先用 "
             "read 看一眼，避免把用户的内容覆盖没了。",
             schema({{"path", "string", "文件路径（相对工作目录或工作目录内的绝对路径）"},
                     {"content", "string", "要写入的完整文件内容"}},
                    {"path", "content"}));
}

ToolDefinition bash_definition(std::string_view shell_label) {
  // Only the first element goes through fmt::format, and the empty second one sets the
  // introduction apart from the rules. In the schema, touches passes {} and true to get string
  // items without an enum.
  return def(
      "bash",
      lines({fmt::format("执行一条 shell 命令，返回 stdout、stderr 和退出码。当前 shell 是 {}。命令的工作目录就是会话工作目录。",
                         shell_label),
             "", "只拿它跑：构建、测试、装依赖、git、进程管理。", "不许拿它做下面这些（做了会被直接拒，白烧一轮）：",
             "- 不许用 cat / sed / head / tail / python 读文件 —— 用 read（大文件先 grep 定位行号再 offset/limit）。",
             "- 不许用 sed -i / perl -pi / cat > / tee / python 写文件 —— 改文件用 edit（精确替换），新建用 write。",
             "- 不许把同一条命令再跑一遍等不同结果 —— 先看输出判断原因，再改命令。",
             "- 不许把 build、tsc、test 三条堆在同一轮里跑 —— 一轮一条，跑完看结论。"}),
      schema({{"command", "string", "要执行的命令原文"},
              {"timeout_ms", "integer",
               "超时毫秒数，上限 300000。不写就自动判断：npm/pip/cargo/dotnet/gradle 这类安装构建命令给 "
               "300000（5 分钟），其余给 120000（2 分钟）。⚠️ "
               "超时会杀掉整棵进程树，并且**丢掉这条命令已经产生的全部输出** —— "
               "所以耗时的安装/编译/下载命令，请主动写 300000。"},
              {"touches", "array",
               "**可选**。这条命令预计会改动的文件路径（相对工作目录，或工作目录内的绝对路径）。填了，我们会在命令跑之前"
               "把你说的这几个文件各存一份底，用户就能撤销这一步 —— 工作目录很大（超过 300 "
               "MB）时，这是这一步还能撤销的**唯一**办法。⚠️ 只填你**确实会改**的文件；只读命令（ls / cat / grep / git "
               "status）不要填，留空即可。拿不准就不填：不填我们照样会扫一遍整个工作目录找出你改了什么，只是工作目录很大时"
               "可能存不下底、这一步就撤销不了。⚠️ 填了**也**救不了**单个文件超过 16 MB** 的情况 —— "
               "那种文件我们任何情况下都不备份。要动这种文件，**先说一声再动**。",
               {}, true}},
             {"command"}));
}

// new_string is required even for a deletion, which passes an empty string; replace_all may be
// left out.
ToolDefinition edit_definition(std::string_view /*shell_label*/) {
  return def(
      "edit",
      lines({"把文件里的一段原文替换成新内容。改文件**优先用这个**，不要用 write 整份重写 —— "
             "重写会把没注意到的内容弄丢，大文件还特别费 token。",
             "old_string 必须和文件里的内容逐字一致（缩进、空行都要对）。默认要求它在文件里只出现一次；出现多次会报错，"
             "那时请多带几行上下文把它定位到唯一，或者把 replace_all 设成 true。"}),
      schema({{"path", "string", "文件路径（相对工作目录或工作目录内的绝对路径）"},
              {"old_string", "string", "要被替换掉的原文，必须和文件里逐字一致"},
              {"new_string", "string", "替换成的新内容。要删除这段就传空字符串。"},
              {"replace_all", "boolean", "默认 false。true = 替换所有匹配处（仅在确实要全改时才用）"}},
             {"path", "old_string", "new_string"}));
}

ToolDefinition glob_definition(std::string_view /*shell_label*/) {
  // The rows are written pattern first, but schema() puts path ahead of it, since "path" and
  // "pattern" first differ at 'h' against 't'.
  return def("glob",
             lines({"按文件名模式找文件，返回相对路径列表。找文件用这个，不要用 bash 的 ls/find —— 这个不需要本机装 "
                    "Git Bash，也会自动跳过 node_modules/.git 这类目录。",
                    "要搜所有子目录请写 **/*.py；不带斜杠的模式（如 *.py）会同时按文件名匹配。"}),
             schema({{"pattern", "string", "glob 模式，例如 **/*.py、src/**/*.ts、*.json"},
                     {"path", "string", "搜索起点目录，默认工作目录"}},
                    {"pattern"}));
}

// The glob property is a file filter for this search and has no link to the tool of the same name.
ToolDefinition grep_definition(std::string_view /*shell_label*/) {
  return def("grep",
             "在文件内容里按正则搜索，返回「文件:行号:内容」。找某个函数/变量在哪儿用这个，不要用 bash 的 "
             "grep/findstr —— 这个不需要本机装 Git Bash。",
             schema({{"pattern", "string", "正则表达式"},
                     {"path", "string", "搜索起点目录，默认工作目录"},
                     {"glob", "string", "只搜匹配这个模式的文件，例如 **/*.py"},
                     {"ignore_case", "boolean", "是否忽略大小写，默认 false"},
                     {"max_results", "integer", "最多返回多少条，默认 100，上限 500"}},
                    {"pattern"}));
}

ToolDefinition web_search_definition(std::string_view /*shell_label*/) {
  // Two paragraphs: when to search and how to cite the results, then when not to search.
  return def(
      "web_search",
      lines({"联网搜索。**要最新信息就用它**：天气、新闻、股价、赛事比分、产品价格、某个东西「现在」怎么样了、你不确定的事实。"
             "搜索会返回网页标题、链接、摘要和发布日期 —— 回答时把链接和日期一并给用户，让他能自己点开核对。",
             "**不要**用它找本机文件或代码（那是 glob / grep "
             "的事），也不要拿它当「不知道就搜一下」的万能挡箭牌：你本来就知道的常识、能靠推理得出的结论，直接答，别搜。"}),
      schema({{"query", "string",
               "搜索词。用自然语言写清楚要查什么（例：今天上海天气 / 2026年个税专项附加扣除标准）。"},
              {"count", "integer", "要几条结果，默认 5，最多 10。一般用默认值就行。"}},
             {"query"}));
}

ToolDefinition screenshot_definition(std::string_view /*shell_label*/) {
  // The sp() runs are part of a single-line description, with no newline in it. Each + needs a
  // std::string on one side, so two bare literals cannot be joined with it.
  return def("screenshot",
             "截屏，并把截图**附给你看**（不是给你一个路径让你猜）。" + sp(16) +
                 "看完再动手：点按钮、判断画面对不对、确认某一步成功了没有，都用它。" + sp(16) +
                 "默认存到工作区 .velmo_tmp/shot-<时间戳>.png。",
             schema({{"path", "string", "可选。截图保存到哪里（相对工作目录）。不填就用默认路径。"},
                     {"x", "integer", "可选裁剪：区域左上角 X（配 width/height 用）"},
                     {"y", "integer", "可选裁剪：区域左上角 Y"},
                     {"width", "integer", "可选裁剪：宽（不填=整屏）"},
                     {"height", "integer", "可选裁剪：高"}},
                    {}));
}

ToolDefinition screen_find_text_definition(std::string_view /*shell_label*/) {
  // The second run is 17 spaces and the others are 16; evening them out would change the
  // description's text.
  return def("screen_find_text",
             "在屏幕上**找文字**，返回每一行的文字和它的**屏幕坐标**。" + sp(16) +
                 "要点击某个按钮/输入框时，先用它找到那两个字，再用 desktop click 点它的坐标 ——" + sp(17) +
                 "比自己猜坐标、比 OCR 写脚本都准。" + sp(16) +
                 "可选 region（x/y/width/height）只看某一块；可选 query 只返回包含该词的行。",
             schema({{"query", "string", "要找的文字（包含匹配，可不填=返回全部）"},
                     {"x", "integer", "可选：只看这一块区域，左上角 X"},
                     {"y", "integer", "可选：区域左上角 Y"},
                     {"width", "integer", "可选：区域宽度"},
                     {"height", "integer", "可选：区域高度"},
                     {"max", "integer", "最多返回几行，默认 40"}},
                    {}));
}

ToolDefinition env_info_definition(std::string_view /*shell_label*/) {
  // Two empty lists give {"properties": {}, "required": [], "type": "object"}, a valid schema for
  // a call without arguments.
  return def("env_info",
             "**开工前先读一次**：告诉你版本、能写哪些目录、哪些目录是大坑（会超时）、" + sp(16) +
                 "允许不允许改图、bash 超时阈值。你不知道环境时先调它，不要靠试错去撞。",
             schema({}, {}));
}

ToolDefinition todo_definition(std::string_view /*shell_label*/) {
  // The action row passes nullopt, so it comes out with only "enum" and "type". Only action is
  // required, because which other argument applies depends on its value.
  return def("todo",
             "维护这一轮的**待办清单**，让主人一眼看到你在做到哪一步。" + sp(16) +
                 "开工前先 set 一次（3–6 条）；每做完一条 done 一次。" + sp(16) +
                 "发现**范围外**的问题（不是主人要求的），用 action=\"park\" 记进 parking lot，" + sp(16) +
                 "**只记不做**，交付时列给主人。",
             schema({{"action", "string", std::nullopt, {"set", "done", "park", "list", "reset"}},
                     {"items", "array", "set 用：步骤列表", {}, true},
                     {"index", "integer", "done 用：第几条（从 1 开始）"},
                     {"text", "string", "park 用：范围外的问题描述"}},
                    {"action"}));
}

ToolDefinition generate_image_definition(std::string_view /*shell_label*/) {
  // The sizes are listed in prose, not as enum values, so the schema accepts any string for size.
  return def("generate_image",
             "让网关直接出图（不需要装小云雀，用主人那把 key）。" + sp(16) +
                 "要画图/生图时**优先用它**；它返回 403 说明这把 key 没开通生图模型，" + sp(16) +
                 "再退回小云雀那条路（xyq-limit-free-image 技能）。" + sp(16) +
                 "生成的图会直接附给你看，同时存进工作区 .velmo_tmp/。",
             schema({{"prompt", "string", "要画什么（尽量具体：主体、风格、画面比例）"},
                     {"n", "integer", "生成几张，默认 1，最多 4"},
                     {"size", "string", "尺寸，默认 1024x1024；也可 1024x1792 / 1792x1024"},
                     {"model", "string", "可选：换一个生图模型（默认用网关的 seedream）"}},
                    {"prompt"}));
}

ToolDefinition ui_action_definition(std::string_view /*shell_label*/) {
  // The braces in the example call are literal because this text does not pass through
  // fmt::format; there they would have to be doubled. No argument is required, so any step can be
  // left out.
  return def("ui_action",
             "**一步做完界面操作**：切窗口 → 找文字 → 点击 → 输入 → 等待 → 截图。" + sp(16) +
                 "做 GUI 自动化时**优先用它**，不要拆成 ui_action 之外的五六次调用——" + sp(16) +
                 "实测每拆一轮平均多花 15 秒（模型每步都要重新想一遍）。" + sp(16) +
                 "典型：{window:\"小云雀\", find:\"生成\", text:\"一只猫\", wait_ms:3000}" + sp(17) +
                 "意思是：切到小云雀 → 点「生成」→ 输入提示词 → 等 3 秒 → 截图给我看。",
             schema({{"window", "string", "可选：先把标题含这个字符串的窗口切到前台"},
                     {"find", "string", "可选：在屏幕上找这段文字并点它的中心"},
                     {"text", "string", "可选：点击之后输入这段文字（支持中文）"},
                     {"keys", "string", "可选：再按一次快捷键，如 ^s / {ENTER}"},
                     {"wait_ms", "integer", "动作之后等多久再截图，默认 800"},
                     {"shot", "boolean", "要不要截图回给你看，默认 true"},
                     {"max_width", "integer", "截图最大宽度，默认 1280（越小越省 token）"},
                     {"x", "integer", "可选：只在这一块区域找字/截图"},
                     {"y", "integer", "可选：区域左上角 Y"},
                     {"width", "integer", "可选：区域宽"},
                     {"height", "integer", "可选：区域高"}},
                    {}));
}

ToolDefinition desktop_definition(std::string_view /*shell_label*/) {
  // The second line begins with its run of spaces; built by appending, which g++ 12 does not
  // mistake for an out-of-bounds copy as it does `sp(16) + "..."`.
  std::string keys_line = sp(16);
  // {ENTER} and %{F4} are plain text here, for the same reason as the braces in ui_action.
  keys_line += "输入中文用 type（走剪贴板粘贴，能输入中文）；按快捷键用 key，例如 ^s 是 Ctrl+S、";
  keys_line += sp(16);
  keys_line += "{ENTER} 是回车、%{F4} 是 Alt+F4。";
  // lines() puts a newline before keys_line, so its spaces open the second line. Only action is
  // required; the prefixes in the other descriptions say which action reads them.
  return def(
      "desktop",
      lines({"操作真实桌面：移动鼠标、点击、双击、右键、滚动、输入文字、按快捷键。" + sp(16) +
                 "用于小程序 / 画布 / 游戏这类**没有可访问性元素**的界面 —— 那里 UIA 找不到按钮，" + sp(16) +
                 "只能按坐标点。坐标从 screenshot 里看：截图是整屏，左上角是 (0,0)，" + sp(16) + "单位是像素，按截图宽高换算。" +
                 sp(16) + "涉及**付款、删除、发送消息、点「确认」**这类不可逆动作：先停下来问用户一句，同意了再点。",
             keys_line}),
      schema({{"action", "string", "要做的动作",
               {"move", "click", "double_click", "right_click", "scroll", "type", "key", "win_list", "win_focus",
                "win_move", "win_min", "win_max", "win_restore"}},
              {"x", "integer", "屏幕 X 坐标（像素）"},
              {"y", "integer", "屏幕 Y 坐标（像素）"},
              {"amount", "integer", "scroll 用：负数是向下滚，-120 是一格"},
              {"text", "string", "type 用：要输入的文字（支持中文）"},
              {"keys", "string", "key 用：SendKeys 语法，^s / {ENTER} / {ESC} / ^a"},
              {"title", "string", "win_* 用：按窗口标题**包含**匹配（推荐，比句柄稳）"},
              {"handle", "integer", "win_* 用：窗口句柄（从 win_list 里拿）"},
              {"width", "integer", "win_move 用：新宽度"},
              {"height", "integer", "win_move 用：新高度"}},
             {"action"}));
}

ToolDefinition skill_definition(std::string_view /*shell_label*/) {
  // The text points to a skill list in the system prompt, so it relies on that list being there
  // under the same names.
  return def("skill",
             "按名字加载一个已经装好的技能，把它的完整做法读进来。用户让你做的事只要和某个技能对得上（技能清单在系统提示词"
             "里），就先调它、照着做，别凭印象自由发挥 —— "
             "那些步骤是用户自己攒下来的经验。一次只加载一个；名字写错时会把可用的名字列出来给你。",
             schema({{"skill", "string", "技能名，就是技能清单里那一行的名字（不是路径）。"}}, {"skill"}));
}

ToolDefinition agent_definition(std::string_view /*shell_label*/) {
  // The parallel limit is formatted in from its constant and follows it. The tools named for each
  // mode are prose: the subagent field of the tool table's records holds the actual sets, so a
  // change there needs one here. The argument called description is an ordinary property, not the
  // schema's own description.
  return def(
      "agent",
      lines({fmt::format("派一个子助手，独立去完成一件调查/查找/阅读类的事。它跑完只把结论交回来，中间读过的那些大段内容不会占你的"
                         "上下文 —— 所以要翻很多文件才得出结论的活，交给它比自己干更省。互不依赖的几件事可以一次派出去，最多 {} "
                         "个同时跑。",
                         kMaxParallelSubagents),
             "`mode` 决定它能干什么：缺省的 `readonly` 只能读文件、找文件、搜内容、加载技能，**改不了任何东西**；`write` 多给 "
             "write / edit "
             "两件工具，但**只能改工作目录内的文件**，并且用户会先看到一次确认，不同意就整个不派。两种模式都**上不了网**，"
             "也派不了子助手。",
             "它看不到你和用户的对话，所以 prompt 必须自包含：查什么、在哪个目录、交回什么格式，都写清楚。"}),
      schema({{"description", "string", "这件事的一句话标题，界面上给用户看，例如「查日志里的报错」"},
              {"prompt", "string", "交给子助手的完整任务说明。要自包含：查什么、在哪查、用什么格式交回。"},
              {"mode", "string",
               "子助手的权限档位。缺省 readonly（只读调查）。要它真的改文件时传 write —— "
               "用户会被问一次，不同意就不跑。拿不准就留空用 readonly。",
               {"readonly", "write"}}},
             {"description", "prompt"}));
}

}  // namespace velmo
