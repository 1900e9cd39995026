/*
 * Runs a table of JSON texts through classify_stream_line and checks the kind and sub it gives
 * back. A recognised type becomes the kind, a system line with subtype "init" gets the kind
 * "init", and the other rows come out as "raw".
 */
#include "history/stream_line.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

TEST(StreamLine, ClassifiesByTypeAndSubtype) {
  struct Row {
    const char* line;
    const char* kind;
    const char* sub;
  };
  // Matching is case-sensitive: "Init" stays "system" and "Result" falls to "raw". A raw object
  // still reports its string subtype, a subtype that is not a string gives an empty sub, and
  // non-objects give "raw" with an empty sub.
  const Row rows[] = {
      {R"({"type":"system","subtype":"init","model":"m"})", "init", "init"},
      {R"({"type":"system","subtype":"hook"})", "system", "hook"},
      {R"({"type":"system"})", "system", ""},
      {R"({"type":"system","subtype":"Init"})", "system", "Init"},
      {R"({"type":"assistant","message":{}})", "assistant", ""},
      {R"({"type":"assistant","subtype":"x"})", "assistant", "x"},
      {R"({"type":"user","subtype":"tool_result"})", "user", "tool_result"},
      {R"({"type":"result","subtype":"success"})", "result", "success"},
      {R"({"type":"Result","subtype":"success"})", "raw", "success"},
      {R"({"type":"stream_event","subtype":"delta"})", "raw", "delta"},
      {R"({"subtype":"lonely"})", "raw", "lonely"},
      {R"({"type":7,"subtype":"s"})", "raw", "s"},
      {R"({"type":"result","subtype":3})", "result", ""},
      {R"({"_unparsed":"hello"})", "raw", ""},
      {R"({})", "raw", ""},
      {R"([{"type":"user"}])", "raw", ""},
      {R"("user")", "raw", ""},
      {R"(42)", "raw", ""},
      {R"(null)", "raw", ""},
  };
  for (const auto& row : rows) {
    const auto k = classify_stream_line(Json::parse(row.line));
    EXPECT_EQ(k.kind, row.kind) << row.line;
    EXPECT_EQ(k.sub, row.sub) << row.line;
  }
}

}  // namespace
}  // namespace velmo
