// Text recognition of a whole screen: the engine of screen_find_text against the `tesseract` command
// with the same settings (chi_sim+eng, LSTM, sparse text).
//
//   ocr_bench <known-lines.txt> <work-dir> [rounds]
//
// Run with DISPLAY pointing at a 1920×1080 screen that shows the known lines (ocr_vs_tesseract.sh
// sets one up). The primary monitor is captured once through a desktop job. Each round then times
//   - the engine, reading the capture in memory (its grey picture at twice the size included);
//   - the command on that same grey picture at the same resolution, saved as PNG ("same picture");
//   - the command on the capture as it is, at 96 dpi ("raw capture").
// The engine runs Tesseract's parallel loops on one thread, so the command gets OMP_THREAD_LIMIT=1;
// with OCR_BENCH_THREADED=1 the command also runs once with its own OpenMP threads. It prints the
// line recall of each (a known line counts as found when a recognised line contains it, blanks
// ignored, full-width forms read as ASCII), the median times and the ratios.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/x11/desktop_job.h"
#include "platform/x11/text_recognition.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Blanks dropped and full-width ASCII forms (U+FF01..U+FF5E, such as "：") read as their ASCII
// letters: the engine may give either for the same glyph.
std::string without_blanks(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b == ' ' || b == '\t' || b == '\r' || b == '\n') continue;
    if (b == 0xEF && i + 2 < s.size()) {
      const unsigned cp = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      if (cp >= 0xFF01 && cp <= 0xFF5E) {
        out += static_cast<char>(cp - 0xFEE0);
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(b);
  }
  return out;
}

double recall(const std::vector<std::string>& known, const std::vector<std::string>& read) {
  std::vector<std::string> squeezed;
  for (const auto& line : read) squeezed.push_back(without_blanks(line));
  size_t found = 0;
  for (const auto& line : known) {
    const std::string want = without_blanks(line);
    if (std::any_of(squeezed.begin(), squeezed.end(), [&](const std::string& r) { return r.find(want) != std::string::npos; }))
      ++found;
    else
      std::cerr << "missed: " << line << "\n";
  }
  return known.empty() ? 1.0 : static_cast<double>(found) / static_cast<double>(known.size());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Runs the tesseract command on the picture; its output lines.
std::vector<std::string> run_command(const fs::path& png, const fs::path& base, int dpi, bool one_thread) {
  const pid_t pid = fork();
  if (pid == 0) {
    if (one_thread) setenv("OMP_THREAD_LIMIT", "1", 1);
    else unsetenv("OMP_THREAD_LIMIT");
    std::freopen("/dev/null", "w", stderr);
    execlp("tesseract", "tesseract", png.c_str(), base.c_str(), "-l", "chi_sim+eng", "--oem", "1", "--psm", "11",
           "--dpi", std::to_string(dpi).c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(base.string() + ".txt");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: ocr_bench <known-lines.txt> <work-dir> [rounds]\n";
    return 2;
  }
  std::vector<std::string> known;
  {
    std::ifstream in(argv[1]);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) known.push_back(line);
  }
  const fs::path dir = argv[2];
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

  velmo::platform::RgbImage picture;
  auto captured = velmo::platform::run_desktop_job(
      [&](velmo::platform::DesktopSession& s) -> std::expected<std::string, std::string> {
        auto shot = s.capture(std::nullopt);
        if (!shot) return std::unexpected(shot.error());
        picture = std::move(*shot);
        return std::string();
      },
      velmo::platform::kDesktopInputTimeout, nullptr);
  if (!captured) {
    std::cerr << "capture: " << captured.error() << "\n";
    return 1;
  }
  const fs::path raw_png = dir / "screen.png";
  const fs::path same_png = dir / "engine-picture.png";
  velmo::platform::RgbImage grey_rgb;
  {
    const std::vector<uint8_t> grey = velmo::platform::recognition_picture(picture);
    grey_rgb.width = picture.width * velmo::platform::kRecognitionScale;
    grey_rgb.height = picture.height * velmo::platform::kRecognitionScale;
    grey_rgb.rgb.reserve(grey.size() * 3);
    for (uint8_t v : grey) grey_rgb.rgb.insert(grey_rgb.rgb.end(), {v, v, v});
  }
  for (const auto& [path, image] : {std::pair{raw_png, &picture}, std::pair{same_png, &grey_rgb}}) {
    if (auto written = velmo::platform::write_png(path, *image); !written) {
      std::cerr << "png: " << written.error() << "\n";
      return 1;
    }
  }

  const auto& engine = velmo::platform::tesseract_recogniser();
  std::vector<double> ours, same, raw;
  std::vector<std::string> our_lines, same_lines, raw_lines;
  const auto seconds_since = [](Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); };
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    auto read = engine.recognise(picture, [] { return false; });
    ours.push_back(seconds_since(t0));
    if (!read) {
      std::cerr << "recognise: " << read.error().text << "\n";
      return 1;
    }
    our_lines.clear();
    for (const auto& line : *read) our_lines.push_back(line.text);

    t0 = Clock::now();
    same_lines = run_command(same_png, dir / "command-same", velmo::platform::kRecognitionDpi, true);
    same.push_back(seconds_since(t0));
    t0 = Clock::now();
    raw_lines = run_command(raw_png, dir / "command-raw", 96, true);
    raw.push_back(seconds_since(t0));
  }
  double threaded = -1;
  if (const char* v = std::getenv("OCR_BENCH_THREADED"); v && std::string(v) == "1") {
    const auto t0 = Clock::now();
    run_command(same_png, dir / "command-threads", velmo::platform::kRecognitionDpi, false);
    threaded = seconds_since(t0);
  }
  {
    std::ofstream keep(dir / "engine.txt");
    for (const auto& line : our_lines) keep << line << "\n";
  }
  std::cerr << "-- engine\n";
  const double our_recall = recall(known, our_lines);
  std::cerr << "-- command, same picture\n";
  const double same_recall = recall(known, same_lines);
  std::cerr << "-- command, raw capture\n";
  const double raw_recall = recall(known, raw_lines);
  fmt::print("known lines {}, rounds {}\n", known.size(), rounds);
  fmt::print("engine:                 recall {:5.1f} %, median {:.3f} s\n", our_recall * 100, median(ours));
  fmt::print("command, same picture:  recall {:5.1f} %, median {:.3f} s\n", same_recall * 100, median(same));
  fmt::print("command, raw capture:   recall {:5.1f} %, median {:.3f} s\n", raw_recall * 100, median(raw));
  if (threaded >= 0) fmt::print("command, same picture, own OpenMP threads, once: {:.3f} s\n", threaded);
  fmt::print("time engine / command on the same picture: {:.2f} (goal <= 1.20); recall goal >= 95 %\n",
             median(ours) / median(same));
  fmt::print("time engine / command on the raw capture:  {:.2f}\n", median(ours) / median(raw));
  return 0;
}
