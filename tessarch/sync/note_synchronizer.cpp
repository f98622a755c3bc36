// The sync run: user check, the account's chunks, the linked notebooks'
// chunks, expunges, access to linked notebooks and the report. The download
// step lives in note_synchronizer_download.cpp.

#include "tessarch/sync/note_synchronizer.h"

#include <spdlog/fmt/fmt.h>

#include <charconv>
#include <set>
#include <system_error>

#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/errors.h"
#include "tessarch/core/logging.h"
#include "tessarch/core/progress_bar.h"

namespace tessarch {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = logging::get("tessarch.note_synchronizer");
  return log;
}

// The settings row `USN` as a decimal integer; anything else is a ValueError.
std::int64_t parse_usn(const std::string& text) {
  std::int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') ++first;  // int() accepts a leading sign
  auto [ptr, ec] = std::from_chars(first, last, value);
  if (text.empty() || ec != std::errc() || ptr != last) {
    throw ValueError(fmt::format("USN is not a decimal integer: '{}'", text));
  }
  return value;
}

// The page cache of the chunk phases: the index pages that a group of
// chunks changes (guids land all over the notes' indexes) stay in memory
// until its commit. Enough for the metadata of about 100,000 notes.
constexpr std::int64_t kChunkPhaseCacheKiB = 32 * 1024;

// What a chunk counts in its group: its entries, at least one.
std::size_t chunk_entries(const evernote::edam::SyncChunk& chunk) {
  return 1 + chunk.expungedNotebooks.size() + chunk.expungedNotes.size() +
         chunk.expungedLinkedNotebooks.size() + chunk.notebooks.size() + chunk.notes.size();
}

}  // namespace

WrongAuthUserError::WrongAuthUserError(std::string local_user_, std::string remote_user_)
    : std::runtime_error(fmt::format("('{}', '{}')", local_user_, remote_user_)),
      local_user(std::move(local_user_)),
      remote_user(std::move(remote_user_)) {}

NoteSynchronizer::NoteSynchronizer(EvernoteClientSync& note_client_, SqliteStorage& note_storage,
                                   int max_download_workers_,
                                   std::int64_t download_cache_memory_limit)
    : note_client(note_client_),
      storage(note_storage),
      max_download_workers(max_download_workers_),
      note_worker(note_client_.token, note_client_.backend, note_client_.network_error_retry_count,
                  note_client_.max_chunk_results, download_cache_memory_limit,
                  note_client_.options),
      progress_output([] { return get_progress_output(); }) {}

namespace {

// The service refused the run's token (or a linked notebook's) part-way: the
// caller sees the same account failure as when the token is checked before
// the run. Other service errors pass on unchanged.
template <typename ServiceError>
void raise_on_auth_error(const ServiceError& e) {
  try {
    raise_auth_error(e);
  } catch (const EvernoteAuthError& auth) {
    throw ProgramTerminatedError(auth.what());
  }
}

}  // namespace

void NoteSynchronizer::sync() {
  try {
    _sync();
  } catch (const evernote::edam::EDAMUserException& e) {
    raise_on_auth_error(e);
    throw;
  } catch (const evernote::edam::EDAMSystemException& e) {
    raise_on_auth_error(e);
    throw;
  }
}

