#pragma once
// The ENEX `note` element of one stored note, byte for byte: its children in
// the fixed order, absent and empty values left out, two blanks of
// indentation per level starting at level 1, the content as a character
// section and resource data as base64 lines.
//
// A formatter is made per export file and used on one thread. It never
// changes the note it reads.

#include <functional>
#include <string>
#include <string_view>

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
  // The same text handed to `write` in pieces as it is made: the base64 text
  // of a resource's data goes out as it is encoded, so that about a megabyte
  // of the text is held at a time, whatever the size of the note.
  void format_note(const evernote::edam::Note& note,
                   const std::function<void(std::string_view)>& write);

 private:
  // Appends to `out`; with `write`, hands `out` on and empties it now and
  // then, and at the end.
  void format(const evernote::edam::Note& note, std::string& out,
              const std::function<void(std::string_view)>* write);
  std::string piece_;
};

}  // namespace tessarch
