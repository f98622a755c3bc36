#pragma once
// The ENEX `note` element of one stored note, byte for byte: its children in
// the fixed order, absent and empty values left out, two blanks of
// indentation per level starting at level 1, the content as a character
// section and resource data as base64 lines.
//
// A formatter is made per export file and used on one thread. It never
// changes the note it reads.

#include <string>

#include "edam/Types_types.h"

namespace tessarch {

class NoteFormatter {
 public:
  NoteFormatter() = default;

  // The text of the `note` element: it begins with the two blanks before the
  // start tag and ends with the line end after the end tag.
  std::string format_note(const evernote::edam::Note& note);
  // The same text appended to `out`, so that a caller can reuse one buffer.
  void format_note(const evernote::edam::Note& note, std::string& out);
};

}  // namespace tessarch