void NoteSynchronizer::_sync() {
  check_download_settings(max_download_workers,
                          note_worker.memory_manager.memory_limit() / (1024 * 1024));
  _raise_on_wrong_user();

  logger()->info("Syncing user notebooks...");
  _sync_chunks();

  const auto& linked_notebooks = note_client.linked_notebooks();
  if (!linked_notebooks.empty()) {
    logger()->info("Syncing linked notebooks...");
    for (const auto& entry : linked_notebooks) _sync_linked_notebook(entry.second);
  }
  // Only now, when every chunk is applied: the copies of the notes of
  // expunged notebooks that no chunk scheduled again (a note moved out of a
  // notebook that then went, a shared notebook linked anew keep theirs), and
  // copies left behind by a release that does not keep them.
  storage.notes().expunge_stale_previous_copies();

  std::vector<NoteForSync> notes_to_sync = storage.notes().get_notes_for_sync();
  if (!notes_to_sync.empty()) {
    logger()->info("{0} note(s) to download...", notes_to_sync.size());
    _authorize_linked_notebooks_for_notes(notes_to_sync);
    // The notes of a linked notebook that is not accessible stay scheduled.
    std::erase_if(notes_to_sync, [&](const NoteForSync& note) {
      return note.linked_notebook_guid && !note.linked_notebook_guid->empty() &&
             linked_notebooks_auth.count(*note.linked_notebook_guid) == 0;
    });
    if (!notes_to_sync.empty()) _download_scheduled_notes(notes_to_sync);
    _count_updated_notes = static_cast<std::int64_t>(notes_to_sync.size()) - _count_gone_notes -
                           static_cast<std::int64_t>(_note_failures.count());
  }

  logger()->info("Updated or added notebooks: {}", _count_updated_notebooks);
  logger()->info("Updated or added notes: {}", _count_updated_notes);
  logger()->info("Expunged notebooks: {}", _count_expunged_notebooks);
  logger()->info("Expunged linked notebooks: {}", _count_expunged_linked_notebooks);
  logger()->info("Expunged notes: {}", _count_expunged_notes);
  // The run went through, but not for every note.
  _note_failures.raise_if_any();
}

void NoteSynchronizer::_authorize_linked_notebooks_for_notes(
    const std::vector<NoteForSync>& notes_to_sync) {
  std::set<std::string> linked_guids;
  for (const auto& note : notes_to_sync) {
    if (note.linked_notebook_guid && !note.linked_notebook_guid->empty()) {
      linked_guids.insert(*note.linked_notebook_guid);
    }
  }
  if (linked_guids.empty()) return;

  logger()->info("Requesting access to {0} linked notebook(s)...", linked_guids.size());
  for (const auto& ln_guid : linked_guids) {
    evernote::edam::Notebook nb = storage.notebooks().get_notebook_by_linked_guid(ln_guid);
    std::optional<NotebookAuth> auth = note_client.auth_linked_notebook(ln_guid, nb.guid);
    if (auth) linked_notebooks_auth.insert_or_assign(ln_guid, *auth);
  }
}

void NoteSynchronizer::_raise_on_wrong_user() {
  std::string remote_user = note_client.user();
  std::string local_user = storage.config().get_config_value("user");
  if (local_user != remote_user) throw WrongAuthUserError(local_user, remote_user);
}

void NoteSynchronizer::_sync_chunks() {
  std::int64_t remote_usn = note_client.get_remote_usn();
  std::int64_t current_usn = parse_usn(storage.config().get_config_value("USN"));

  // The service never lowers its count: a stored USN above it belongs to
  // another history of the account (restored, or the database copied over),
  // so nothing after it would ever come. Read the whole account again; what
  // is stored stays readable while its new copies are downloaded.
  if (current_usn > remote_usn) {
    logger()->warn(
        "Stored USN {} is above the service's update count {}, syncing user notebooks again from "
        "USN 0...",
        current_usn, remote_usn);
    current_usn = 0;
    storage.config().set_config_value("USN", "0");
  }
  if (remote_usn == current_usn) {
    logger()->info("User notebooks are up to date, nothing to sync!");
    return;
  }

  // The display is closed by its destructor when a failure leaves the loop,
  // after the group has committed the chunks applied before it.
  ProgressBar bar(remote_usn - current_usn, progress_output());
  PageCacheScope cache(storage, kChunkPhaseCacheKiB);
  WriteGroup group(storage, chunk_group_limits);
  std::int64_t last_usn = current_usn;
  for (const evernote::edam::SyncChunk& chunk :
       note_client.iter_sync_chunks(static_cast<std::int32_t>(current_usn))) {
    // The chunk and its USN in the same group. A chunk without chunkHighUSN
    // holds nothing and names no position.
    group.add(chunk_entries(chunk), [&] {
      _process_chunk(chunk);
      if (chunk.__isset.chunkHighUSN)
        storage.config().set_config_value("USN", std::to_string(chunk.chunkHighUSN));
    });
    if (!chunk.__isset.chunkHighUSN) continue;
    bar.update(chunk.chunkHighUSN - last_usn);
    last_usn = chunk.chunkHighUSN;
  }
  group.commit();
  bar.close();
}

