/*
 * Builds ENEX text by appending straight to the caller's string. Each line is indented by its
 * level and ends in a newline, except that open_raw leaves its line open for a body that close_raw
 * ends.
 */
#include "tessarch/export/enex_text_writer.h"

#include <charconv>

#include "tessarch/export/note_formatter_util.h"

namespace tessarch {

// Two blanks per level: level 3 gives six.
void EnexTextWriter::indent(int level) { out_.append(static_cast<std::size_t>(level) * 2, ' '); }

void EnexTextWriter::start(int level, std::string_view name, std::string_view attributes) {
  open_raw(level, name, attributes);
  out_ += '\n';
}

void EnexTextWriter::end(int level, std::string_view name) {
  indent(level);
  out_ += "</";
  out_ += name;
  out_ += ">\n";
}

// `value` is already escaped (or needs no escaping).
void EnexTextWriter::leaf(int level, std::string_view name, std::string_view value) {
  indent(level);
  out_ += '<';
  out_ += name;
  out_ += '>';
  out_ += value;
  out_ += "</";
  out_ += name;
  out_ += ">\n";
}

void EnexTextWriter::text(int level, std::string_view name, std::string_view value) {
  if (value.empty()) return;
  // Remembered so that a value whose characters all drop out during escaping can be rolled back,
  // indentation and start tag included.
  const std::size_t start = out_.size();
  indent(level);
  out_ += '<';
  out_ += name;
  out_ += '>';
  const std::size_t before = out_.size();
  append_escaped(out_, value);
  // Nothing was appended by escaping.
  if (out_.size() == before) {
    // Nothing XML can hold was left of the value: no element, as for empty text.
    out_.resize(start);
    return;
  }
  out_ += "</";
  out_ += name;
  out_ += ">\n";
}

void EnexTextWriter::integer(int level, std::string_view name, std::int64_t value) {
  // 24 characters hold any 64-bit integer with its sign (at most 20), so to_chars cannot run out
  // of room.
  char digits[24];
  auto res = std::to_chars(digits, digits + sizeof digits, value);
  leaf(level, name, std::string_view(digits, static_cast<std::size_t>(res.ptr - digits)));
}

void EnexTextWriter::real(int level, std::string_view name, double value) {
  leaf(level, name, fmt_double(value));
}

void EnexTextWriter::boolean(int level, std::string_view name, bool value) {
  leaf(level, name, value ? "true" : "false");
}

void EnexTextWriter::open_raw(int level, std::string_view name, std::string_view attributes) {
  indent(level);
  out_ += '<';
  out_ += name;
  out_ += attributes;
  out_ += '>';
}

void EnexTextWriter::close_raw(std::string_view name) {
  // No indentation: the end tag follows the raw body on the same line.
  out_ += "</";
  out_ += name;
  out_ += ">\n";
}

}  // namespace tessarch
