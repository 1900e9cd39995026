#pragma once
// A shortest line-by-line edit between two texts. Lines are equal only when their bytes are equal,
// endings included. The work is the Myers difference of the lines that can match at all: lines
// equal at both ends are taken off first, and a line that the other side does not hold anywhere is
// changed in every shortest edit, so it is set aside before the comparison (a file whose every line
// changed costs one pass over its lines).
#include <cstdint>
#include <string_view>
#include <vector>

namespace velmo {

// Lines with their endings ("\n", "\r\n" or a lone "\r"); a last piece without one is a line too.
std::vector<std::string_view> split_diff_lines(std::string_view text);

// One line of the edit, with its 0-based index on the side(s) it belongs to.
struct LineEdit {
  char tag = ' ';      // ' ' in both, '-' only before, '+' only after
  uint32_t before = 0;  // index in the lines before (for ' ' and '-')
  uint32_t after = 0;   // index in the lines after (for ' ' and '+')
};

// The edit in order; between two unchanged lines every '-' line comes before every '+' line.
std::vector<LineEdit> diff_lines(const std::vector<std::string_view>& before,
                                 const std::vector<std::string_view>& after);

}  // namespace velmo
