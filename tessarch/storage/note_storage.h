#pragma once
// The note database: one SQLite file holding one account's backup.
//
// `SqliteStorage` owns (shares) one connection; the views `NoteBookStorage`,
// `NoteStorage` and `ConfigStorage` are cheap handles over the same
// connection, made anew by each accessor call. The connection is closed when
// the last storage, view or lazy sequence holding it is destroyed.
//
// Threads: a connection opened by this module serves only the thread that
// opened it. Every operation (and every step of a lazy sequence) made on any
// other thread fails with `ForeignThreadError` before touching the database.
//
// Transactions: every operation is one scope. A writing operation begins a
// deferred transaction before its first writing statement, commits when it
// ends normally and rolls back when a failure ends it (the failure passes on
// unchanged), so a failure at any item of a list leaves none of its items
// written. Reading operations begin no transaction. A NoteWriteGroup (below)
// is the one scope that spans calls: the notes of a group share one
// transaction.
//
// Failures: SQLite failures (busy after the 5 s time-out included) pass on as
// SQLite::Exception. Module failures use the kinds of tessarch/core/errors.h.
//
// Previous copies: scheduling a stored note again (a newer version is on the
// service) moves its stored copy into the table `notes_previous`, in the same
// transaction, and leaves the `notes` row scheduled exactly as before (guid,
// title, notebook guid; no stored note), so any reader of `notes` alone still
// sees a note to download. Until the new copy is stored (which removes the
// previous one in the same transaction) the previous copy is read, counted and
// exported in the note's place, in the notebook its `notes` row names. A
// previous copy whose `notes` row is stored, or gone, is ignored. Databases
// without that table are read as they are; the first writer that needs the
// table creates it.

#include <SQLiteCpp/Database.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edam/Types_types.h"
#include "tessarch/core/errors.h"

namespace tessarch {

// The schema script: five tables (`notes_previous` beside the four tables of
// older versions), four indexes, all IF NOT EXISTS.
extern const char* const DB_SCHEMA;

// A schema rebuild emptied notebooks and notes; a full resync is needed.
// Carries no message.
class DatabaseResyncRequiredError : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// A storage (or one of its sequences) was used on a thread other than the one
// that opened its connection. The database was not touched.
class ForeignThreadError : public std::runtime_error, public TracedFailure {
 public:
  using std::runtime_error::runtime_error;
};

// A note still to be downloaded. `linked_notebook_guid` is absent for notes of
// the account's own notebooks. `expected_size` is the record size its
// metadata announced when it was scheduled (expected_record_size); absent for
// a row scheduled without it (by a release that does not keep it).
struct NoteForSync {
  std::string guid;
  std::string title;
  std::optional<std::string> linked_notebook_guid;
  std::optional<std::uint64_t> expected_size;

  bool operator==(const NoteForSync&) const = default;
};

// The stored form of a note (pack_note, unpack_note) is in
// note_storage_codec.h.

// The record size expected for a note, in bytes: its encoded size plus, for
// each body it lacks (content, resource data, recognition, alternate data)
// but declares the size of, that size and the body's field header and
// length. For a note's metadata from a sync chunk this is the encoded size of
// the whole note; for a downloaded note, its encoded size.
std::uint64_t expected_record_size(const evernote::edam::Note& note);

// ---- Lazy sequences ----------------------------------------------------------
// A single-pass input range. Nothing is read until the first item is requested
// (begin()); each ++ requests the next item. The sequence holds its source
// (view, statement) until the items are exhausted, a step fails, or the
// sequence is destroyed. A failing step throws out of begin()/++ and ends the
// sequence. `*it` refers to the item held by the sequence; it stays valid until
// the next request (consumers may move it out).
template <typename T>
class LazySequence {
 public:
  // Yields the next item into `out`, or returns false at the end.
  class Source {
   public:
    virtual ~Source() = default;
    virtual bool next(T& out) = 0;
  };

  explicit LazySequence(std::unique_ptr<Source> source) : source_(std::move(source)) {}
  LazySequence(LazySequence&&) noexcept = default;
  LazySequence& operator=(LazySequence&&) noexcept = default;
  LazySequence(const LazySequence&) = delete;
  LazySequence& operator=(const LazySequence&) = delete;

  class iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using iterator_concept = std::input_iterator_tag;

    iterator() = default;
    explicit iterator(LazySequence* seq) : seq_(seq) {}
    T& operator*() const { return *seq_->current_; }
    T* operator->() const { return &*seq_->current_; }
    iterator& operator++() {
      seq_->pull();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return seq_ == nullptr || !seq_->current_; }

   private:
    LazySequence* seq_ = nullptr;
  };

  iterator begin() {
    if (!started_) {
      started_ = true;
      pull();
    }
    return iterator(this);
  }
  std::default_sentinel_t end() const { return {}; }

