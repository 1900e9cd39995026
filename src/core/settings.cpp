#include "core/settings.h"

#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "core/cli_locate.h"
#include "core/cli_settings.h"
#include "core/config.h"
#include "core/data_root.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/path_guard.h"
#include "core/text.h"
#include "platform/secret_store.h"

namespace velmo {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// How a JSON value is named in type errors: the kind, with the value for scalars.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::string: return fmt::format("string {}", v.dump());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const json& v, std::string_view expected, std::string_view key) {
  return fmt::format("invalid type: {}, expected {} at key `{}`", describe(v), expected, key);
}

std::optional<double> keep_price(std::optional<double> p) {
  if (p && std::isfinite(*p) && *p >= 0) return p;
  return std::nullopt;
}

ordered_json price_json(std::optional<double> p) {
  if (p && std::isfinite(*p)) return *p;
  return nullptr;
}

}  // namespace

std::expected<Settings, std::string> deserialize_settings(const json& v) {
  if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct Settings", describe(v)));
  Settings s;
  auto text = [&](const char* key, std::string& out, bool required) -> std::expected<void, std::string> {
    auto it = v.find(key);
    if (it == v.end()) {
      if (required) return std::unexpected(fmt::format("missing field `{}`", key));
      return {};
    }
    if (!it->is_string()) return std::unexpected(invalid_type(*it, "a string", key));
    out = it->get<std::string>();
    return {};
  };
  auto price = [&](const char* key, std::optional<double>& out) -> std::expected<void, std::string> {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return {};
    if (!it->is_number()) return std::unexpected(invalid_type(*it, "f64", key));
    out = it->get<double>();
    return {};
  };
  for (auto [key, field] : {std::pair{"baseUrl", &s.base_url}, {"apiKey", &s.api_key}, {"model", &s.model}})
    if (auto r = text(key, *field, true); !r) return std::unexpected(r.error());
  if (auto r = text("backend", s.backend, false); !r) return std::unexpected(r.error());
  if (auto r = text("provider", s.provider, false); !r) return std::unexpected(r.error());
  if (auto r = price("priceInPerMtok", s.price_in_per_mtok); !r) return std::unexpected(r.error());
  if (auto r = price("priceOutPerMtok", s.price_out_per_mtok); !r) return std::unexpected(r.error());
  if (auto it = v.find("contextWindow"); it != v.end() && !it->is_null()) {
    if (it->is_number_integer() && !it->is_number_unsigned())
      return std::unexpected(fmt::format("invalid value: {}, expected u64 at key `contextWindow`", describe(*it)));
    if (!it->is_number_unsigned()) return std::unexpected(invalid_type(*it, "u64", "contextWindow"));
    s.context_window = it->get<std::uint64_t>();
  }
  if (auto r = text("apiFormat", s.api_format, false); !r) return std::unexpected(r.error());
  if (auto r = text("theme", s.theme, false); !r) return std::unexpected(r.error());
  if (auto it = v.find("extraRoots"); it != v.end()) {
    if (!it->is_array()) return std::unexpected(invalid_type(*it, "a sequence", "extraRoots"));
    for (const auto& e : *it) {
      if (!e.is_string()) return std::unexpected(invalid_type(e, "a string", "extraRoots"));
      s.extra_roots.push_back(e.get<std::string>());
    }
    s.extra_roots_given = true;
  }
  if (auto it = v.find("autoApprove"); it != v.end()) {
    if (!it->is_boolean()) return std::unexpected(invalid_type(*it, "a boolean", "autoApprove"));
    s.auto_approve = it->get<bool>();
  }
  if (auto r = text("permissionMode", s.permission_mode, false); !r) return std::unexpected(r.error());
  return s;
}

