#include "mcp/registry.h"

#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace velmo {

namespace {

constexpr size_t kMaxToolNameBytes = 64;

std::string head_bytes(const std::string& s, size_t n) { return s.substr(0, std::min(n, s.size())); }

}  // namespace

Guarded<McpServerRegistry>& mcp_server_registry() {
  static auto* registry = new Guarded<McpServerRegistry>();  // lives for the process
  return *registry;
}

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

std::vector<McpTool> build_mcp_tools(const std::vector<std::pair<std::string, std::vector<Json>>>& servers,
                                     std::vector<std::string>* left_out) {
  std::vector<std::pair<std::string, const std::vector<Json>*>> ordered;
  for (const auto& [name, tools] : servers) ordered.emplace_back(name, &tools);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<McpTool> out;
  std::map<std::string, size_t> seen_bases;
  std::set<std::string> used;
  size_t list_bytes = 0;
  const auto leave_out = [&](std::string line) {
    if (left_out) left_out->push_back(std::move(line));
  };
  for (const auto& [server, tools] : ordered) {
    for (const Json& entry : *tools) {
      if (!entry.is_object()) continue;
      const auto name_it = entry.find("name");
      if (name_it == entry.end() || !name_it->is_string()) continue;
      const std::string& own_name = name_it->get_ref<const std::string&>();
      const auto schema_it = entry.find("inputSchema");
      const size_t schema_bytes = schema_it == entry.end() ? 0 : dump_compact(*schema_it).size();
      if (schema_bytes > kMcpSchemaMaxBytes) {
        leave_out(fmt::format("[mcp] 服务「{}」的工具 {} 没交给模型：它的输入格式有 {} 字节，超过了 {} 字节\n", server,
                              own_name, schema_bytes, kMcpSchemaMaxBytes));
        continue;
      }
      size_t description_bytes = 0;
      if (auto d = entry.find("description"); d != entry.end() && d->is_string())
        description_bytes = std::min(d->get_ref<const std::string&>().size(), kMcpDescriptionCountedBytes);
      const size_t tool_bytes = own_name.size() + description_bytes + schema_bytes;
      if (list_bytes + tool_bytes > kMcpToolListMaxBytes) {
        leave_out(fmt::format("[mcp] 服务「{}」的工具 {} 没交给模型：工具列表已经到了 {} 字节的上限\n", server, own_name,
                              kMcpToolListMaxBytes));
        continue;
      }
      list_bytes += tool_bytes;
      McpTool tool;
      tool.server = server;
      tool.tool = own_name;
      const std::string base =
          head_bytes(fmt::format("mcp__{}__{}", sanitize_mcp_name(server), sanitize_mcp_name(tool.tool)), kMaxToolNameBytes);
      // The n-th use of a base name gets "_n"; a name that is still taken (a tool whose own name
      // ends like a suffix) takes the next free number, so no two tools share a name.
      for (size_t n = ++seen_bases[base];; ++n) {
        if (n == 1) {
          tool.name = base;
        } else {
          const std::string suffix = fmt::format("_{}", n);
          tool.name = fmt::format("{}{}", head_bytes(base, kMaxToolNameBytes - suffix.size()), suffix);
        }
        if (used.insert(tool.name).second) break;
      }
      std::string description;
      if (auto d = entry.find("description"); d != entry.end() && d->is_string()) description = d->get<std::string>();
      const std::string_view trimmed = trim_ws(description);
      tool.description = trimmed.empty() ? fmt::format("【MCP 服务「{}」提供的工具 {}】", server, tool.tool)
                                         : fmt::format("【MCP 服务「{}」提供的工具】{}", server, trimmed);
      if (schema_it != entry.end()) {
        tool.input_schema = *schema_it;
      } else {
        tool.input_schema = Json{{"type", "object"}, {"properties", Json::object()}};
      }
      out.push_back(std::move(tool));
    }
  }
  return out;
}

std::shared_ptr<McpServerSet> find_mcp_servers(const std::string& key) {
  auto lock = mcp_server_registry().lock();
  if (!lock) return nullptr;
  auto it = (*lock)->find(key);
  return it == (*lock)->end() ? nullptr : it->second;
}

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
      say(fmt::format("[mcp] {}\n", server.error()));
      continue;
    }
    say(fmt::format("[mcp] 服务「{}」起来了，带 {} 个工具\n", name, server->tools().size()));
    set->servers.emplace(name, std::move(*server));
  }
  std::vector<std::pair<std::string, std::vector<Json>>> listed;
  for (const auto& [name, server] : set->servers) listed.emplace_back(name, server.tools());
  set->tools = build_mcp_tools(listed, &set->left_out);
  for (const auto& line : set->left_out) say(line);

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
      replaced = std::exchange(slot, set);
    }
  }
  if (replaced) std::thread([replaced, options] { stop_mcp_servers(*replaced, options); }).detach();
  return set;
}

void stop_mcp_servers(McpServerSet& set, const McpOptions& options) {
  std::map<std::string, McpServer> taken;
  {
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
    std::unique_lock lk(set->mutex, std::try_to_lock);
    if (!lk.owns_lock()) continue;
    std::map<std::string, McpServer> servers;
    servers.swap(set->servers);
    lk.unlock();
    servers.clear();  // each record ends its job and joins its threads
  }
}

}  // namespace velmo
