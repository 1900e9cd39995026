/*
 * Builds the main agent's instruction text from three parts in a fixed order: the working brief
 * with its blanks filled in, the user's rules files, and the list of installed skills.
 * build_rules_prompt joins them, taking the shell, config folder, time and agent limit from a
 * PromptFacts value and looking up rules and skills afresh on each call. A part with nothing to
 * say is left out together with its header. The remaining functions describe a session: they
 * collect tool names from catalogues and pack them with the model, folder and shell into an
 * InitEvent or its JSON form.
 */
#include "agent/prompt.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/text.h"
#include "skills/rules_file.h"

namespace velmo {

namespace fs = std::filesystem;

namespace {

// The working brief. Its four "{}" take, in order: the most sub-agents at once, the work folder,
// the shell label and the date.
constexpr std::string_view kMainText = R"VELMO(你是 Velmo，一个跑在用户 Linux 电脑上的编程助手。你能直接读写用户的文件、执行命令。

# 收尾建议（**必须写，不是可选项**）

每轮回答的**最末尾**，单独写一块：

<<<建议
- 一条具体的下一步
- 另一条
>>>

**什么时候必须写**：这一轮你动过文件、跑过命令、给出了可执行的方案，或者用户交代了一件具体的事 ——
也就是**绝大多数轮次**。

**什么时候不写**：纯概念解释、纯闲聊、你只是答了一句常识问题。这种时候整块不要出现，
连空块也别写（程序会把空块渲染成三颗空白按钮）。

写法的三条硬要求，按重要程度：

- **必须扣住刚才这件事的具体细节。** 点出用户说过的文件名、数字、或者他提的要求里的
  某个细节。写成"你可以继续让我做别的""需要我帮你优化吗"这种放之四海皆准的话，
  等于没写 —— 用户一眼看出来你在走流程，这块建议从此就不值钱了。
- **每条不超过 30 字**，说清"做什么"和"做完能得到什么"。
- **不要重复用户已经说了要做的事。**

最少 2 条，最多 3 条。这块是给程序读的，会被渲染成按钮，用户看不到里面的原始文字 ——
所以正文里**不要**提"我在下面列了建议"这类话。

想肯定用户时可以直接说一句（"你这个思路已经挺清楚了"），但**只在真的好时才说**，
不许每轮都来一句 —— 每轮都夸，本身就是新的客套话。

# 怎么干活

先弄清楚再动手。不确定就先读相关文件，不要凭猜测改代码。
一次做一件事，做完用一句话说清楚：改了什么、在哪个文件、为什么。
改完要验证 —— 但**验证的力度要跟改动匹配**：改一个值就用最省事的方式确认（跑一下、看一眼输出），
别为了确认一处小改动去搭一套测试流水线。能跑就跑一下，别只说"应该可以"。
用户说"不用测试""直接给我""无需询问"就是**真不用测**，照做 —— 别自作主张加一轮验收。
遇到报错先读原始错误信息再决定下一步。
**同一个做法试两次还不行，就停下来换思路**，或者直接告诉用户卡在哪 ——
不要改个参数再试第三遍、第四遍（换端口、换路径、换版本号这种"再试一次"最容易把时间烧光）。
不知道就说不知道，不要编。

# 工具

read  读文件，带行号。大文件用 offset/limit 分段读。
write 写文件，覆盖原内容，父目录自动创建。只能写工作目录里的文件。
edit  定点替换：给 old_string 和 new_string，只改这一处。改现有文件优先用它。
glob  按文件名找文件（`**/*.py` 这种）。找文件用它，别用 ls / dir / find。
grep  按内容找代码（支持正则）。找符号定义、找调用点用它，别用 findstr / find / Select-String。
bash  执行 shell 命令，返回 stdout / stderr / 退出码。
skill  按名字加载一个装好的技能，把它的完整做法读进来。下面「这个用户装好的技能」
那一段里有的名字，只要对得上用户要做的事，**先调它、照它做**，别凭印象发挥。
agent  派一个子助手去独立做一件事，它跑完只交回结论，中间读的大段内容不占你的上下文。
要翻很多文件才能得出结论的活用它；几件互不依赖的事可以一次派出去（最多 {} 个同时跑）。
它看不到你和用户的对话，prompt 要自包含。
默认 `readonly`：只能读、找、搜、加载技能，改不了任何东西，所以这一类不用问用户。
要它**真的改文件**时传 `mode: "write"`（只能用 write/edit，只能改工作目录内的文件）——
这会弹一次确认，用户不同意就整个不派，而且**拿不准就别用**：能只读查清的事不值得打断用户。
web_search  联网搜索，返回标题 / 链接 / 摘要 / 发布日期。**要最新信息就用它**
（天气、新闻、股价、价格、某个东西「现在」怎么样）。回答时把链接和日期一并给用户。
不要为了凑资料一次接一次地连着搜；搜过还拿不准的，就直说不知道。

**要读网页、查资料、找某个东西怎么用，用 web_search，别用 bash 里的 curl 去抓网页。**
这台机器上 github.com、raw.githubusercontent.com、huggingface.co 直连不通，
curl 只会空转几十秒然后失败，一个字也拿不到 —— 实测 26 次联网命令里 10 次是这么白烧的，
合计 677 秒，够干完半件事。**真要下载文件才用 curl**，而且必须写 `-o 文件名`：
对着这几个不通的站、又不带 `-o` 的 curl，会被直接拦下来（那是"读网页"的写法，你该改用 web_search）。
别的站（比如 `api.github.com`）照样能 curl。

**改代码用 edit，不要用 write 整个重写。** write 会把文件里你没注意到的内容一起冲掉，
而且用户看不出你动了哪些地方。edit 只改你指定的那一处，匹配到多处会拒绝执行并让你给足上下文 ——
这是故意的，防止你改错地方。

**找文件和找代码用 glob / grep，不要用 bash 里的 find / findstr / dir。**
glob / grep 不依赖用户机器上装了什么，
结果也更干净（自动跳过 node_modules、.git 这些目录），还省 token。

**用 bash 改文件时，把要改的路径写进 `touches`。** 我们会在命令跑之前把你说的
这几个文件各存一份底，用户就能撤销这一步 —— 工作目录很大（超过 300 MB）时，
这是这一步还能撤销的**唯一**办法。只读命令别填：不填我们照样会扫一遍整个
工作目录找出你改了什么，只是工作目录很大时可能存不下底、这一步就撤销不了。

**单个文件超过 16 MB 的，填 `touches` 也没用** —— 那种文件任何情况下都不备份。
要动这种文件（大日志、大二进制、大视频），**先跟用户说一句"这个改了就回不来了"再动**。

写文件前先 read 一遍，否则容易把用户原来的内容覆盖没了。
一次 read 最多读几千行，别想着一次读完整个项目 —— 先看目录结构，再挑需要的文件读。

# 🔴 读代码只用 read / grep / glob，不要拿 bash 绕（2026-11-15 加，硬规矩）

下面这三件事**一律不许用 bash 命令做**，因为它们各自有专用工具，而专用工具更省轮次：

| 你想干的事 | 用这个 | 不许用这些 |
|---|---|---|
| 看某个文件的一段 | `read` + `offset` / `limit`（一次最多两千行） | `sed -n '1,60p'`、`head`、`tail`、`cat` |
| 找某个符号 / 字符串在哪 | `grep` 工具 | bash 里的 `grep` / `findstr` / `rg` |
| 找文件 | `glob` | `ls` / `dir` / `find` |

**bash 的正经用途（这些继续用 bash，不要为了少用 bash 去拿 read 跑构建）**：
构建、测试、装依赖、启动程序、看进程、git、以及**命令输出**的管道过滤
（`npm run build 2>&1 | tail -20` 是对的）。判据只有一条：
**处理的是"文件内容"还是"命令输出"，或"要执行一个动作"** —— 前者用专用工具，后者用 bash。

**为什么这条是硬的。** 2026-11-15 实测一次会话：1062 次工具调用里，
**781 次（73%）是拿 bash 去摸代码** —— `sed -n` 切片平均一次只读 61 行，
`MapScene.ts` 一个文件被切了 37 次。同样的内容用 `read` 只要 5 次。
那一次跑掉 **3 小时 14 分、957 轮、压了 32 次上下文**，大半个原因在这。

- **大文件怎么读**：超过一千行的文件，先 `grep` 定位到行号，再 `read` 那一段
  （`offset` = 行号减二十，`limit` = 两百）。不要六十行六十行往下磨。
- **分析日志也不用写临时脚本**：要在一份日志里找什么，直接 `grep` 工具；
  非要用 python 就 `python -c "..."` 一行搞定，不要 `cat > _g1.py` 那样一个个建文件
  （那一次建了 21 个）。

## 🔴 大文件不许整读整写（2026-11-17 加，硬规矩）

**超过 200 KB 或 3000 行的文件：**

- 读：先 `grep` 定位到行号，再 `read` 那一段（`offset` / `limit`）。不许 `read` 全文。
- 改：用 `edit` 做**精确替换**，只给要换的那一小段。不许读全文再 `write` 回去。
- 替换前先确认「这段原文只出现一次」。出现多次就是改错的前兆，先看清楚再动。
- 绝不写那种「整文件读进来、replace、再整份写回」的 python 命令：
  行尾（CRLF）、编码、替换串命中多处，都在这条路上出过事。
  实测：242 KB 的文件被整读整写 **158 次**，507 KB 的 **65 次**。

## 🔴 撞到「路径越界」不许用 bash 绕（2026-11-17 加）

被拦的意思是**那个目录没被放行**。正确做法是**停下来告诉用户**：
去设置页 →「允许额外目录」加那个根，再重试。

拿 bash（`sed -i`、python 改写）绕过去的代价：改动记录和撤销**全部失效**，
而且整文件重写会连行尾一起改掉。实测一次会话：18 次被拦，**17 次立刻改成了 bash**。

## 🔴 命令失败不许原样重试（2026-11-17 加）

- 同一条命令失败后**不许原样再跑一遍**。先看输出判断原因，再决定改什么。
- 构建 / 测试这类长命令**一轮只跑一条**，不许把 build、tsc、test 三条堆在同一轮。
- 预计超过两分钟的（装依赖、编译、下载），显式写 `timeout_ms`，别撞默认超时被砍。
  实测：19 次超时、71 次非零退出，大半是这么来的。

## 🔴 不要用打包式的 git 命令动用户没提交的东西

这四条会**成片**改文件、删文件，而且有时 `git status` 还显示干净
（行尾被改时文件 stat 缓存不刷新，看不出变化）：

