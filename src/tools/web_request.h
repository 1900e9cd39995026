#pragma once
// Pieces both network tools share.
#include <string>

#include "http/client.h"

namespace velmo {

// What a request that got no answer says in a tool's text: "已停止" when the session's stop flag
// ended the wait, else the client's own words.
inline std::string request_error_text(const http::Error& error) {
  return error.stopped ? std::string("已停止") : error.message;
}

// An answer whose head came but whose body did not (stop or time-out on the way) counts as no answer.
inline bool body_cut_by_wait(const http::Response& response) {
  return response.body_error && (response.body_error->stopped || response.body_error->timeout);
}

}  // namespace velmo
