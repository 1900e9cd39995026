#pragma once
// Text recognition of screen pictures. The engine is Tesseract with the Simplified Chinese and English
// models ("chi_sim+eng"); it reads the pixels in memory and can be cancelled between words, so a
// desktop job's time-out or stop ends it.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/x11/desktop_job.h"

namespace velmo::platform {

// One recognised line: its words' text joined by blanks (none between two CJK characters), and each
// word's box in picture pixels, in reading order. A line has at least one word.
struct RecognisedLine {
  std::string text;
  std::vector<DesktopRect> words;
};

struct RecognitionFailure {
  bool no_engine = false;  // the models could not be loaded
  std::string text;
};

class TextRecogniser {
 public:
  virtual ~TextRecogniser() = default;
  // The lines of the picture in the engine's reading order. `cancelled` is asked between words; once
  // it answers true the recognition ends with a failure.
  virtual std::expected<std::vector<RecognisedLine>, RecognitionFailure> recognise(
      const RgbImage& image, const std::function<bool()>& cancelled) const = 0;
};

// The engine reads a picture as grey levels at twice its size (small UI glyphs, 13 px Chinese, are
// told apart far more often that way), given as a screen's 96 dpi scaled alike.
inline constexpr int kRecognitionScale = 2;
inline constexpr int kRecognitionDpi = 96 * kRecognitionScale;
// The grey picture (one byte a pixel, rows of width × kRecognitionScale) the engine reads.
std::vector<uint8_t> recognition_picture(const RgbImage& image);

// Tesseract, with its models from TESSDATA_PREFIX or the system's folder. An engine is made for each
// call. The failure without models is `no_engine`.
const TextRecogniser& tesseract_recogniser();

// The words of a line joined as RecognisedLine::text says.
std::string join_recognised_words(const std::vector<std::string>& words);

}  // namespace velmo::platform
