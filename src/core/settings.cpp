/*
 * Moves settings between the window's JSON, the Settings struct and the stored config file. One
 * table drives both reading and writing, so key names, their order and which are required are
 * decided in a single place. Saving cleans each value, protects the API key and writes the file
 * under the config mutex; after that it updates the path guard's roots and finally the CLI's
 * settings.
 */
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

// Each row gives the field, its window key, its stored key, another stored key accepted on
// reading, and whether it is required. Row order is the order of keys in the output and decides
// which of several errors is reported. A new text field also needs a case in text_field, whose
// null answer for unlisted fields is dereferenced by the default branches.
constexpr SettingsFieldRow kFields[] = {
    {SettingsField::base_url, "baseUrl", "base_url", "", true},
    {SettingsField::api_key, "apiKey", "api_key_enc", "api_key_b64", true},
    {SettingsField::model, "model", "model", "", true},
    {SettingsField::backend, "backend", "backend", "", false},
    {SettingsField::provider, "provider", "provider", "", false},
    {SettingsField::price_in, "priceInPerMtok", "price_in_per_mtok", "", false},
    {SettingsField::price_out, "priceOutPerMtok", "price_out_per_mtok", "", false},
    {SettingsField::context_window, "contextWindow", "context_window", "", false},
    {SettingsField::api_format, "apiFormat", "api_format", "", false},
    {SettingsField::theme, "theme", "theme", "", false},
    {SettingsField::extra_roots, "extraRoots", "extra_roots", "", false},
    {SettingsField::auto_approve, "autoApprove", "auto_approve", "", false},
    {SettingsField::permission_mode, "permissionMode", "permission_mode", "", false},
};

// How a JSON value is named in type errors: the kind, with the value for scalars when `with_value`.
std::string describe(const json& v, bool with_value) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return with_value ? fmt::format("boolean `{}`", v.get<bool>()) : "boolean";
    case json::value_t::string: return with_value ? fmt::format("string {}", v.dump()) : "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return with_value ? fmt::format("integer `{}`", v.dump()) : "integer";
    case json::value_t::number_float: return with_value ? fmt::format("floating point `{}`", v.dump()) : "floating point";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A template so that one switch serves reading and writing: a const Settings yields a pointer to
// const text, a mutable one a pointer that can be assigned through.
template <class S>
auto text_field(S& s, SettingsField f) -> decltype(&s.base_url) {
  switch (f) {
    case SettingsField::base_url: return &s.base_url;
    case SettingsField::api_key: return &s.api_key;
    case SettingsField::model: return &s.model;
    case SettingsField::backend: return &s.backend;
    case SettingsField::provider: return &s.provider;
    case SettingsField::api_format: return &s.api_format;
    case SettingsField::theme: return &s.theme;
    case SettingsField::permission_mode: return &s.permission_mode;
    default: return nullptr;
  }
}

std::optional<double> keep_price(std::optional<double> p) {
  // NaN, infinite and negative prices become "no price"; zero is a valid price and stays.
  if (p && std::isfinite(*p) && *p >= 0) return p;
  return std::nullopt;
}

ordered_json price_json(std::optional<double> p) {
  // JSON has no NaN or infinity, so such a price is written as null, like an absent one.
  if (p && std::isfinite(*p)) return *p;
  return nullptr;
}

}  // namespace

std::span<const SettingsFieldRow> settings_fields() { return kFields; }

ordered_json settings_field_json(const Settings& s, SettingsField field) {
  switch (field) {
    case SettingsField::price_in: return price_json(s.price_in_per_mtok);
    case SettingsField::price_out: return price_json(s.price_out_per_mtok);
    case SettingsField::context_window:
      return s.context_window ? ordered_json(*s.context_window) : ordered_json(nullptr);
    case SettingsField::extra_roots: return s.extra_roots;
    case SettingsField::auto_approve: return s.auto_approve;
    default: return *text_field(s, field);
  }
}

std::expected<Settings, std::string> read_settings_fields(const json& v, SettingsKeys keys,
                                                          std::string_view record_name) {
  // Besides choosing the key names, this decides whether the stored alias is tried and whether
  // error texts quote the offending value: 5 is "integer `5`" from the window but just "integer"
  // from the stored form.
  const bool window = keys == SettingsKeys::window;
  if (!v.is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected struct {}", describe(v, window), record_name));
  auto invalid_type = [&](const json& value, std::string_view expected, std::string_view key) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected {} at key `{}`", describe(value, window), expected, key));
  };
  Settings s;
  for (const SettingsFieldRow& row : kFields) {
    std::string_view key = window ? row.window_key : row.stored_key;
    auto it = v.find(key);
    if (!window && !row.stored_alias.empty()) {
      const auto old = v.find(row.stored_alias);
      // With both "api_key_enc" and "api_key_b64" present there is no telling which one counts, so
      // neither is taken.
      if (it != v.end() && old != v.end()) return std::unexpected(fmt::format("duplicate field `{}`", key));
      if (it == v.end() && old != v.end()) {
        it = old;
        // Later type errors then name the key that is really there. The text is taken as stored
        // under either name; it is not decoded at this point.
        key = row.stored_alias;
      }
    }
    if (it == v.end()) {
      // A missing required field is reported under its main key, even where the alias would have
      // done.
      if (row.required) return std::unexpected(fmt::format("missing field `{}`", key));
      continue;
    }
    const json& value = *it;
    switch (row.field) {
      case SettingsField::price_in:
      case SettingsField::price_out: {
        if (value.is_null()) break;
        // Whole numbers are accepted too: 3 is read as 3.0. Null was handled above and means the
        // same as leaving the key out.
        if (!value.is_number()) return invalid_type(value, "f64", key);
        (row.field == SettingsField::price_in ? s.price_in_per_mtok : s.price_out_per_mtok) = value.get<double>();
        break;
      }
      case SettingsField::context_window:
        if (value.is_null()) break;
        // The JSON library parses 5 as unsigned and -5 as signed, so a negative number from the
        // window is a bad value, while 5.0 or "5" is a bad type.
        if (window && value.is_number_integer() && !value.is_number_unsigned())
          return std::unexpected(
              fmt::format("invalid value: {}, expected u64 at key `{}`", describe(value, window), key));
        if (!value.is_number_unsigned()) return invalid_type(value, "u64", key);
        s.context_window = value.get<std::uint64_t>();
        break;
      case SettingsField::extra_roots:
        if (!value.is_array()) return invalid_type(value, "a sequence", key);
        for (const auto& e : value) {
          if (!e.is_string()) return invalid_type(e, "a string", key);
          s.extra_roots.push_back(e.get<std::string>());
        }
        // Records that a list was sent, even an empty one. On saving, an empty list clears the
        // stored folders, whereas a missing key keeps them.
        s.extra_roots_given = true;
        break;
      case SettingsField::auto_approve:
        if (!value.is_boolean()) return invalid_type(value, "a boolean", key);
        s.auto_approve = value.get<bool>();
        break;
      default:
        // Unlike prices and the context window, text fields do not accept null.
        if (!value.is_string()) return invalid_type(value, "a string", key);
        *text_field(s, row.field) = value.get<std::string>();
        break;
    }
  }
  return s;
}