 private:
  // The item is made in place: the records have no move operations, so a
  // hand-over would copy a whole note.
  void pull() {
    current_.reset();
    if (!source_) return;
    try {
      current_.emplace();
      if (source_->next(*current_)) return;
    } catch (...) {
      current_.reset();
      source_.reset();
      throw;
    }
    current_.reset();
    source_.reset();  // exhausted: end the scope now, not at destruction
  }

  std::unique_ptr<Source> source_;
  std::optional<T> current_;
  bool started_ = false;
};

using NotebookSequence = LazySequence<evernote::edam::Notebook>;
using NoteSequence = LazySequence<evernote::edam::Note>;

// ---- Storage -----------------------------------------------------------------

class ConfigStorage;
class NoteStorage;
class NoteBookStorage;

namespace storage_detail {
class WriteScope;  // the transaction scope of every writing operation
}  // namespace storage_detail

// Opens an existing database file read-write (never creates one) with a 5 s
// busy time-out and no PRAGMA, bound to the calling thread. Fails with
// FileNotFoundError "Database file does not exist." when nothing is there.
std::shared_ptr<SQLite::Database> open_connection(const std::filesystem::path& database_path);

// Settings rows (name, value) written into a new database as it is made.
using SettingsRows = std::vector<std::pair<std::string, std::string>>;

// Creates a new database at the path: a file of mode 0600 holding the schema
// and the given settings rows (none by default).
//
// The creation is atomic: the file is built under a temporary name in the
// same directory (".{file name}.{random}.tmp", made exclusively, never
// through a link), schema and rows in one transaction, synced to disk, and
// only then given its name. A failed or interrupted creation leaves nothing at
// the path; the temporaries of creations that were killed are removed by the
// next creation in that directory.
//
// Without `replace`: FileExistsError (no message) when anything exists at the
// path, also when it appeared during the creation; that thing is left
// untouched. With `replace`: whatever file or link is at the path is replaced
// only once the new database is complete; a directory there makes the
// creation fail with std::filesystem::filesystem_error.
void initialize_db(const std::filesystem::path& database_path, const SettingsRows& settings = {},
                   bool replace = false);

namespace detail {
// Test seam: when set, called at each step of initialize_db ("file",
// "schema", "settings", "written", "publish"); a failure thrown from it stands
// for a failure of that step.
extern std::function<void(std::string_view step)> db_creation_hook;
// Test seam: when set, called after each step of upgrade_db that runs for the
// version ("drop notebooks", "drop notes", "schema", "linked usn" for 0;
// "idx_notes_title" below 3; "notebooks_linked" below 4; "idx_notes_raw_null"
// below 5; "DB_VERSION" always; "USN" for 0); a failure thrown from it stands
// for a failure of that step.
extern std::function<void(std::string_view step)> db_upgrade_hook;
}  // namespace detail

// What a version check does with a database of version 0: only an operation
// that downloads everything again may empty it (`reset`); every other use
// leaves the file as it is (`refuse`).
enum class VersionZero { reset, refuse };

class SqliteStorage {
 public:
  // Opens the file (see open_connection).
  explicit SqliteStorage(const std::filesystem::path& database);
  // Adopts an open connection unchanged. A connection made by open_connection
  // keeps its owning thread; others are not thread-checked.
  explicit SqliteStorage(std::shared_ptr<SQLite::Database> database);

  // Each call makes a new view over the same connection.
  ConfigStorage config() const;
  NoteStorage notes() const;
  NoteBookStorage notebooks() const;

  // Brings an older schema up to config::CURRENT_DB_VERSION. Version 0 (no
  // DB_VERSION row) throws DatabaseResyncRequiredError: with
  // VersionZero::reset only after emptying notebooks and notes and writing
  // DB_VERSION "5" and USN "0"; with VersionZero::refuse without writing
  // anything. A DB_VERSION that is not a decimal integer fails with
  // ValueError; a version newer than this program knows fails with ValueError
  // and nothing is written.
  void check_version(VersionZero on_version_zero = VersionZero::reset);
  // The upgrade steps for `db_version` (below 5), all in one transaction: a
  // failure at any step leaves the database as it was. Version 0 empties
  // notebooks and notes (with their previous copies), sets every linked
  // notebook's usn back to 0 so that shared notebooks are read again from
  // their start, and writes USN "0".
  void upgrade_db(int db_version);

  // Throws ForeignThreadError when called off the connection's thread.
  void check_thread() const;

  std::shared_ptr<SQLite::Database> db;
};

// Notebook rows and linked-notebook rows.
class NoteBookStorage : public SqliteStorage {
 public:
  using SqliteStorage::SqliteStorage;