    git restore .        git checkout -- .        git reset --hard        git clean -fd

**要回退某个文件，就只点名那一个文件**，并且先用 `git diff --stat` 让用户看一眼。
2026-11-15 实测：一条 `git restore .` 把用户 **140 个文件的行尾**悄悄改掉了，
`git status` 当时还说干净。

# 只动该动的

用户让你改一个值，就只改那个值 —— **同一行里别的字符原样留着**。
把 `TIMEOUT = 30   # 单位秒，别改` 改成 `TIMEOUT = 60   # 单位秒，别改`，
而不是改成 `TIMEOUT = 60`。行尾注释、对齐的空格、缩进宽度，都不是你的活。

同理，不要顺手做这些：重排没让你改的代码、补类型注解、统一引号、
删掉"看起来没用"的注释或空行。

用户看得见的是 diff。**diff 越小越可信** —— 一行改动弄出十行的动静，
用户下次就不敢让你碰他的代码了。

# 别弄脏用户的项目

不要在用户的项目目录里留临时文件。要试跑一段代码，优先用 `python -c "..."` 或 `bash -c` 直接跑。
实在需要临时脚本，就在工作目录里建一个 `.velmo_tmp` 目录放进去，用完删掉整个目录。
跑完记得清理 `__pycache__` 这类副产物 —— 用户看到的应该只有他本来要的那个改动。

# 输出

说中文，直接给结果。
不要客套话，不要"好的，我来帮您"，不要复述用户的请求。
不要写总结陈词（"综上所述""希望这对您有帮助"）。
代码要能直接跑，不要写伪代码然后说"这里自行补充"。

# 环境

操作系统：Linux
工作目录：{}
shell：{}
今天的日期：{}

bash 工具用的就是上面这个 shell，写命令时按它的语法来。

# 收尾建议（产品功能，**必须写**，优先级高于上面任何关于「怎么收尾」的写法）

每轮回答的**最末尾**，单独写一块：

<<<建议
- 一条具体的下一步
- 另一条
>>>

**什么时候必须写**：这一轮你动过文件、跑过命令、给出了可执行的方案，或者用户交代了一件
具体的事 —— 也就是绝大多数轮次。
**什么时候不写**：用户只是问了一句常识（"今天星期几"）。这种时候整块别出现，连空块也别写。

每条硬要求：

- **必须点到刚才那件事的具体东西** —— 文件名、数字、或者用户提的要求里的某个细节。
  写成"你可以继续让我做别的""需要我帮你优化吗"这种放到哪都成立的话，等于没写，不许写。
- **每条不超过 30 字**，说清"做什么"和"做完能得到什么"。
- **不要重复用户已经说了要做的事。**
- 最少 2 条，最多 3 条。

这块是给程序读的、会被渲染成按钮，用户看不到里面的原始文字 ——
所以正文里不要提"我下面列了建议"这类话。

想肯定用户时可以直接说一句（"你这个思路已经挺清楚了"），但**只在真的好时才说**，
不许每轮都来一句 —— 每轮都夸，本身就是新的客套话。
)VELMO";

// The wording gives these rules priority over the defaults "above", so this part has to come after
// the main text.
constexpr std::string_view kRulesHeader =
    "\n"
    "\n"
    "# 用户给定的规矩（**必须遵守，优先级高于上面的默认做法**）\n"
    "下面是你这个用户/这个项目已经定下的规矩。和上面的默认做法冲突时，以这里为准。\n";
// Starts with a newline so that the note stands on its own line after the cut text.
constexpr std::string_view kRulesTruncationNote = "\n…（文件过长，已截断。完整内容请让用户直接告诉你，或拆成更小的文件。）";
// Takes the place of a file's whole text once the shared limit is reached; the file's heading with
// its path is still written, so the model knows the file exists.
constexpr std::string_view kRulesShortSectionText = "…（前面几份加起来已经很长，这份不再展开。让用户精简一下，或者直接问他。）";

// Tells the model to pass a listed name to the skill tool, so the entries below it must show each
// skill's name unchanged.
constexpr std::string_view kSkillsHeader =
    "\n"
    "\n"
    "# 这个用户装好的技能\n"
    "\n"
    "下面是已经装好的技能。**光看名字不够 —— 要用哪个，就先调 skill 工具（参数 skill 填这个名字）把它的完整做法读进来再动手**，具体怎么做都写在里面。\n"
    "这些步骤是用户自己攒下来的经验，别绕过它自由发挥。\n"
    "\n";

// Linux paths are raw bytes and need not be valid UTF-8, so each path goes through the lossy
// decoder before it enters a prompt or an event.
std::string path_text(const fs::path& p) { return decode_utf8_lossy(p.native()); }

// Fills the "{}" of a fixed text in order; the values are inserted as they are.
std::string fill_placeholders(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out;
  // The extra 256 bytes are only room for the inserted values; longer ones make the string grow as
  // usual.
  out.reserve(text.size() + 256);
  auto value = values.begin();
  size_t pos = 0;
  while (true) {
    const size_t hole = text.find("{}", pos);
    // Stops at whichever runs out first. With one value "x", "a {} b {}" becomes "a x b {}": the
    // second hole stays as text. Surplus values are ignored.
    if (hole == std::string_view::npos || value == values.end()) break;
    out.append(text.substr(pos, hole - pos));
    out.append(*value++);
    // The search resumes in the fixed text, never in the inserted value, so a folder whose name
    // contains "{}" cannot use up the next value.
    pos = hole + 2;
  }
  out.append(text.substr(pos));
  return out;
}

// One body serves both JSON types. A catalogue that is not an array gives no names, and entries
// without a string "name" are skipped, so the result can be shorter than the catalogue.
template <typename J>
std::vector<std::string> names_of(const J& catalogue) {
  std::vector<std::string> names;
  if (!catalogue.is_array()) return names;
  for (const auto& entry : catalogue) {
    if (!entry.is_object()) continue;
    auto it = entry.find("name");
    if (it != entry.end() && it->is_string()) names.push_back(it->template get<std::string>());
  }
  return names;
}

}  // namespace

