/*
 * Builds both log texts by concatenating the Thrift fields directly, without checking whether they
 * are set, except for a note's active flag and a notebook's stack.
 */
#include "tessarch/core/log_util.h"

namespace tessarch {

std::string log_format_note(const evernote::edam::Note& note) {
  std::string text =
      "'" + note.title + "' [" + note.guid + "], notebook_id [" + note.notebookGuid + "]";
  if (!(note.__isset.active && note.active)) text += ", DELETED";
  return text;
}

std::string log_format_notebook(const evernote::edam::Notebook& notebook) {
  std::string text = "'" + notebook.name + "' [" + notebook.guid + "]";
  if (notebook.__isset.stack && !notebook.stack.empty()) text += ", stack '" + notebook.stack + "'";
  return text;
}

}  // namespace tessarch
