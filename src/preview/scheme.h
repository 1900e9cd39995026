#pragma once
// The preview host of the custom scheme: maps a request (method, URI, headers) to a file under
// the preview roots and answers it, with single byte ranges for media seeking and a short plain
// text for every refusal. A pure function of the request and the file system: the window's shell
// and the browser test host both put it behind their own transport.
//
// Every answer carries "X-Content-Type-Options: nosniff" and, except a PDF file's, also
// "Content-Security-Policy: sandbox allow-scripts": workspace files run in an opaque origin and are
// never sniffed (the web view's PDF viewer draws nothing in a sandbox).
// Bodies are not loaded whole: the answer holds the first chunk and a stream for the rest.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmo {

class PreviewFile;

inline constexpr uint64_t kPreviewMediaLimit = 268'435'456;  // audio and video only
inline constexpr size_t kPreviewChunk = 1u << 20;

using PreviewHeaders = std::vector<std::pair<std::string, std::string>>;

// The rest of a body after its first chunk, read from the file's descriptor in chunks.
class PreviewBodyStream {
 public:
  PreviewBodyStream(std::shared_ptr<const PreviewFile> file, uint64_t offset, uint64_t remaining)
      : file_(std::move(file)), offset_(offset), remaining_(remaining) {}
  // The next chunk (at most kPreviewChunk bytes); "" once the range is done. An error when the
  // file cannot be read or has become shorter than it was measured.
  std::expected<std::string, std::string> next();
  uint64_t remaining() const { return remaining_; }

 private:
  std::shared_ptr<const PreviewFile> file_;
  uint64_t offset_;
  uint64_t remaining_;
};

struct PreviewResponse {
  int status = 200;
  PreviewHeaders headers;  // in order, Content-Type first
  std::string body;        // the whole body, or its first chunk when `rest` is set
  std::shared_ptr<PreviewBodyStream> rest;

  std::string header(std::string_view name) const;  // "" when absent
};

// A plain-text answer: the status, Content-Type text/plain and the two guard headers.
PreviewResponse text_response(int status, std::string_view text);

// The Content-Type of a file name by its extension.
std::string preview_content_type(std::string_view file_name);

// Answers one request. `headers` are the request's, names in any case.
PreviewResponse serve_preview_request(std::string_view method, std::string_view uri, const PreviewHeaders& headers);

}  // namespace velmo