ordered_json serialize_settings(const Settings& s) {
  ordered_json o = ordered_json::object();
  o["baseUrl"] = s.base_url;
  o["apiKey"] = s.api_key;
  o["model"] = s.model;
  o["backend"] = s.backend;
  o["provider"] = s.provider;
  o["priceInPerMtok"] = price_json(s.price_in_per_mtok);
  o["priceOutPerMtok"] = price_json(s.price_out_per_mtok);
  o["contextWindow"] = s.context_window ? ordered_json(*s.context_window) : ordered_json(nullptr);
  o["apiFormat"] = s.api_format;
  o["theme"] = s.theme;
  o["extraRoots"] = s.extra_roots;
  o["autoApprove"] = s.auto_approve;
  o["permissionMode"] = s.permission_mode;
  return o;
}

std::expected<Settings, std::string> save_settings_to_disk(const Settings& s) {
  return save_settings_to_disk(s, platform::user_secret_box());
}

std::expected<Settings, std::string> save_settings_to_disk(const Settings& in, platform::SecretBox& box) {
  const std::string base_url(trim_ws(in.base_url));
  const std::string model = pin_gateway_model(base_url, trim_ws(in.model));
  const std::string api_key(trim_ws(in.api_key));
  if (base_url.empty()) return std::unexpected(std::string("API Base URL 不能为空"));
  if (api_key.empty()) return std::unexpected(std::string("API Key 不能为空"));
  if (model.empty()) return std::unexpected(std::string("默认模型名不能为空"));
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://"))
    return std::unexpected(std::string("API Base URL 必须以 http:// 或 https:// 开头"));

  std::lock_guard lock(config_file_mutex());
  const fs::path path = config_file_path();

  Settings out;
  out.base_url = base_url;
  out.api_key = api_key;
  out.model = model;
  out.backend = normalize_backend(in.backend, cli_exe_present());
  out.extra_roots = normalize_extra_roots(in.extra_roots);
  if (out.extra_roots.empty() && !in.extra_roots_given) {
    // The connect screen saves without the list: keep the folders already stored.
    if (auto current = load_app_config(path, box); current && *current) out.extra_roots = (*current)->extra_roots;
  }
  out.extra_roots_given = true;
  out.permission_mode = normalize_permission_mode(in.permission_mode, in.auto_approve);
  out.provider = std::string(trim_ws(in.provider));
  out.price_in_per_mtok = keep_price(in.price_in_per_mtok);
  out.price_out_per_mtok = keep_price(in.price_out_per_mtok);
  if (in.context_window && *in.context_window >= kContextWindowMin && *in.context_window <= kContextWindowMax)
    out.context_window = in.context_window;
  out.api_format = normalize_api_format(in.api_format);
  out.theme = normalize_theme(in.theme);
  out.auto_approve = out.permission_mode == "full";

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("创建配置目录失败：{}", os_error_text(ec)));
  backup_config(path);
  auto protected_key = protect_api_key(api_key, box);
  if (!protected_key) return std::unexpected(protected_key.error());

  ordered_json cfg = ordered_json::object();
  cfg["base_url"] = out.base_url;
  cfg["api_key_enc"] = *protected_key;
  cfg["model"] = out.model;
  cfg["backend"] = out.backend;
  cfg["provider"] = out.provider;
  cfg["price_in_per_mtok"] = price_json(out.price_in_per_mtok);
  cfg["price_out_per_mtok"] = price_json(out.price_out_per_mtok);
  cfg["context_window"] = out.context_window ? ordered_json(*out.context_window) : ordered_json(nullptr);
  cfg["api_format"] = out.api_format;
  cfg["theme"] = out.theme;
  cfg["extra_roots"] = out.extra_roots;
  cfg["auto_approve"] = out.auto_approve;
  cfg["permission_mode"] = out.permission_mode;
  if (auto w = write_atomic_mode(path, dump_pretty(cfg), 0600); !w) return std::unexpected(fmt::format("写入配置失败：{}", w.error()));

  // The guard follows the file just written, whatever happens to the CLI's file next.
  refresh_extra_roots(out.extra_roots);
  if (auto cli = write_cli_settings(out); !cli) return std::unexpected(cli.error());
  return out;
}

}  // namespace velmo
