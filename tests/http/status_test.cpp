/*
 * Checks that status_line gives the code, a space and its standard phrase, or a fixed marker when
 * the code has none, as with 299 or 0.
 */
#include "http/status.h"

#include <gtest/gtest.h>

namespace velmo::http {
namespace {

TEST(StatusLine, StandardPhraseOrTheUnknownMarker) {
  const struct {
    int code;
    const char* line;
  } cases[] = {
      {200, "200 OK"},
      {403, "403 Forbidden"},
      {418, "418 I'm a teapot"},
      {502, "502 Bad Gateway"},
      {100, "100 Continue"},
      {511, "511 Network Authentication Required"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {0, "0 <unknown status code>"},
  };
  // A mismatch prints its code and the loop goes on.
  for (const auto& c : cases) EXPECT_EQ(status_line(c.code), c.line) << c.code;
}

}  // namespace
}  // namespace velmo::http
