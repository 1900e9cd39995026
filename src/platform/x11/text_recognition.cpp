#include "platform/x11/text_recognition.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace velmo::platform {

namespace {

constexpr const char* kLanguages = "chi_sim+eng";

char32_t first_char(const std::string& s) {
  if (s.empty()) return 0;
  const auto b = static_cast<unsigned char>(s[0]);
  const int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (static_cast<size_t>(len) > s.size()) return b;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[static_cast<size_t>(k)]) & 0x3F);
  return c;
}

char32_t last_char(const std::string& s) {
  size_t i = s.size();
  while (i > 0 && (static_cast<unsigned char>(s[i - 1]) & 0xC0) == 0x80) --i;
  if (i > 0) --i;
  return first_char(s.substr(i));
}

// Characters written without blanks between them: Han, kana, CJK punctuation and full-width forms.
bool is_cjk(char32_t c) {
  return (c >= 0x3000 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) || (c >= 0x20000 && c <= 0x2FA1F);
}

struct CancelCheck {
  const std::function<bool()>* cancelled;
};

bool cancel_words(void* data, int /*words*/) {
  const auto* check = static_cast<const CancelCheck*>(data);
  return (*check->cancelled)();
}

// Parallel regions started by this thread run on it alone while the object lives.
class SerialOpenMp {
 public:
  SerialOpenMp() : levels_(omp_get_max_active_levels()) { omp_set_max_active_levels(0); }
  ~SerialOpenMp() { omp_set_max_active_levels(levels_); }
  SerialOpenMp(const SerialOpenMp&) = delete;
  SerialOpenMp& operator=(const SerialOpenMp&) = delete;

 private:
  int levels_;
};

class TesseractRecogniser final : public TextRecogniser {
 public:
  std::expected<std::vector<RecognisedLine>, RecognitionFailure> recognise(
      const RgbImage& image, const std::function<bool()>& cancelled) const override {
    if (image.width <= 0 || image.height <= 0) return std::vector<RecognisedLine>{};
    tesseract::TessBaseAPI api;
    // The engine's own messages (missing models, resolution notes) stay off the console.
    api.SetVariable("debug_file", "/dev/null");
    if (api.Init(nullptr, kLanguages, tesseract::OEM_LSTM_ONLY) != 0) {
      RecognitionFailure failure;
      failure.no_engine = true;
      failure.text = "Tesseract 的 chi_sim/eng 模型加载不了";
      return std::unexpected(failure);
    }
    api.SetVariable("debug_file", "/dev/null");
    // A screen is scattered labels, buttons and fields on grounds of every colour, not a page: the
    // engine looks for every piece of text instead of laying out columns (which drops the labels of
    // a light window on a dark desktop altogether).
    api.SetPageSegMode(tesseract::PSM_SPARSE_TEXT);
    constexpr int scale = kRecognitionScale;
    const std::vector<uint8_t> grey = recognition_picture(image);
    api.SetImage(grey.data(), image.width * scale, image.height * scale, 1, image.width * scale);
    api.SetSourceResolution(kRecognitionDpi);

    // The engine's inner loops would each start a team of OpenMP threads; on a busy machine those
    // teams wait for each other's cores and a screen takes minutes instead of seconds. This thread
    // runs them alone.
    const SerialOpenMp serial;
    CancelCheck check{&cancelled};
    tesseract::ETEXT_DESC monitor;
    monitor.cancel = cancel_words;
    monitor.cancel_this = &check;
    if (api.Recognize(&monitor) != 0 || cancelled()) {
      RecognitionFailure failure;
      failure.text = cancelled() ? "识别被取消" : "Tesseract 识别失败";
      return std::unexpected(failure);
    }

    std::vector<RecognisedLine> lines;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return lines;
    std::vector<std::string> words;
    RecognisedLine line;
    const auto finish_line = [&] {
      if (!line.words.empty()) {
        line.text = join_recognised_words(words);
        lines.push_back(std::move(line));
      }
      line = RecognisedLine{};
      words.clear();
    };
    do {
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) finish_line();
      if (it->Empty(tesseract::RIL_WORD)) continue;
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      int left = 0, top = 0, right = 0, bottom = 0;
      if (!text || !it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom)) continue;
      std::string word(text.get());
      if (word.find_first_not_of(" \t\r\n") == std::string::npos) continue;
      words.push_back(std::move(word));
      line.words.push_back(DesktopRect{left / scale, top / scale, (right - left) / scale, (bottom - top) / scale});
    } while (it->Next(tesseract::RIL_WORD));
    finish_line();
    return lines;
  }
};

}  // namespace

// Luminance, scaled up by linear interpolation.
std::vector<uint8_t> recognition_picture(const RgbImage& image) {
  constexpr int scale = kRecognitionScale;
  const int w = image.width, h = image.height;
  std::vector<uint8_t> grey(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (size_t i = 0; i < grey.size(); ++i) {
    const uint8_t* p = image.rgb.data() + i * 3;
    grey[i] = static_cast<uint8_t>((p[0] * 299 + p[1] * 587 + p[2] * 114 + 500) / 1000);
  }
  const int W = w * scale, H = h * scale;
  std::vector<uint8_t> out(static_cast<size_t>(W) * static_cast<size_t>(H));
  for (int Y = 0; Y < H; ++Y) {
    const double fy = std::max(0.0, (Y + 0.5) / scale - 0.5);
    const int y0 = std::min(static_cast<int>(fy), h - 1), y1 = std::min(y0 + 1, h - 1);
    const double ty = fy - y0;
    for (int X = 0; X < W; ++X) {
      const double fx = std::max(0.0, (X + 0.5) / scale - 0.5);
      const int x0 = std::min(static_cast<int>(fx), w - 1), x1 = std::min(x0 + 1, w - 1);
      const double tx = fx - x0;
      const auto at = [&](int x, int y) { return static_cast<double>(grey[static_cast<size_t>(y) * w + x]); };
      const double v = (at(x0, y0) * (1 - tx) + at(x1, y0) * tx) * (1 - ty) + (at(x0, y1) * (1 - tx) + at(x1, y1) * tx) * ty;
      out[static_cast<size_t>(Y) * W + X] = static_cast<uint8_t>(v + 0.5);
    }
  }
  return out;
}

std::string join_recognised_words(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    if (!out.empty() && !(is_cjk(last_char(out)) && is_cjk(first_char(word)))) out += ' ';
    out += word;
  }
  return out;
}

const TextRecogniser& tesseract_recogniser() {
  static const TesseractRecogniser recogniser;
  return recogniser;
}

}  // namespace velmo::platform
