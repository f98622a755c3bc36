#include "app/storage.h"

#include <algorithm>

#include "app/config.h"
#include "tessarch/storage/cli_app_storage.h"

namespace zettlox {

std::vector<evernote::edam::Notebook> Storage::get_notebooks() const {
  std::vector<evernote::edam::Notebook> notebooks;
  {
    auto storage = tessarch::get_storage(config::get_str(config::DATABASE_NAME));
    for (auto& notebook : storage.notebooks().iter_notebooks()) {
      notebooks.push_back(std::move(notebook));
    }
  }
  // std::string compares as unsigned bytes, which for UTF-8 is code-point order.
  std::stable_sort(notebooks.begin(), notebooks.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  return notebooks;
}

}  // namespace zettlox
