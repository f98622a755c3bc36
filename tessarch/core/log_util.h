#pragma once
// One-line texts of a note and of a notebook for log lines.

#include <string>

#include "edam/Types_types.h"

namespace tessarch {

// "'{title}' [{guid}], notebook_id [{notebookGuid}]" and ", DELETED" when the
// note is not active (false or unset). Absent values print as empty text.
std::string log_format_note(const evernote::edam::Note& note);

// "'{name}' [{guid}]" and ", stack '{stack}'" when a stack is set and not empty.
std::string log_format_notebook(const evernote::edam::Notebook& notebook);

}  // namespace tessarch
