/*
 * Works out which request a server's line concerns, even when the line is cut off or malformed.
 * read_line_head feeds the line to the JSON library's event parser, HeadReader picks the wanted
 * members out of the events, and loose_request_id turns the id's value into a number. Findings go
 * straight into the LineHead, so a later fault loses nothing.
 */
#include "mcp/reply_ids.h"

#include <charconv>
#include <cmath>
#include <string>

namespace velmo {

namespace {

// Follows the events of a JSON reading until its first fault, noting the outermost object's "id"
// and "method" members.
class HeadReader final : public nlohmann::json_sax<Json> {
 public:
  explicit HeadReader(LineHead& head) : head_(head) {}

  bool null() override {
    // A null id is no id: the server could not tell which request it answers.
    at_id_ = false;
    return true;
  }
  bool boolean(bool v) override { return scalar(Json(v)); }
  bool number_integer(number_integer_t v) override { return scalar(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return scalar(Json(v)); }
  bool string(string_t& v) override { return scalar(Json(v)); }
  bool binary(binary_t&) override { return scalar(Json()); }
  bool start_object(std::size_t) override { return open(); }
  bool start_array(std::size_t) override { return open(); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    // Depth 1 is the inside of the outermost value; keys of nested objects come at depth 2 or
    // more.
    if (depth_ != 1) return true;
    if (k == "method") head_.method = true;
    // The first id that is not null wins: "id":null followed by "id":3 still yields 3.
    at_id_ = k == "id" && !head_.id;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool scalar(const Json& v) {
    if (at_id_) {
      head_.id = true;
      head_.request = loose_request_id(v);
      at_id_ = false;
    }
    return true;
  }
  bool open() {
    // The flag is cleared before going deeper, otherwise the 7 in "id":[7] would be taken for the
    // id.
    if (at_id_) {  // an object or array as id names no request
      head_.id = true;
      at_id_ = false;
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  LineHead& head_;
  std::size_t depth_ = 0;
  bool at_id_ = false;
};

}  // namespace

std::optional<uint64_t> loose_request_id(const Json& id) {
  if (id.is_number_unsigned()) return id.get<uint64_t>();
  if (id.is_number_integer()) {
    const int64_t v = id.get<int64_t>();
    if (v >= 0) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (id.is_number_float()) {
    const double v = id.get<double>();
    // The bound is 2^64; converting a double at or above it to uint64_t is undefined. 7.0 gives 7,
    // while 7.5 fails the floor test.
    if (v >= 0 && v < 18446744073709551616.0 && std::floor(v) == v) return static_cast<uint64_t>(v);
    return std::nullopt;
  }
  if (id.is_string()) {
    const std::string& s = id.get_ref<const std::string&>();
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // The digits must use up the whole text: "7a", "-7" and " 7" name no request, nor does a
    // number too large for 64 bits.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

LineHead read_line_head(std::string_view line) {
  LineHead head;
  HeadReader reader(head);
  try {
    // The last argument turns off the check for the end of input, so text after the first value is
    // no fault.
    Json::sax_parse(line.begin(), line.end(), &reader, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    // What was read before stays noted.
  }
  return head;
}

}  // namespace velmo
