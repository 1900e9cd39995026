/*
 * Starts a session's configured servers, decides which of their tools the model is offered, and
 * keeps the result under the session key. start_mcp_servers looks in the registry first, then
 * spawns the servers in turn, hands their tool lists to build_mcp_tools and registers the set
 * unless the stop flag is up. The registry's lock covers just lookups and swaps, not the starting
 * or stopping of servers. Sets are shared pointers, so one that has left the registry lives on
 * while a caller holds it; its own mutex guards the emptying of its servers.
 */
#include "mcp/registry.h"

#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.h"
#include "core/text.h"

namespace velmo {

namespace {

constexpr size_t kMaxToolNameBytes = 64;

// Cutting at a byte cannot split a character here, because the names passed in are built from
// sanitize_mcp_name output and ASCII text.
std::string head_bytes(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

}  // namespace

Guarded<McpServerRegistry>& mcp_server_registry() {
  static auto* registry = new Guarded<McpServerRegistry>();  // lives for the process
  return *registry;
}

// Replaces per code point, not per byte: "天气.v2" becomes "___v2". Different names can therefore
// end up equal, which ToolNamer sorts out later.
std::string sanitize_mcp_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char32_t c = next_code_point(text, i);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    out += keep ? static_cast<char>(c) : '_';
  }
  return out;
}

// build_mcp_tools measures this same object, so a member added here also counts against the size
// bounds.
Json mcp_tool_definition(const McpTool& tool) {
  return Json{{"name", tool.name}, {"description", tool.description}, {"input_schema", tool.input_schema}};
}

namespace {

// Exposed names: the n-th use of a base name gets "_n"; a name that is still taken (a tool whose own
// name ends like a suffix) takes the next free number, so no two tools share a name. A name is
// only looked at until the tool is kept.
class ToolNamer {
 public:
  // Starts at the base's use count plus one and climbs past taken names. With "a" and a tool
  // really called "a_2" kept, the second "a" tries "a_2", finds it taken and becomes "a_3".
  std::string name_for(const std::string& base) const {
    const auto seen = seen_bases_.find(base);
    for (size_t n = (seen == seen_bases_.end() ? 0 : seen->second) + 1;; ++n) {
      std::string name = base;
      if (n > 1) {
        // The base gives way to the suffix so the name stays within 64 bytes: a 64-byte base keeps
        // 62 bytes before "_2" and 61 before "_10".
        const std::string suffix = fmt::format("_{}", n);
        name = fmt::format("{}{}", head_bytes(base, kMaxToolNameBytes - suffix.size()), suffix);
      }
      if (!used_.contains(name)) return name;
    }
  }
  // Counts under the base, not under the name handed out, so the next tool with this base begins
  // its search one number higher.
  void keep(const std::string& base, const std::string& name) {
    ++seen_bases_[base];
    used_.insert(name);
  }

 private:
  std::map<std::string, size_t> seen_bases_;
  std::set<std::string> used_;
};

// A missing, non-string or blank description is replaced by a sentence naming server and tool. The
// character limit covers the server prefix too; the note about the cut is added on top of it.
std::string offered_description(const std::string& server, const std::string& tool, const Json& entry) {
  std::string description;
  if (auto d = entry.find("description"); d != entry.end() && d->is_string()) description = d->get<std::string>();
  const std::string_view trimmed = trim_ws(description);
  std::string text = trimmed.empty() ? fmt::format("【MCP 服务「{}」提供的工具 {}】", server, tool)
                                     : fmt::format("【MCP 服务「{}」提供的工具】{}", server, trimmed);
  const std::string_view kept = cut_chars(text, kMcpDescriptionChars);
  if (kept.size() == text.size()) return text;
  return fmt::format("{}{}", kept, kMcpDescriptionCut);
}

std::string shown_name(std::string_view name) {
  const std::string_view kept = cut_chars(name, kMcpLeftOutNameChars);
  return kept.size() == name.size() ? std::string(name) : fmt::format("{}…", kept);
}

// The tools left out, counted by why, and the first few named.
struct LeftOut {
  size_t too_big = 0, no_room = 0, too_many = 0;
  std::vector<std::string> names;