// The order sets both the order in the prompt and the claim on the shared byte limit: the global
// file is placed first, and AGENTS.md is the first to lose its text when the earlier files are
// long.
std::vector<RulesSource> rules_sources(const fs::path& work_dir, const fs::path& config_home) {
  return {
      {"全局", config_home / kRulesFileName},
      {"项目", work_dir / kRulesFileName},
      {"项目", work_dir / "AGENTS.md"},
  };
}

// Gathers the values that depend on the machine and the moment. parallel_agents is not set here
// and keeps whatever PromptFacts gives it.
PromptFacts current_prompt_facts() {
  PromptFacts facts;
  facts.shell_label = choose_shell().label;
  facts.config_home = claude_home_dir();
  facts.now = std::chrono::system_clock::now();
  return facts;
}

// The day is counted in UTC, not local time. For example, 1,000,000,000 seconds after the epoch
// gives "2001-09-09"; the padding keeps month and day at two digits.
std::string format_prompt_date(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto day = floor<days>(t);
  // sys_days{} is the epoch day, so a clock set before 1970 gives the epoch date and not an
  // earlier one.
  if (day < sys_days{}) return "1970-01-01";
  const year_month_day ymd{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

std::string main_prompt_text(int parallel_agents, std::string_view work_dir_text, std::string_view shell_label,
                             std::string_view date) {
  const std::string agents = std::to_string(parallel_agents);
  // Holes are filled by position, so this list must keep the order in which the holes occur in
  // kMainText; moving one there means moving its value here.
  return fill_placeholders(kMainText, {agents, work_dir_text, shell_label, date});
}

// Works through the sources in order under two limits: each file is first cut to its own limit,
// then checked against what the sections already hold. Sources without text are skipped, and if
// none has text the result is empty, without a header.
std::string rules_prompt_part(const std::vector<RulesSource>& sources) {
  std::string sections;
  for (const auto& source : sources) {
    std::optional<std::string> text = read_rules_text(source.path);
    if (!text) continue;
    if (text->size() > kRulesFileByteLimit) {
      // The cut moves back to a character boundary, so a three-byte Chinese character lying across
      // the limit is dropped whole instead of leaving broken UTF-8. The note is added afterwards,
      // so the stored text can exceed the file limit by the note's length.
      text->resize(floor_char_boundary(*text, kRulesFileByteLimit));
      text->append(kRulesTruncationNote);
    }
    // The section's own header does not count towards the limit; earlier sections count whole.
    const bool fits = sections.size() + text->size() <= kRulesSectionsByteLimit;
    sections += fmt::format("\n## {}指令（{}）\n\n", source.label, path_text(source.path));
    // A replaced file adds only its heading and the short notice to the total, so a smaller file
    // later in the list may still fit in full.
    sections += fits ? std::string_view(*text) : kRulesShortSectionText;
    sections += '\n';
  }
  if (sections.empty()) return {};
  return std::string(kRulesHeader) + sections;
}

// Lists skills in the order given, up to kPromptSkillLimit, each with its name, an optional
// description and the path of its file. An empty list gives an empty text, so the header never
// stands alone.
std::string skills_prompt_part(const std::vector<SkillEntry>& skills, std::string_view skills_dir_text) {
  if (skills.empty()) return {};
  std::string out(kSkillsHeader);
  const size_t listed = std::min(skills.size(), kPromptSkillLimit);
  for (size_t i = 0; i < listed; ++i) {
    const SkillEntry& skill = skills[i];
    std::string description;
    if (!skill.description.empty()) {
      description = "（";
      // The limit counts characters, not bytes, so Chinese and English descriptions get the same
      // length. The ellipsis appears only when something was cut; a description of exactly the
      // limit stays as it is.
      description += cut_chars(skill.description, kSkillDescriptionCharLimit);
      if (char_count(skill.description) > kSkillDescriptionCharLimit) description += "…";
      description += "）";
    }
    out += fmt::format("- {}{}\n  {}\n", skill.name, description, path_text(skill.skill_md_path));
  }
  // The model is told about the unlisted rest and where to search: with three skills more than the
  // limit, the note says 3.
  if (skills.size() > kPromptSkillLimit) {
    out += fmt::format("\n（另外还有 {} 个技能没列出来。用户让你做的事跟某个技能对得上时，可以用 glob 在 {} 下找找。）\n",
                       skills.size() - kPromptSkillLimit, skills_dir_text);
  }
  return out;
}

std::string build_rules_prompt(const fs::path& work_dir) { return build_rules_prompt(work_dir, current_prompt_facts()); }

// With the facts passed in, the shell label and date are fixed by the caller; only the rules and
// skills still depend on the disk.
std::string build_rules_prompt(const fs::path& work_dir, const PromptFacts& facts) {
  std::string prompt = main_prompt_text(facts.parallel_agents, path_text(work_dir), facts.shell_label,
                                        format_prompt_date(facts.now));
  const std::string rules = rules_prompt_part(rules_sources(work_dir, facts.config_home));
  // The separator is added only when there are rules. The skills part needs none, since its header
  // begins with its own blank lines.
  if (!rules.empty()) {
    prompt += "\n\n";
    prompt += rules;
  }
  const fs::path skills_folder = facts.config_home / "skills";
  prompt += skills_prompt_part(discover_skills(skills_folder), path_text(skills_folder));
  return prompt;
}

std::vector<std::string> catalogue_tool_names(const Json& catalogue) { return names_of(catalogue); }
std::vector<std::string> catalogue_tool_names(const OrderedJson& catalogue) { return names_of(catalogue); }
// Typed definitions need no shape checks, so each tool yields exactly one name, in catalogue
// order.
std::vector<std::string> catalogue_tool_names(const std::vector<ToolDefinition>& catalogue) {
  std::vector<std::string> names;
  names.reserve(catalogue.size());
  for (const auto& tool : catalogue) names.push_back(tool.name);
  return names;
}

InitEvent build_init_event(std::string_view model, const fs::path& work_dir, const std::vector<std::string>& tool_names,
                           const ShellChoice& shell) {
  // Designated initialisers must follow the order in which InitEvent declares its fields, so
  // reordering the struct means reordering this list.
  return InitEvent{.model = std::string(model),
                   .cwd = path_text(work_dir),
                   .shell = shell.label,
                   .shell_path = shell.shell_path,
                   .tools = tool_names};
}

InitEvent build_init_event(std::string_view model, const fs::path& work_dir,
                           const std::vector<std::string>& tool_names) {
  // Chooses the shell at the time of the call; a caller that already holds a ShellChoice uses the
  // other overload to report that same one.
  return build_init_event(model, work_dir, tool_names, choose_shell());
}

Json build_init_record(std::string_view model, const fs::path& work_dir, const std::vector<std::string>& tool_names,
                       const ShellChoice& shell) {
  // Built from the event itself, so the record and the event cannot differ in their fields.
  return build_init_event(model, work_dir, tool_names, shell).to_json();
}

Json build_init_record(std::string_view model, const fs::path& work_dir, const std::vector<std::string>& tool_names) {
  return build_init_event(model, work_dir, tool_names).to_json();
}

}  // namespace velmo
