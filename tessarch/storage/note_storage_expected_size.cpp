// The record size a scheduled note's metadata announces, and the column of
// the notes rows that keeps it until the note is downloaded.

#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tessarch/storage/note_storage_internal.h"

namespace tessarch {

namespace {

// A string field the binary protocol writes: type, id, length, bytes.
constexpr std::uint64_t kStringFieldHeader = 1 + 2 + 4;

void add_missing_body(std::uint64_t& size, const evernote::edam::Data& data) {
  if (!data.__isset.body && data.__isset.size && data.size > 0)
    size += kStringFieldHeader + static_cast<std::uint64_t>(data.size);
}

}  // namespace

std::uint64_t expected_record_size(const evernote::edam::Note& note) {
  std::uint64_t size = encoded_note_size(note);
  if (!note.__isset.content && note.__isset.contentLength && note.contentLength > 0)
    size += kStringFieldHeader + static_cast<std::uint64_t>(note.contentLength);
  if (note.__isset.resources) {
    for (const auto& resource : note.resources) {
      if (resource.__isset.data) add_missing_body(size, resource.data);
      if (resource.__isset.recognition) add_missing_body(size, resource.recognition);
      if (resource.__isset.alternateData) add_missing_body(size, resource.alternateData);
    }
  }
  return size;
}

namespace storage_detail {

bool has_expected_sizes(SQLite::Database& db) {
  SQLite::Statement stmt(db,
                         "select count(*) from pragma_table_info('notes') where "
                         "name='expected_size'");
  stmt.executeStep();
  return stmt.getColumn(0).getInt() != 0;
}

void add_expected_sizes(SQLite::Database& db) {
  if (!has_expected_sizes(db)) db.exec("ALTER TABLE notes ADD COLUMN expected_size INTEGER");
}

}  // namespace storage_detail

}  // namespace tessarch