  // `why` refers to one of the three counters above, so the total in line() is their sum. Names
  // stop being collected at the limit while the counting goes on: seven tools left out show five
  // names and " 等".
  void add(size_t& why, const std::string& server, const std::string& tool) {
    ++why;
    if (names.size() < kMcpLeftOutNamesShown) names.push_back(fmt::format("{}/{}", shown_name(server), shown_name(tool)));
  }
  std::string line(const McpToolBounds& bounds) const {
    const size_t total = too_big + no_room + too_many;
    if (total == 0) return {};
    std::vector<std::string> whys;
    if (too_big) whys.push_back(fmt::format("{} 个的定义超过 {} 字节", too_big, bounds.max_tool_bytes));
    if (no_room) whys.push_back(fmt::format("{} 个放不进工具列表 {} 字节的上限", no_room, bounds.max_bytes));
    if (too_many) whys.push_back(fmt::format("{} 个超出 {} 个工具的上限", too_many, bounds.max_tools));
    return fmt::format("[mcp] 有 {} 个工具没交给模型（{}）：{}{}\n", total, fmt::join(whys, "；"), fmt::join(names, "、"),
                       total > names.size() ? " 等" : "");
  }
};

}  // namespace

std::vector<McpTool> build_mcp_tools(const std::vector<std::pair<std::string, std::vector<Json>>>& servers,
                                     std::string* left_out, const McpToolBounds& bounds) {
  std::vector<std::pair<std::string, const std::vector<Json>*>> ordered;
  for (const auto& [name, tools] : servers) ordered.emplace_back(name, &tools);
  // Sorting makes the "_n" suffixes and the choice of tools that find room independent of the
  // order the caller passed the servers in.
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<McpTool> out;
  ToolNamer namer;
  LeftOut dropped;
  size_t list_bytes = 0;
  const Json default_schema = Json{{"type", "object"}, {"properties", Json::object()}};
  for (const auto& [server, tools] : ordered) {
    for (const Json& entry : *tools) {
      if (!entry.is_object()) continue;
      const auto name_it = entry.find("name");
      if (name_it == entry.end() || !name_it->is_string()) continue;
      const std::string& own_name = name_it->get_ref<const std::string&>();
      // Checked before the sizes, so once the list is full every further named tool counts as
      // too_many, however big it is.
      if (out.size() >= bounds.max_tools) {
        dropped.add(dropped.too_many, server, own_name);
        continue;
      }
      McpTool tool;
      tool.server = server;
      tool.tool = own_name;
      const std::string base =
          head_bytes(fmt::format("mcp__{}__{}", sanitize_mcp_name(server), sanitize_mcp_name(own_name)), kMaxToolNameBytes);
      tool.name = namer.name_for(base);
      tool.description = offered_description(server, own_name, entry);
      // The definition's size with the schema's compact text in place of "null": the schema is
      // copied only for a tool that is kept.
      const auto schema_it = entry.find("inputSchema");
      const Json& schema = schema_it != entry.end() ? *schema_it : default_schema;
      // input_schema is still null here and dumps as 4 bytes. With description "d" and name "n"
      // the definition takes 50 bytes; less 4, plus 33 for the default schema, gives 79.
      const size_t bytes = dump_compact(mcp_tool_definition(tool)).size() - 4 + dump_compact(schema).size();
      if (bytes > bounds.max_tool_bytes) {
        dropped.add(dropped.too_big, server, own_name);
        continue;
      }
      // Skips this tool without ending the loop. With 200,000 of 204,800 bytes used, a 5,000-byte
      // definition is left out but a following one of 4,000 still goes in.
      if (list_bytes + bytes > bounds.max_bytes) {
        dropped.add(dropped.no_room, server, own_name);
        continue;
      }
      list_bytes += bytes;
      namer.keep(base, tool.name);
      tool.input_schema = schema;
      out.push_back(std::move(tool));
    }
  }
  if (left_out) *left_out = dropped.line(bounds);
  return out;
}

std::shared_ptr<McpServerSet> find_mcp_servers(const std::string& key) {
  auto lock = mcp_server_registry().lock();
  if (!lock) return nullptr;
  auto it = (*lock)->find(key);
  return it == (*lock)->end() ? nullptr : it->second;
}

