#pragma once
// The main window's notebook-list reader.
//
// GUI thread. Each call opens its own connection to the note database and
// releases it when the read ends. Failures (a missing file, a file that is no
// note database) pass to the caller unchanged.

#include <vector>

#include "edam/Types_types.h"

namespace zettlox {

class Storage {
 public:
  // The database's notebooks (guid, name, stack) sorted by name in code-point
  // order; notebooks of equal name keep the database's row order. The schema
  // version is not examined.
  std::vector<evernote::edam::Notebook> get_notebooks() const;
};

}  // namespace zettlox