  void add_notebooks(const std::vector<evernote::edam::Notebook>& notebooks);
  // Every notebook, in SQLite's row order; guid, name and stack set (stack
  // unset when null).
  NotebookSequence iter_notebooks();
  // Active notes of the notebook, previous copies included.
  std::int64_t get_notebook_notes_count(const std::string& notebook_guid);
  // The notebook guids that active notes (previous copies included) name but
  // that no notebook row holds (a notebook that never arrived, a database
  // restored with a mismatched journal), in code-point order. Notes without
  // any notebook guid are not listed.
  std::vector<std::string> get_missing_notebook_guids();
  // The notebooks with every note row of theirs (scheduled or stored), all
  // in one transaction. The notes' stored copies are kept as their previous
  // copies, which no reader sees unless a note of that guid is scheduled
  // again (then they are read in its place, as any previous copy is);
  // expunge_stale_previous_copies drops the others.
  void expunge_notebooks(const std::vector<std::string>& guids);
  // The link row's usn becomes 0, also when the row existed.
  void add_linked_notebook(const evernote::edam::LinkedNotebook& l_notebook,
                           const evernote::edam::Notebook& notebook);
  // ValueError "No local notebooks found for linked notebook {guid}" when the
  // link or its notebook row is missing.
  evernote::edam::Notebook get_notebook_by_linked_guid(const std::string& l_notebook_guid);
  // 0 when there is no row.
  std::int64_t get_linked_notebook_usn(const std::string& l_notebook_guid);
  // No row: nothing changes, no failure.
  void set_linked_notebook_usn(const std::string& l_notebook_guid, std::int64_t usn);
  void expunge_linked_notebooks(const std::vector<std::string>& guids);
};

// Told of a stored note that cannot be read: its row's guid and title (empty
// when null) and the failure of decoding it.
using UnreadableNoteHandler = std::function<void(const std::string& guid, const std::string& title,
                                                 const std::exception& failure)>;
// Told of each note that a sequence hands out from its previous copy, as its
// new copy is not stored yet.
using PreviousCopyHandler = std::function<void(const evernote::edam::Note& note)>;

// Note rows: scheduling, storing, reading, counting, deleting.
class NoteStorage : public SqliteStorage {
 public:
  using SqliteStorage::SqliteStorage;

  // Writes scheduled rows (guid, title, notebook guid, the record size the
  // note's metadata announces; no stored note). The
  // stored copy of a note that was stored keeps being read as its previous
  // copy; a note already scheduled keeps the previous copy it has. The copy is
  // made in pieces, so a large note is never held in memory here.
  void add_notes_for_sync(const std::vector<evernote::edam::Note>& notes);
  // Packs the note (before the transaction), then writes the stored row and
  // drops its previous copy. Notes packed already (as the download packs
  // them) are stored through a NoteWriteGroup.
  void add_note(const evernote::edam::Note& note);
  // The notebook's active notes, whole, by title in code-point order, each
  // from its stored copy or else from its previous copy (`on_previous` is told
  // of those). Fails at a listed note that has neither any more (KeyError) or
  // that does not unpack (ValueError). With `on_unreadable`, a note that does
  // not unpack is handed to it instead and the sequence goes on with the next
  // note.
  NoteSequence iter_notes(const std::string& notebook_guid,
                          UnreadableNoteHandler on_unreadable = {},
                          PreviousCopyHandler on_previous = {});
  // Every note in the trash, whole, by title under NOCASE; listed first, then
  // read one at a time as iter_notes does.
  NoteSequence iter_notes_trash(UnreadableNoteHandler on_unreadable = {},
                                PreviousCopyHandler on_previous = {});
  // Every scheduled note, once per matching link row.
  std::vector<NoteForSync> get_notes_for_sync();
  // The notes and their previous copies.
  void expunge_notes(const std::vector<std::string>& guids);
  void expunge_notes_by_notebook(const std::string& notebook_guid);
  // Drops the previous copies that no scheduled note needs: those of notes
  // that were stored or removed without them (by an earlier release that
  // does not know them), and those expunge_notebooks kept for notes that were
  // not scheduled again.
  void expunge_stale_previous_copies();
  // Active (true) or trashed (false) notes, previous copies included.
  std::int64_t get_notes_count(bool is_active = true);
  // The listing that iter_notes reads its notes by: the guids of the
  // notebook's active notes (previous copies included), sorted by title
  // (stable, code-point order). Only the storage benchmark asks for it alone,
  // to know the order in which iter_notes hands the notes out.
  std::vector<std::string> _get_notes_by_notebook(const std::string& notebook_guid);
};

// When a group of stored notes is committed: once it holds `notes` notes or
// is `age` old, whichever comes first. A WriteGroup counts its items as
// notes.
struct NoteGroupLimits {
  std::size_t notes = 200;
  std::chrono::milliseconds age{1000};
};

