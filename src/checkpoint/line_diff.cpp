#include "checkpoint/line_diff.h"

#include <dtl/dtl.hpp>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>

namespace velmo {

namespace {

// Each distinct line gets a small number; lines compare by number from then on. The numbers come
// from an open-addressing table of line indices (a node per line would cost more than the files).
struct LineIds {
  std::vector<uint32_t> before;
  std::vector<uint32_t> after;
  std::vector<uint8_t> sides;  // per number: 1 seen before, 2 seen after

  LineIds(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    const size_t total = a.size() + b.size();
    const size_t capacity = std::bit_ceil(std::max<size_t>(16, total + total / 2));
    // A slot holds the upper half of the line's hash beside its number, so a probe only reads the
    // line itself when the hashes agree.
    std::vector<uint64_t> slots(capacity, kEmpty);
    std::vector<std::string_view> first;  // per number: its line
    first.reserve(total);
    sides.reserve(total);
    const std::hash<std::string_view> hash;
    auto number = [&](const std::vector<std::string_view>& lines, std::vector<uint32_t>& out, uint8_t side) {
      out.reserve(lines.size());
      for (std::string_view line : lines) {
        const uint64_t h = hash(line);
        const uint64_t tag = h & 0xffffffff00000000ull;
        size_t at = h & (capacity - 1);
        for (; slots[at] != kEmpty; at = (at + 1) & (capacity - 1))
          if ((slots[at] & 0xffffffff00000000ull) == tag && first[slots[at] & 0xffffffffu] == line) break;
        if (slots[at] == kEmpty) {
          slots[at] = tag | first.size();
          first.push_back(line);
          sides.push_back(0);
        }
        const auto id = static_cast<uint32_t>(slots[at]);
        sides[id] |= side;
        out.push_back(id);
      }
    };
    number(a, before, 1);
    number(b, after, 2);
  }
  bool on_both_sides(uint32_t id) const { return sides[id] == 3; }

  static constexpr uint64_t kEmpty = UINT64_MAX;
};

// The pairs of lines (before, after) that a shortest edit keeps, in order.
std::vector<std::pair<uint32_t, uint32_t>> kept_pairs(const LineIds& ids) {
  const auto& a = ids.before;
  const auto& b = ids.after;
  std::vector<std::pair<uint32_t, uint32_t>> kept;
  size_t head = 0;
  while (head < a.size() && head < b.size() && a[head] == b[head]) {
    kept.emplace_back(head, head);
    ++head;
  }
  size_t tail = 0;
  while (tail < a.size() - head && tail < b.size() - head && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;

  // The middle: only lines that occur on the other side can be kept.
  std::vector<uint32_t> mid_a, mid_b, at_a, at_b;
  for (size_t i = head; i < a.size() - tail; ++i)
    if (ids.on_both_sides(a[i])) mid_a.push_back(a[i]), at_a.push_back(static_cast<uint32_t>(i));
  for (size_t j = head; j < b.size() - tail; ++j)
    if (ids.on_both_sides(b[j])) mid_b.push_back(b[j]), at_b.push_back(static_cast<uint32_t>(j));
  if (!mid_a.empty() && !mid_b.empty()) {
    dtl::Diff<uint32_t, std::vector<uint32_t>> d(mid_a, mid_b);
    d.compose();
    for (const auto& [elem, info] : d.getSes().getSequence())
      if (info.type == dtl::SES_COMMON)
        kept.emplace_back(at_a[static_cast<size_t>(info.beforeIdx - 1)], at_b[static_cast<size_t>(info.afterIdx - 1)]);
  }
  for (size_t k = tail; k > 0; --k)
    kept.emplace_back(static_cast<uint32_t>(a.size() - k), static_cast<uint32_t>(b.size() - k));
  return kept;
}

}  // namespace

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  lines.reserve(static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
  const bool any_cr = text.find('\r') != std::string_view::npos;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = any_cr ? text.find_first_of("\r\n", start) : text.find('\n', start);
    if (end == std::string_view::npos) break;
    if (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

std::vector<LineEdit> diff_lines(const std::vector<std::string_view>& before,
                                 const std::vector<std::string_view>& after) {
  const LineIds ids(before, after);
  std::vector<LineEdit> out;
  out.reserve(before.size() + after.size());
  uint32_t i = 0, j = 0;
  auto changes_up_to = [&](uint32_t end_a, uint32_t end_b) {
    for (; i < end_a; ++i) out.push_back({'-', i, 0});
    for (; j < end_b; ++j) out.push_back({'+', 0, j});
  };
  for (const auto& [a, b] : kept_pairs(ids)) {
    changes_up_to(a, b);
    out.push_back({' ', i++, j++});
  }
  changes_up_to(static_cast<uint32_t>(before.size()), static_cast<uint32_t>(after.size()));
  return out;
}

}  // namespace velmo