std::expected<Settings, std::string> deserialize_settings(const json& v) {
  return read_settings_fields(v, SettingsKeys::window, "Settings");
}

ordered_json serialize_settings(const Settings& s) {
  ordered_json o = ordered_json::object();
  // Every row is written, set or not; an absent price or context window appears as null.
  for (const SettingsFieldRow& row : kFields) o[std::string(row.window_key)] = settings_field_json(s, row.field);
  return o;
}

std::expected<Settings, std::string> save_settings_to_disk(const Settings& s) {
  return save_settings_to_disk(s, platform::user_secret_box());
}

std::expected<Settings, std::string> save_settings_to_disk(const Settings& in, platform::SecretBox& box) {
  const std::string base_url(trim_ws(in.base_url));
  // The model is settled together with the trimmed base URL before the checks, so the empty test
  // below judges the name that would be stored.
  const std::string model = pin_gateway_model(base_url, trim_ws(in.model));
  const std::string api_key(trim_ws(in.api_key));
  // These refusals come before the lock and before any file is touched, so rejected input leaves
  // the disk as it was.
  if (base_url.empty()) return std::unexpected(std::string("API Base URL 不能为空"));
  if (api_key.empty()) return std::unexpected(std::string("API Key 不能为空"));
  if (model.empty()) return std::unexpected(std::string("默认模型名不能为空"));
  if (!base_url.starts_with("http://") && !base_url.starts_with("https://"))
    return std::unexpected(std::string("API Base URL 必须以 http:// 或 https:// 开头"));

  // Held until return, so reading the old folders, keeping the old file and writing the new one
  // happen as one step for everyone who takes this mutex.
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
  // The mode is settled first, from both inputs, and auto_approve is then derived from the result,
  // so the stored pair cannot disagree: only "full" gives true.
  out.permission_mode = normalize_permission_mode(in.permission_mode, in.auto_approve);
  out.provider = std::string(trim_ws(in.provider));
  out.price_in_per_mtok = keep_price(in.price_in_per_mtok);
  out.price_out_per_mtok = keep_price(in.price_out_per_mtok);
  // Both limits are included. A value outside them is dropped, not moved to the nearest limit.
  if (in.context_window && *in.context_window >= kContextWindowMin && *in.context_window <= kContextWindowMax)
    out.context_window = in.context_window;
  out.api_format = normalize_api_format(in.api_format);
  out.theme = normalize_theme(in.theme);
  out.auto_approve = out.permission_mode == "full";

  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return std::unexpected(fmt::format("创建配置目录失败：{}", os_error_text(ec)));
  // Must come before the write, which replaces the file: the old one is either set aside or backed
  // up, not both.
  if (!set_aside_unloadable_config(path, box)) backup_config(path);
  // A failure to protect the key returns before the config file is written.
  auto protected_key = protect_api_key(api_key, box);
  if (!protected_key) return std::unexpected(protected_key.error());

  ordered_json cfg = ordered_json::object();
  for (const SettingsFieldRow& row : kFields) {
    // The protected key takes the place of the plain one held in `out`. Only main stored keys are
    // written, so a file read through "api_key_b64" is saved with "api_key_enc".
    cfg[std::string(row.stored_key)] =
        row.field == SettingsField::api_key ? ordered_json(*protected_key) : settings_field_json(out, row.field);
  }
  // Mode 0600 lets only the owning user read or write the file.
  if (auto w = write_atomic_mode(path, dump_pretty(cfg), 0600); !w) return std::unexpected(fmt::format("写入配置失败：{}", w.error()));

  // The guard follows the file just written, whatever happens to the CLI's file next.
  refresh_extra_roots(out.extra_roots);
  // An error from here on does not mean that nothing was saved: the config file and the guard's
  // roots have already changed.
  if (auto cli = write_cli_settings(out); !cli) return std::unexpected(cli.error());
  // The caller gets the cleaned values, with the API key in plain form, not the raw input.
  return out;
}

}  // namespace velmo
