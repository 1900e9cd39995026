/*
 * Turns the text of an MCP configuration file into the servers to start and a list of problem
 * texts. A fault in the file as a whole ends the reading with that one problem. Otherwise each
 * member of "mcpServers" passes through read_entry, which checks the JSON types and fills a
 * ServerConfig, and, if enabled, through check_enabled, which checks the values. A refused entry
 * adds its text and the loop goes on, so one bad entry does not keep the others from starting.
 */
#include "mcp/config.h"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/regular_file.h"
#include "core/text.h"

namespace velmo {

namespace {

// The messages in check_enabled spell out 40 and 64 as plain text, so changing these limits means
// changing those texts too.
constexpr size_t kMaxNameChars = 40;
constexpr size_t kMaxArgs = 64;
constexpr size_t kMaxArgBytes = 4096;

// Integers, unsigned values and fractions all fall to the default branch, so a number is named
// alike however the JSON library stores it.
const char* kind_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "true/false";
    case Json::value_t::string: return "字符串";
    case Json::value_t::array: return "数组";
    case Json::value_t::object: return "对象";
    default: return "数字";
  }
}

// Looks at whole code points, not bytes: 0x80 to 0x9F also occur as continuation bytes of ordinary
// text ("一" is E4 B8 80) and would be refused wrongly. The index moves only through
// next_code_point.
bool has_control_char(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const char32_t c = next_code_point(s, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

// Reads one entry; its problem text when it is refused (enabled or not).
std::expected<ServerConfig, std::string> read_entry(const std::string& name, const Json& e) {
  using Fail = std::unexpected<std::string>;
  if (!e.is_object())
    return Fail(fmt::format("服务「{}」应该是一个对象（像 {{\"command\": \"…\"}}），现在写的是{}", name, kind_name(e)));
  ServerConfig cfg;
  const auto command = e.find("command");
  if (command == e.end()) return Fail(fmt::format("服务「{}」没写 command —— 得告诉客户端跑哪个程序", name));
  if (!command->is_string())
    return Fail(fmt::format("服务「{}」的 command 得是字符串（程序名或绝对路径），现在写的是{}", name, kind_name(*command)));
  cfg.command = command->get<std::string>();
  if (const auto args = e.find("args"); args != e.end()) {
    if (!args->is_array())
      return Fail(fmt::format("服务「{}」的 args 得是数组（像 [\"…\", \"…\"]），现在写的是{}", name, kind_name(*args)));
    for (const auto& a : *args) {
      if (!a.is_string()) return Fail(fmt::format("服务「{}」的 args 里有一项不是字符串", name));
      cfg.args.push_back(a.get<std::string>());
    }
  }
  if (const auto env = e.find("env"); env != e.end()) {
    if (!env->is_object())
      return Fail(fmt::format("服务「{}」的 env 得是对象（像 {{\"名字\": \"值\"}}），现在写的是{}", name, kind_name(*env)));
    for (const auto& [k, v] : env->items()) {
      if (!v.is_string()) return Fail(fmt::format("服务「{}」的 env 里有一项的值不是字符串", name));
      cfg.env.emplace(k, v.get<std::string>());
    }
  }
  // A null cwd counts as not given, unlike a null args, env or enabled, which is refused.
  if (const auto cwd = e.find("cwd"); cwd != e.end()) {
    if (cwd->is_string())
      cfg.cwd = cwd->get<std::string>();
    else if (!cwd->is_null())
      return Fail(fmt::format("服务「{}」的 cwd 得是字符串（目录路径）", name));
  }
  if (const auto enabled = e.find("enabled"); enabled != e.end()) {
    if (!enabled->is_boolean()) return Fail(fmt::format("服务「{}」的 enabled 得是 true 或 false", name));
    cfg.enabled = enabled->get<bool>();
  }
  return cfg;
}

// The checks of an enabled entry; its problem text or nothing.
std::optional<std::string> check_enabled(const std::string& name, const ServerConfig& cfg) {
  if (trim_ws(name).empty()) return "服务名不能为空";
  if (const size_t n = char_count(name); n > kMaxNameChars) return fmt::format("服务名太长（{} 个字符，上限 40）", n);
  if (has_control_char(name)) return fmt::format("服务名里有控制字符：{}", quoted_literal(name));
  // read_entry accepts any string as command, so a blank one such as "  " is caught only here.
  if (trim_ws(cfg.command).empty()) return fmt::format("服务「{}」没写 command", name);
  if (cfg.args.size() > kMaxArgs) return fmt::format("服务「{}」参数太多（{} 个，上限 64）", name, cfg.args.size());
  for (const auto& a : cfg.args)
    if (a.size() > kMaxArgBytes) return fmt::format("服务「{}」有个参数过长（{} 字符）", name, a.size());
  for (const auto& [k, v] : cfg.env) {
    // In a process environment "=" ends the name and a zero byte ends the whole entry, so a name
    // holding either would arrive as something else.
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos)
      return fmt::format("服务「{}」的环境变量名不合法：{}", name, quoted_literal(k));
    if (v.find('\0') != std::string::npos) return fmt::format("服务「{}」的环境变量 {} 的值里有空字符", name, k);
  }
  return std::nullopt;
}

}  // namespace

std::filesystem::path mcp_config_path() { return data_root_or_dot() / "mcp.json"; }

LoadedMcpConfig load_mcp_config() { return load_mcp_config_from(mcp_config_path()); }

LoadedMcpConfig load_mcp_config_from(const std::filesystem::path& path) {
  LoadedMcpConfig out;
  const std::string shown = path.string();
  auto text = read_regular_file(path);
  if (!text) {
    // A missing file is recognised by its error text, which works only while read_regular_file
    // words ENOENT through os_error_text.
    if (text.error() != os_error_text(ENOENT)) out.problems.push_back(fmt::format("读不了 {}：{}", shown, text.error()));
    return out;
  }
  if (!is_valid_utf8(*text)) {
    out.problems.push_back(fmt::format("读不了 {}：stream did not contain valid UTF-8", shown));
    return out;
  }
  // A blank file counts as an empty configuration; the strict parser would report it as a syntax
  // error.
  if (trim_ws(*text).empty()) return out;
  auto doc = parse_json_strict(*text);
  if (!doc) {
    out.problems.push_back(fmt::format("{} 不是合法的 JSON（第 {} 行）：{}", shown, doc.error().line, doc.error().message));
    return out;
  }
  // Stays null when the root is no object, the member is missing or the member is no object; the
  // three cases share one message.
  const Json* servers = nullptr;
  if (doc->is_object()) {
    if (const auto it = doc->find("mcpServers"); it != doc->end() && it->is_object()) servers = &*it;
  }
  if (servers == nullptr) {
    out.problems.push_back(
        fmt::format("{} 里没有 mcpServers 这一项（应该是一个对象，像 {{\"mcpServers\": {{...}}}}）", shown));
    return out;
  }
  // A Json object keeps its members in ascending byte order of their keys.
  for (const auto& [name, entry] : servers->items()) {
    auto cfg = read_entry(name, entry);
    if (!cfg) {
      out.problems.push_back(std::move(cfg.error()));
      continue;
    }
    // Comes after read_entry on purpose of order: a disabled entry without a command is still
    // reported, while a disabled one with 70 arguments is passed over silently.
    if (!cfg->enabled) continue;
    if (auto problem = check_enabled(name, *cfg)) {
      out.problems.push_back(std::move(*problem));
      continue;
    }
    out.servers.emplace_back(name, std::move(*cfg));
  }
  return out;
}

}  // namespace velmo