// One transaction held open across storage operations, so that many writes
// share one transaction, and so one sync of the disk. Every storage operation
// called while a group is open joins its transaction (it begins none of its
// own and commits nothing), so a kill before the group's commit leaves none
// of the group's writes, and every group committed before stays whole. The
// group is committed once it holds `limits.notes` items or is `limits.age`
// old, whichever comes first.
//
// Failures: a failure of a write of the group rolls the whole open group
// back and passes on unchanged. The destructor commits the open group, so
// that the writes made before a failure elsewhere (a service call, a stop)
// stay; a failure of that commit rolls the group back and is not reported.
// Call commit() at the normal end to see it. Every call is made on the
// connection's thread. Opened while the connection has a transaction open
// already, the group joins that one and leaves it to its owner.
class WriteGroup {
 public:
  explicit WriteGroup(const SqliteStorage& storage, NoteGroupLimits limits = {});
  ~WriteGroup();
  WriteGroup(const WriteGroup&) = delete;
  WriteGroup& operator=(const WriteGroup&) = delete;

  // Runs `write` inside the open group, opening one when none is open, and
  // counts `items` into it; then commits the group when it is full or due.
  // A failure of `write` rolls the whole open group back and passes on.
  void add(std::size_t items, const std::function<void()>& write);
  // Opens a group when none is open.
  void open();
  // Counts `items` into the open group; true when it is now full or due.
  bool count(std::size_t items);
  // Commits the open group; nothing when none is open. A failed commit rolls
  // the group back and passes on.
  void commit();
  // Ends the open group without its writes.
  void roll_back();
  bool is_open() const { return scope_ != nullptr; }
  // The latest time at which the open group is to be committed; none while
  // no group is open.
  std::optional<std::chrono::steady_clock::time_point> due() const;
  // The items counted into the open group.
  std::size_t size() const { return items_; }

 private:
  SqliteStorage storage_;
  const NoteGroupLimits limits_;
  std::unique_ptr<storage_detail::WriteScope> scope_;  // while a group is open
  std::chrono::steady_clock::time_point opened_;
  std::size_t items_ = 0;
};

// Lets the connection's page cache grow to `kib` KiB while the scope lives
// (SQLite's default is 2 MiB), then gives it back the size it had. A group
// that writes many rows keyed by guid changes index pages all over the
// table: in a cache that holds them, each page is written to the journal
// once per group rather than spilled to the file (with a sync of the
// journal) and read back. Only this connection's memory changes, never the
// file.
class PageCacheScope {
 public:
  PageCacheScope(const SqliteStorage& storage, std::int64_t kib);
  ~PageCacheScope();
  PageCacheScope(const PageCacheScope&) = delete;
  PageCacheScope& operator=(const PageCacheScope&) = delete;

 private:
  SqliteStorage storage_;
  std::int64_t previous_ = 0;  // as `PRAGMA cache_size` gives it
};

// Stores downloaded notes in groups: one transaction, and so one sync of the
// disk, for many notes. Each note is written whole into the open group, its
// previous copy dropped with it; the group's notes become stored together at
// its commit. A kill before then leaves every note of the group scheduled
// (with the previous copy it had), to be downloaded again; the groups
// committed before stay.
//
// Lines: "Adding/updating note ..." as a note is written, "Added note [...]"
// for each of the group's notes once the group is committed.
//
// Failures: a database failure while a note is written or the group is
// committed rolls the whole open group back and passes on unchanged. A note
// too large for the database fails with ValueError before anything is
// written, and the open group stays as it was.
//
// The destructor commits the open group, so that the notes written before a
// stop or a failure elsewhere stay stored; a failure of that commit rolls the
// group back and is not reported. Call commit() at the normal end to see it.
// Every call is made on the connection's thread.
class NoteWriteGroup {
 public:
  explicit NoteWriteGroup(const NoteStorage& storage, NoteGroupLimits limits = {});
  ~NoteWriteGroup();
  NoteWriteGroup(const NoteWriteGroup&) = delete;
  NoteWriteGroup& operator=(const NoteWriteGroup&) = delete;

  // Writes the stored row of the note (`packed` by pack_note(note)) into the
  // open group, opening one when none is open, and commits the group when it
  // is full or due.
  void add_packed_note(const evernote::edam::Note& note, const std::string& packed);
  // Commits the open group; nothing when none is open.
  void commit();
  // The latest time at which the open group is to be committed; none while
  // no group is open.
  std::optional<std::chrono::steady_clock::time_point> due() const;
  // The notes written into the open group.
  std::size_t size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Settings rows. Logs nothing, so no value reaches the log.
class ConfigStorage : public SqliteStorage {
 public:
  using SqliteStorage::SqliteStorage;

  void set_config_value(const std::string& name, const std::string& config_value);
  // KeyError "Config ID {name} not found in database!" when there is no row.
  std::string get_config_value(const std::string& name);
};

}  // namespace tessarch
