// Writes grouped into one transaction across storage operations (WriteGroup,
// NoteWriteGroup), and the larger page cache that a group of many rows wants
// (PageCacheScope).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessarch/core/log_util.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_internal.h"

namespace tessarch {

using evernote::edam::Note;
using namespace storage_detail;  // the module's own helpers

// ---- WriteGroup ---------------------------------------------------------------------

WriteGroup::WriteGroup(const SqliteStorage& storage, NoteGroupLimits limits)
    : storage_(storage.db), limits_(limits) {}

WriteGroup::~WriteGroup() {
  try {
    commit();
  } catch (...) {
    // Rolled back by commit: the next run writes the group's rows again.
  }
}

void WriteGroup::open() {
  if (scope_) return;
  storage_.check_thread();
  // Begun at once: the group's time runs from here. Opened inside a
  // transaction, the scope joins it and leaves it to its owner.
  auto scope = std::make_unique<storage_detail::WriteScope>(*storage_.db);
  scope->begin();
  scope_ = std::move(scope);
  opened_ = std::chrono::steady_clock::now();
  items_ = 0;
}

bool WriteGroup::count(std::size_t items) {
  items_ += items;
  return items_ >= limits_.notes || std::chrono::steady_clock::now() >= opened_ + limits_.age;
}

void WriteGroup::add(std::size_t items, const std::function<void()>& write) {
  open();
  try {
    write();
  } catch (...) {
    // A write that failed may have left its rows half-written: nothing of
    // the group is kept.
    roll_back();
    throw;
  }
  if (count(items)) commit();
}

void WriteGroup::commit() {
  if (!scope_) return;
  storage_.check_thread();
  try {
    scope_->commit();
  } catch (...) {
    roll_back();
    throw;
  }
  scope_.reset();
  items_ = 0;
}

void WriteGroup::roll_back() {
  // The scope's end rolls back what it began; a failure of that rollback is
  // not reported, as the failure that ended the group is what the caller
  // needs to see.
  scope_.reset();
  items_ = 0;
}

std::optional<std::chrono::steady_clock::time_point> WriteGroup::due() const {
  if (!scope_) return std::nullopt;
  return opened_ + limits_.age;
}

// ---- PageCacheScope -----------------------------------------------------------------

PageCacheScope::PageCacheScope(const SqliteStorage& storage, std::int64_t kib)
    : storage_(storage.db) {
  storage_.check_thread();
  previous_ = storage_.db->execAndGet("PRAGMA cache_size").getInt64();
  // A negative size is in KiB; a positive one in pages.
  storage_.db->exec("PRAGMA cache_size=" + std::to_string(-kib));
}

PageCacheScope::~PageCacheScope() {
  try {
    storage_.db->exec("PRAGMA cache_size=" + std::to_string(previous_));
  } catch (...) {
    // The cache keeps the larger size until the connection closes.
  }
}

// ---- NoteWriteGroup -----------------------------------------------------------------

struct NoteWriteGroup::Impl {
  Impl(const NoteStorage& storage, NoteGroupLimits group_limits)
      : view(storage), group(storage, group_limits) {}

  // Ends the open group without its notes; they stay scheduled.
  void roll_back() {
    writer.reset();
    group.roll_back();
    guids.clear();
  }

  NoteStorage view;  // declared first: the statements go before the connection
  WriteGroup group;
  std::optional<storage_detail::StoredNoteWriter> writer;
  std::vector<std::string> guids;  // of the notes written into the open group
};

NoteWriteGroup::NoteWriteGroup(const NoteStorage& storage, NoteGroupLimits limits)
    : impl_(std::make_unique<Impl>(storage, limits)) {}

NoteWriteGroup::~NoteWriteGroup() {
  try {
    commit();
  } catch (...) {
    // Rolled back by commit: the group's notes stay scheduled for the next run.
  }
}

void NoteWriteGroup::add_packed_note(const Note& note, const std::string& packed) {
  Impl& g = *impl_;
  g.view.check_thread();
  if (exactly_debug()) logger()->debug("Adding/updating note {}", log_format_note(note));
  storage_detail::check_storable(packed);
  try {
    if (!g.writer) {
      g.group.open();
      g.writer.emplace(*g.view.db);
    }
    g.writer->write(note, packed);
  } catch (...) {
    // A statement that failed may have left its note half-written: nothing
    // of the group is kept.
    g.roll_back();
    throw;
  }
  g.guids.push_back(note.guid);
  if (g.group.count(1)) commit();
}

void NoteWriteGroup::commit() {
  Impl& g = *impl_;
  if (!g.writer) return;
  g.view.check_thread();
  g.writer.reset();
  try {
    g.group.commit();
  } catch (...) {
    g.roll_back();
    throw;
  }
  for (const std::string& guid : g.guids) logger()->debug("Added note [{}]", guid);
  g.guids.clear();
}

std::optional<std::chrono::steady_clock::time_point> NoteWriteGroup::due() const {
  return impl_->group.due();
}

std::size_t NoteWriteGroup::size() const { return impl_->guids.size(); }

}  // namespace tessarch
