/*
 * Gives each notebook of a database a fixed export file, so that a notebook's file does not depend
 * on which notebooks one export writes. The constructor sorts the notebooks by guid and collects
 * claims: each stack directory, each notebook file and the trash file last. Every claim whose name
 * is free keeps it, and the rest are numbered. The results are cached in places_ under (guid,
 * name, stack). place looks a notebook up there; a notebook that is missing is numbered against
 * every name already taken, so it comes after all those given.
 */
#include "tessarch/export/note_exporter_files.h"

#include <algorithm>

#include "tessarch/core/errors.h"
#include "tessarch/export/note_exporter_util.h"

namespace edam = evernote::edam;

namespace tessarch {
namespace {

std::string stack_of(const edam::Notebook& notebook) {
  return notebook.__isset.stack ? notebook.stack : std::string();
}

std::tuple<std::string, std::string, std::string> key_of(const edam::Notebook& notebook) {
  return {notebook.guid, notebook.name, stack_of(notebook)};
}

std::string file_name_of(const edam::Notebook& notebook) {
  return safe_name(notebook.name + ".enex");
}

}  // namespace

NotebookFiles::NotebookFiles(const std::vector<edam::Notebook>& notebooks) {
  std::vector<const edam::Notebook*> order;
  for (const auto& notebook : notebooks) order.push_back(&notebook);
  // A stable sort on guid makes the claim order independent of the order in which the notebooks
  // are listed.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->guid < b->guid; });

  // The names in their order of claim: a stack's directory with the first
  // notebook in it, the trash file last.
  struct Claim {
    Entry entry;
    const edam::Notebook* notebook;  // none for a directory and the trash
    bool is_directory;
  };
  std::vector<Claim> claims;
  for (const auto* notebook : order) {
    std::string space;
    std::string file;
    std::optional<std::string> new_directory;
    try {
      const std::string stack = stack_of(*notebook);
      if (!stack.empty()) {
        const std::string directory = safe_name(stack);
        space = fold_case(directory);
        // Only the first notebook of a stack, after folding, adds a claim for the directory, so
        // that claim comes just before this notebook's file.
        if (!directories_.contains(space)) new_directory = directory;
      }
      file = file_name_of(*notebook);
    } catch (const ValueError&) {
      // A stack name that cannot be made safe fails the export of this
      // notebook alone, when it is written (place).
      continue;
    }
    // The directory is recorded only after the file name was also made safe, so a notebook that
    // fails claims nothing.
    if (new_directory) {
      directories_.emplace(space, *new_directory);
      claims.push_back({{"", *new_directory}, nullptr, true});
    }
    claims.push_back({{space, file}, notebook, false});
  }
  claims.push_back({{"", "Trash.enex"}, nullptr, false});

  for (auto& claim : claims) {
    // First pass: each name that is still free in its directory keeps it. For example, a notebook
    // "Trash" without stack takes "Trash.enex", so the trash file, claimed last, is left unplaced.
    claim.entry.placed = taken_[claim.entry.space].insert(fold_case(claim.entry.name)).second;
  }
  for (auto& claim : claims) {
    // Second pass, in the same order: number tries 0, which is taken, then 1, so the trash file
    // above becomes "Trash (1).enex".
    if (!claim.entry.placed) number(claim.entry);
  }
  for (const auto& claim : claims) {
    if (claim.is_directory) {
      // Replaces the unnumbered directory name stored while collecting with the numbered one,
      // under the same folded key.
      directories_[fold_case(claim.entry.name)] =
          numbered_name(claim.entry.name, claim.entry.number);
    }
  }
  for (const auto& claim : claims) {
    if (claim.is_directory) continue;
    Place place;
    // Files in a stack are keyed by the folded, unnumbered directory name, which directories_ maps
    // to the directory's final name.
    if (!claim.entry.space.empty()) place.names.push_back(directories_.at(claim.entry.space));
    place.names.push_back(claim.entry.name);
    place.number = claim.entry.number;
    if (claim.notebook) {
      places_.emplace(key_of(*claim.notebook), std::move(place));
    } else {
      trash_ = std::move(place);
    }
  }
}

void NotebookFiles::number(Entry& entry) {
  auto& taken = taken_[entry.space];
  for (unsigned i = 0;; ++i) {
    // Starting at 0 tries the plain name first. The insert both tests and claims, so the loop ends
    // at the first free number.
    if (taken.insert(fold_case(numbered_name(entry.name, i))).second) {
      entry.number = i;
      entry.placed = true;
      return;
    }
  }
}

NotebookFiles::Place NotebookFiles::place(const edam::Notebook& notebook) {
  // Caching keeps a notebook that was not given to the constructor at one place across calls.
  if (auto found = places_.find(key_of(notebook)); found != places_.end()) return found->second;
  Place place = place_new(notebook);
  places_.emplace(key_of(notebook), place);
  return place;
}

NotebookFiles::Place NotebookFiles::place_new(const edam::Notebook& notebook) {
  Place place;
  std::string space;
  const std::string stack = stack_of(notebook);
  if (!stack.empty()) {
    // ValueError for a name that cannot be made safe, as SafePath gives it.
    const std::string directory = safe_name(stack);
    space = fold_case(directory);
    // A stack the constructor did not see gets its directory numbered against the target
    // directory's taken names, and the directory is kept for later notebooks.
    auto found = directories_.find(space);
    if (found == directories_.end()) {
      Entry entry{"", directory};
      number(entry);
      found = directories_.emplace(space, numbered_name(directory, entry.number)).first;
    }
    place.names.push_back(found->second);
  }
  Entry entry{space, file_name_of(notebook)};
  number(entry);
  place.names.push_back(entry.name);
  place.number = entry.number;
  return place;
}

}  // namespace tessarch