void NoteSynchronizer::_sync_linked_notebook(const evernote::edam::LinkedNotebook& l_notebook) {
  std::int64_t current_usn = storage.notebooks().get_linked_notebook_usn(l_notebook.guid);

  // As for the account: a stored usn above the notebook's own update count
  // belongs to another history of it, and nothing after it would ever come.
  auto from_start = [&](std::int32_t update_count) {
    logger()->warn(
        "Stored USN {} of linked notebook '{}' [{}] is above its update count {}, syncing it again "
        "from USN 0...",
        current_usn, l_notebook.shareName, l_notebook.guid, update_count);
    storage.notebooks().set_linked_notebook_usn(l_notebook.guid, 0);
  };
  PageCacheScope cache(storage, kChunkPhaseCacheKiB);
  WriteGroup group(storage, chunk_group_limits);
  for (evernote::edam::SyncChunk chunk : note_client.iter_linked_notebook_sync_chunks(
           l_notebook, static_cast<std::int32_t>(current_usn), from_start)) {
    if (chunk.__isset.notebooks) {
      for (auto& notebook : chunk.notebooks) {
        if (l_notebook.__isset.stack) {
          notebook.__set_stack(l_notebook.stack);
        } else {
          notebook.stack.clear();
          notebook.__isset.stack = false;
        }
      }
    }
    // The links (whose usn they set back to 0), the chunk and the notebook's
    // usn in the same group.
    group.add(chunk_entries(chunk), [&] {
      if (chunk.__isset.notebooks) {
        for (const auto& notebook : chunk.notebooks)
          storage.notebooks().add_linked_notebook(l_notebook, notebook);
      }
      _process_chunk(chunk);
      if (chunk.__isset.chunkHighUSN)
        storage.notebooks().set_linked_notebook_usn(l_notebook.guid, chunk.chunkHighUSN);
    });
  }
  group.commit();
}

void NoteSynchronizer::_process_chunk(const evernote::edam::SyncChunk& chunk) {
  _expunge(chunk.__isset.expungedNotebooks ? &chunk.expungedNotebooks : nullptr,
           chunk.__isset.expungedNotes ? &chunk.expungedNotes : nullptr,
           chunk.__isset.expungedLinkedNotebooks ? &chunk.expungedLinkedNotebooks : nullptr);

  if (chunk.__isset.notebooks && !chunk.notebooks.empty()) {
    storage.notebooks().add_notebooks(chunk.notebooks);
    _count_updated_notebooks += static_cast<std::int64_t>(chunk.notebooks.size());
  }
  if (chunk.__isset.notes && !chunk.notes.empty()) {
    storage.notes().add_notes_for_sync(chunk.notes);
  }
}

void NoteSynchronizer::_expunge(const std::vector<std::string>* expunged_notebooks,
                                const std::vector<std::string>* expunged_notes,
                                const std::vector<std::string>* expunged_linked_notebooks) {
  if (expunged_notebooks && !expunged_notebooks->empty()) {
    // The service does not list the notes of an expunged notebook: they go
    // with it.
    storage.notebooks().expunge_notebooks(*expunged_notebooks);
    _count_expunged_notebooks += static_cast<std::int64_t>(expunged_notebooks->size());
  }
  if (expunged_notes && !expunged_notes->empty()) {
    storage.notes().expunge_notes(*expunged_notes);
    _count_expunged_notes += static_cast<std::int64_t>(expunged_notes->size());
  }
  if (expunged_linked_notebooks && !expunged_linked_notebooks->empty()) {
    for (const auto& l_notebook_guid : *expunged_linked_notebooks) {
      _expunge_linked_assoc(l_notebook_guid);
    }
    storage.notebooks().expunge_linked_notebooks(*expunged_linked_notebooks);
    _count_expunged_linked_notebooks +=
        static_cast<std::int64_t>(expunged_linked_notebooks->size());
  }
}

void NoteSynchronizer::_expunge_linked_assoc(const std::string& l_notebook_guid) {
  evernote::edam::Notebook notebook;
  try {
    notebook = storage.notebooks().get_notebook_by_linked_guid(l_notebook_guid);
  } catch (const ValueError&) {
    return;
  }
  // The notebook with its notes, in one transaction.
  storage.notebooks().expunge_notebooks({notebook.guid});
}

}  // namespace tessarch
