#pragma once
// Which file each notebook gets in notebook mode, fixed over every notebook
// of the database: a notebook's file does not depend on which notebooks one
// export writes (a selection, notebooks without notes), so every export of a
// database gives each notebook the same file.
//
// Names are compared as safe names with case ignored (fold_case), in the
// directory they go into: the target directory holds the files of notebooks
// without stack, the stack directories and the trash file; each stack
// directory holds the files of its notebooks. Stacks whose safe names are
// equal ignoring case are one directory. Where names collide, the notebooks
// take them in order of guid: first every name that is free keeps it, then
// the others are numbered "name (i).enex" with the first free i. The trash
// file comes after every notebook.
//
// Plain data; used on the export's thread.

#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "edam/Types_types.h"

namespace tessarch {

class NotebookFiles {
 public:
  // Where a file goes: SafePath::get_file(names, number).
  struct Place {
    std::vector<std::string> names;  // [stack directory,] file name
    unsigned number = 0;             // of the file name; 0: the name itself
  };

  // `notebooks`: every notebook of the database, guid, name and stack set.
  explicit NotebookFiles(const std::vector<evernote::edam::Notebook>& notebooks);

  // The place of a notebook. One that is not among those given, or given
  // with another name or stack (read before a rename), gets a place of its
  // own after all of them.
  Place place(const evernote::edam::Notebook& notebook);
  // The trash file "Trash.enex" in the target directory.
  Place trash() const { return trash_; }

 private:
  // A name that takes part: its directory (empty: the target directory) and
  // its safe name; filled in with its number.
  struct Entry {
    std::string space;
    std::string name;
    unsigned number = 0;
    bool placed = false;
  };

  // Claims the first free number of the entry's name.
  void number(Entry& entry);
  Place place_new(const evernote::edam::Notebook& notebook);

  // Folded names taken, per directory.
  std::map<std::string, std::set<std::string>> taken_;
  // Folded stack name -> its directory's name.
  std::map<std::string, std::string> directories_;
  // (guid, name, stack) -> place.
  std::map<std::tuple<std::string, std::string, std::string>, Place> places_;
  Place trash_;
};

}  // namespace tessarch
