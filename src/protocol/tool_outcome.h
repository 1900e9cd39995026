#pragma once
// The answer of every built-in tool (the skill tool of skills/ included, so it lives below both).
#include <optional>
#include <string>
#include <vector>

namespace velmo {

struct ImageAttachment {
  std::string media_type;  // e.g. "image/png"
  std::string data;        // standard base64 of the file's bytes
};

struct ToolOutcome {
  std::string text;
  std::vector<ImageAttachment> images;
  std::optional<std::string> note;  // a message that ends the turn
  bool is_error = false;
  bool skipped = false;
  // The turn passes an error text on without its remark about terminal errors.
  bool no_terminal_remark = false;
  // The text already lacks a middle part of what the tool read (it says so where the part was).
  bool middle_left_out = false;
};

// Error: the text with is_error set.
inline ToolOutcome tool_error_output(std::string text) {
  ToolOutcome o;
  o.text = std::move(text);
  o.is_error = true;
  return o;
}

// Plain result.
inline ToolOutcome tool_text_output(std::string text) {
  ToolOutcome o;
  o.text = std::move(text);
  return o;
}

// Question: the text is also the note and the call counts as skipped; the turn ends and the user sees it.
inline ToolOutcome tool_output_text_and_note(std::string text) {
  ToolOutcome o;
  o.note = text;
  o.text = std::move(text);
  o.skipped = true;
  return o;
}
inline ToolOutcome tool_question_output(std::string text) { return tool_output_text_and_note(std::move(text)); }

}  // namespace velmo