// Finding and erasing happen under one lock, so of two callers with the same key just one receives
// the set and stops it.
std::shared_ptr<McpServerSet> take_mcp_servers(const std::string& key) {
  auto lock = mcp_server_registry().lock();
  if (!lock) return nullptr;
  auto it = (*lock)->find(key);
  if (it == (*lock)->end()) return nullptr;
  auto set = std::move(it->second);
  (*lock)->erase(it);
  return set;
}

std::shared_ptr<McpServerSet> start_mcp_servers(const std::string& key, const LoadedMcpConfig& config,
                                                const McpOptions& options, const std::atomic<bool>* stop) {
  // The lock is released again before the servers start, so two calls for one key can both get
  // past this line; the exchange at the end settles that.
  if (auto found = find_mcp_servers(key)) return found;
  const auto say = [&](std::string line) {
    if (options.log) options.log(line);
  };
  for (const auto& problem : config.problems) say(fmt::format("[mcp] {}\n", problem));

  auto set = std::make_shared<McpServerSet>();
  for (const auto& [name, server_config] : config.servers) {
    if (stop && stop->load()) break;
    auto server = spawn_mcp_server(name, server_config, options, stop);
    if (!server) {
      // A server that does not start is logged and left out; the remaining ones are still tried.
      say(fmt::format("[mcp] {}\n", server.error()));
      continue;
    }
    say(fmt::format("[mcp] 服务「{}」起来了，带 {} 个工具\n", name, server->tools().size()));
    set->servers.emplace(name, std::move(*server));
  }
  std::vector<std::pair<std::string, std::vector<Json>>> listed;
  for (auto& [name, server] : set->servers) listed.emplace_back(name, server.take_tools());
  std::string left_out;
  // Must happen before the set is registered, since other threads can reach it from then on and
  // its tools are taken as fixed.
  set->tools = build_mcp_tools(listed, &left_out);
  if (!left_out.empty()) {
    say(left_out);
    set->left_out.push_back(std::move(left_out));
  }

  // A session stopped while its servers were starting keeps none of them: its stop has already
  // looked into the registry and found nothing.
  if (stop && stop->load()) {
    stop_mcp_servers(*set, options);
    return set;
  }
  std::shared_ptr<McpServerSet> replaced;
  {
    auto lock = mcp_server_registry().lock();
    if (lock) {
      auto& slot = (**lock)[key];
      // For a new key the slot holds a null pointer and nothing is replaced. Otherwise the set
      // registered last wins and the earlier one is handed back for stopping.
      replaced = std::exchange(slot, set);
    }
  }
  // Stopped on its own thread so this caller need not wait for it. The lambda holds copies of the
  // pointer and the options, because both locals end with this call.
  if (replaced) std::thread([replaced, options] { stop_mcp_servers(*replaced, options); }).detach();
  return set;
}

void stop_mcp_servers(McpServerSet& set, const McpOptions& options) {
  std::map<std::string, McpServer> taken;
  {
    // Waits for a tool call that holds the mutex. The servers are killed only after it is
    // released, and a second stop finds an empty map and does nothing.
    std::lock_guard lk(set.mutex);
    taken.swap(set.servers);
  }
  for (auto& [name, server] : taken) kill_mcp_server(std::move(server), options);
}

void shutdown_mcp_servers() {
  McpServerRegistry taken;
  {
    auto lock = mcp_server_registry().lock();
    if (lock) taken.swap(**lock);
  }
  // Every server job ends now, also those of sets a running call holds.
  kill_all_mcp_jobs();
  for (auto& [key, set] : taken) {
    if (!set) continue;
    // A running tool call holds this mutex for its whole request, so the exit tries once and moves
    // on rather than wait.
    std::unique_lock lk(set->mutex, std::try_to_lock);
    if (!lk.owns_lock()) continue;
    std::map<std::string, McpServer> servers;
    // Moved out first so that the joining of threads below runs without the mutex.
    servers.swap(set->servers);
    lk.unlock();
    servers.clear();  // each record ends its job and joins its threads
  }
}

}  // namespace velmo
