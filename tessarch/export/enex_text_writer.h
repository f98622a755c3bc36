#pragma once
// The pretty-printed XML text of ENEX elements, appended to a caller's
// buffer: two blanks of indentation per level, an element with children as
// its own start and end tag lines, any other element on one line. Elements
// whose text is empty are left out. Text is escaped with the three entity
// references, and the characters XML forbids are left out of it (an element
// whose text held nothing else is left out too); raw bodies are appended
// unchanged.
//
// Used on one thread; the buffer must outlive the writer.

#include <cstdint>
#include <string>
#include <string_view>

namespace tessarch {

class EnexTextWriter {
 public:
  explicit EnexTextWriter(std::string& out) : out_(out) {}

  // The start tag alone on its line; `attributes` (already in the form
  // ` name="value"`) goes inside the tag.
  void start(int level, std::string_view name, std::string_view attributes = {});
  // The end tag alone on its line.
  void end(int level, std::string_view name);

  // One-line elements with an escaped text value; nothing for empty text or
  // text of forbidden characters only.
  void text(int level, std::string_view name, std::string_view value);
  void integer(int level, std::string_view name, std::int64_t value);
  void real(int level, std::string_view name, double value);
  void boolean(int level, std::string_view name, bool value);

  // An element whose value is appended unescaped between the tags: call
  // `open_raw`, append the body to `buffer()`, then `close_raw`.
  void open_raw(int level, std::string_view name, std::string_view attributes = {});
  void close_raw(std::string_view name);

  std::string& buffer() { return out_; }

 private:
  void indent(int level);
  void leaf(int level, std::string_view name, std::string_view value);

  std::string& out_;
};

}  // namespace tessarch
