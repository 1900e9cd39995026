#pragma once
// Rows whose arguments are declared: `command_row<kArgs, body>(name, runs)` reads the arguments of
// `kArgs` (a constexpr std::array<ArgSpec, N>) in order, stops at the first failure (its text is the
// answer), and calls the body with the values: `body(app, a, b, ...)` when the body takes the App,
// else `body(a, b, ...)`. The body answers std::expected<Json, OrderedJson or JsonText, std::string>.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "app/args.h"
#include "app/dispatch.h"
#include "core/settings.h"

namespace velmo {

inline constexpr std::array<ArgSpec, 0> kNoArgs{};

namespace command_rows_detail {

template <const auto& Specs, std::size_t I>
auto read_arg(const Args& args) {
  constexpr ArgSpec spec = Specs[I];
  if constexpr (spec.type == ArgType::text) {
    if constexpr (spec.required) return args.text(spec.name);
    else return args.optional_text(spec.name);
  } else if constexpr (spec.type == ArgType::boolean) {
    static_assert(spec.required, "an optional boolean has no reader");
    return args.boolean(spec.name);
  } else if constexpr (spec.type == ArgType::u16) {
    static_assert(spec.required, "an optional u16 has no reader");
    return args.u16(spec.name);
  } else if constexpr (spec.type == ArgType::u64) {
    if constexpr (spec.required) return args.u64(spec.name);
    else return args.optional_u64(spec.name);
  } else if constexpr (spec.type == ArgType::text_list) {
    static_assert(!spec.required, "a text list is read as an optional argument");
    return args.optional_text_list(spec.name);
  } else if constexpr (spec.type == ArgType::value) {
    static_assert(spec.required, "a JSON value argument is required");
    return args.value(spec.name);
  } else {
    static_assert(spec.type == ArgType::settings && spec.required, "the settings record is required");
    return args.record<Settings>(spec.name, [](const Json& v) { return deserialize_settings(v); });
  }
}

template <const auto& Specs, std::size_t I>
using ArgValue = typename decltype(read_arg<Specs, I>(std::declval<const Args&>()))::value_type;

template <const auto& Specs, std::size_t I>
bool read_into(const Args& args, std::optional<ArgValue<Specs, I>>& slot, std::string& error) {
  auto v = read_arg<Specs, I>(args);
  if (!v) {
    error = std::move(v.error());
    return false;
  }
  slot.emplace(std::move(*v));
  return true;
}

template <auto Body, class... Values>
CommandResult call_body(App& app, Values&&... values) {
  auto result = [&] {
    if constexpr (requires { Body(app, std::forward<Values>(values)...); })
      return Body(app, std::forward<Values>(values)...);
    else
      return Body(std::forward<Values>(values)...);
  }();
  if (!result) return std::unexpected(std::move(result.error()));
  return Answer(std::move(*result));
}

template <const auto& Specs, auto Body>
CommandResult bound_handler(const Args& args, App& app) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> CommandResult {
    std::tuple<std::optional<ArgValue<Specs, I>>...> values;
    std::string error;
    // && reads left to right and stops at the first failure.
    if (!(read_into<Specs, I>(args, std::get<I>(values), error) && ...)) return std::unexpected(std::move(error));
    return call_body<Body>(app, std::move(*std::get<I>(values))...);
  }(std::make_index_sequence<std::tuple_size_v<std::remove_cvref_t<decltype(Specs)>>>{});
}

}  // namespace command_rows_detail

template <const auto& Specs, auto Body>
constexpr CommandRow command_row(std::string_view name, Runs runs) {
  return CommandRow{name, runs, command_rows_detail::bound_handler<Specs, Body>, Specs};
}

}  // namespace velmo
