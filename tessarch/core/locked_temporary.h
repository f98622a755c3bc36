#pragma once
// Temporaries that announce their writer by a lock. A writer creates its
// temporary exclusively, holds an exclusive flock on it for as long as it
// writes, and removes or renames it when done; a temporary nobody holds locked
// belongs to a writer that died and is debris.

#include <filesystem>
#include <functional>
#include <string_view>

namespace tessarch {

// Whether `path` still names the file open as `fd` (no link is followed).
// False once another party has removed or replaced it, say a clean-up that
// took the file for debris between its creation and its lock.
bool still_named(int fd, const std::filesystem::path& path);

// Removes the regular files in `dir` whose names satisfy `is_temporary` and
// that no writer holds locked; with `own_only`, only those owned by this
// process's user. Everything else is left alone, and a directory that cannot
// be read, or whose reading fails halfway, is left as it is: clearing debris
// never stands in the way.
void remove_unlocked_temporaries(const std::filesystem::path& dir,
                                 const std::function<bool(std::string_view name)>& is_temporary,
                                 bool own_only);

}  // namespace tessarch
