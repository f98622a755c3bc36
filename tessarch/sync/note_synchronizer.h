#pragma once
// The synchroniser: one sync run brings the note database up to date with the
// account behind a verified `EvernoteClientSync`.
//
// Threads: `NoteSynchronizer::sync` runs on the calling thread (the sync
// thread), which makes every service call except the note downloads and is
// the only thread that touches the database. During the download step a pool
// of `max_download_workers` threads downloads the scheduled notes and hands
// each one to a pool of packers (Thrift encoding + xz; as many threads, at
// most one per core), so that a download thread asks for its next note while
// the last one is packed, and storing on the sync thread is only the row
// write. A note counts against the budget from its admission, through its
// wait for a packer and its packing, until it is stored. The sync thread stores the notes in
// groups, one transaction each (NoteWriteGroup: up to 200 notes or 1 s),
// and commits a group at the latest when it comes due, when a slice ends and
// when the step is left. The pool threads share with the sync thread only the
// worker's stop flag, the download budget and the results of their notes.
//
// The chunk phases apply the chunks in groups (a WriteGroup of up to 2000
// entries or 1 s): each chunk's expunges, notebooks, scheduled notes and its
// recorded USN (the account's, or the linked notebook's) are written into the
// open group, and the group's chunks become applied together at its commit.
// The recorded USN so never names a chunk whose rows are not stored; a kill
// loses at most the open group, whose chunks the next run reads again. A
// failure while a chunk is written rolls the open group back; a failure of a
// service call between chunks commits it.
//
// Connection: the download threads' clients reach the service with the
// ConnectionOptions of the synchroniser's client, whose max_reply_size also
// bounds each note's reply in the download budget.
//
// Ownership: the client and the storage are the caller's and must outlive the
// synchroniser. One synchroniser serves one run: its counters are never reset
// and its download worker stays stopped after an aborted download.
//
// Failures: every failure of a run reaches the caller of `sync` unchanged,
// except that a refused token becomes the account failure
// (ProgramTerminatedError). Local failures do not end the run: a note that
// the service no longer has, and a linked notebook that is no longer
// accessible, are logged (WARNING) and left scheduled. A note whose download
// fails on its own (note_synchronizer_failures.h) is logged (ERROR, with its
// title, guid and the reason) and left scheduled with the copy it has; the
// download goes on, and the run, once it is through, fails with
// NotesNotDownloadedError counting those notes. The notes are taken spread
// over their list (spread_order), and a streak of such failures (notes next
// to one another in that order) ends the download at once, with NotesNotDownloadedError
// counting every note not stored. A failure of the whole run ends the download step: it logs it
// (CRITICAL, with the note's title) and the abort (WARNING), and returns only
// after every submitted task has ended.
//
// Stop: a stop request of the sync thread's current StopSignal ends the run
// with OperationStopped, like an interrupt: service calls in flight are
// aborted, the download tasks (which take the sync thread's signal with them)
// end without a service call once it is set, the sync thread sees it within
// a tenth of a second while it waits for a note (even when every note is
// downloaded and only waits for a packer), and the download step takes its
// abort path without the CRITICAL line. What was stored stays (the open group
// of stored notes is committed); the next run goes on from there. A kill
// loses at most that open group, whose notes stay scheduled.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "edam/NoteStore_types.h"
#include "edam/Types_types.h"
#include "tessarch/client/evernote_client_sync.h"
#include "tessarch/client/evernote_client_util.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/sync/download_pool.h"
#include "tessarch/sync/note_synchronizer_budget.h"
#include "tessarch/sync/note_synchronizer_failures.h"

namespace tessarch {

class ProgressBar;

// Notes submitted to the download pool at once (one slice).
inline constexpr std::size_t THREAD_CHUNK_SIZE = 1000;

// The token's account is not the account recorded in the database. what() is
// "('{local_user}', '{remote_user}')".
class WrongAuthUserError : public std::runtime_error, public TracedFailure {
 public:
  WrongAuthUserError(std::string local_user, std::string remote_user);
  std::string local_user;
  std::string remote_user;
};

// One downloaded note as a task hands it back, ready for the sync thread to
// write: the note's row columns (guid, title, notebook guid, active; its
// bodies are already dropped), its packed form (pack_note) and its claim on
// the budget, released once the row is written.
struct DownloadedNote {
  evernote::edam::Note note;
  std::string packed;
  NoteClientMemoryManager::Claim claim;
};

// A downloaded note waiting to be packed: the note whole and its claim on
// the budget (its record and the room for its stream, and its encoder).
struct ReceivedNote {
  evernote::edam::Note note;
  NoteClientMemoryManager::Claim claim;
};

namespace detail {
// Test seam: when set, called on a packer with each note's guid just before
// the note is packed (after the stop tests).
extern std::function<void(const std::string& note_guid)> before_pack_hook;
}  // namespace detail

// The download task: its call operation runs concurrently on every pool
// thread. Fields other than `stop` are only read after construction; each
// pool thread keeps its own service clients (one per shard and token), which
// reach the service as `options` say; a note's reply is bounded by their
// max_reply_size too.
class NoteClientWorker {
 public:
  using ClientMap = std::map<std::string, std::unique_ptr<EvernoteClientSync>>;

  NoteClientWorker(std::string token, std::string backend, int network_error_retry_count,
                   int max_chunk_results, std::int64_t download_cache_memory_limit,
                   ConnectionOptions options);
  NoteClientWorker(const NoteClientWorker&) = delete;
  NoteClientWorker& operator=(const NoteClientWorker&) = delete;

  // Downloads one note whole (tag names filled in) with this thread's client
  // for the credentials (`auth_data` for a linked notebook's notes, absent for
  // the account's own) and packs it. Waits first until the budget admits it,
  // with the claim of the largest reply taken for `expected_size` (the record
  // size its metadata gave); without one, the note's metadata is read first
  // (announced_size). Throws WorkerStopException without a service call once
  // `stop` is set, and OperationStopped once the calling thread's stop signal
  // is. The result carries the note's claim on the budget.
  DownloadedNote operator()(const std::string& note_id,
                            const std::optional<NotebookAuth>& auth_data,
                            std::optional<std::uint64_t> expected_size = std::nullopt);
  // The two halves of the call operation: the download (on a download
  // thread), and the packing of what it received (on a packer). `pack`
  // throws WorkerStopException once `stop` is set, and OperationStopped once
  // the calling thread's stop signal is, without packing; the note's claim
  // then goes with it.
  std::unique_ptr<ReceivedNote> receive(const std::string& note_id,
                                        const std::optional<NotebookAuth>& auth_data,
                                        std::optional<std::uint64_t> expected_size = std::nullopt);
  DownloadedNote pack(std::unique_ptr<ReceivedNote> received);
  // Up to five attempts on replies that cannot be decoded; then
  // NoteDownloadFailedError "Failed to download note [{note_id}] after 5 attempts!".
  evernote::edam::Note download_note(EvernoteClientSync& client, const std::string& note_id);
  // The record size the note's metadata announces (get_note_metadata), read
  // under a claim of the most a metadata reply may take
  // (kNoteMetadataReplyBound), given back once the size is known.
  std::uint64_t announced_size(EvernoteClientSync& client, const std::string& note_id);

  // The calling thread's clients of this worker (empty at the first access).
  ClientMap& clients();

  // The stop signal the download tasks run under: linked to the signal
  // current on the thread that first asks (the run's), and set by abort().
  std::shared_ptr<StopSignal> task_stop_signal();
  // The abort of the download: sets `stop`, and ends the calls in flight and
  // their retry pauses as a stop request does.
  void abort();

  std::atomic<bool> stop{false};
  const std::string token;
  const std::string backend;
  const int network_error_retry_count;
  const int max_chunk_results;
  const ConnectionOptions options;
  NoteClientMemoryManager memory_manager;

 private:
  // Tells this worker's per-thread data apart from that of other workers that
  // ran on the same thread.
  const std::uint64_t id_;
  std::mutex task_stop_mutex_;
  std::shared_ptr<StopSignal> task_stop_;
};

class NoteSynchronizer {
 public:
  // Makes no service call and no database access.
  // `download_cache_memory_limit` in megabytes.
  NoteSynchronizer(EvernoteClientSync& note_client, SqliteStorage& note_storage,
                   int max_download_workers, std::int64_t download_cache_memory_limit);
  NoteSynchronizer(const NoteSynchronizer&) = delete;
  NoteSynchronizer& operator=(const NoteSynchronizer&) = delete;

  // The whole run. A service error that refuses the token (expired, revoked,
  // invalid) becomes ProgramTerminatedError with the text of
  // raise_auth_error; every other failure passes through unchanged
  // (WrongAuthUserError before anything is written).
  void sync();

  std::int64_t _count_updated_notebooks = 0;
  std::int64_t _count_updated_notes = 0;
  std::int64_t _count_expunged_notebooks = 0;
  std::int64_t _count_expunged_linked_notebooks = 0;
  std::int64_t _count_expunged_notes = 0;

  EvernoteClientSync& note_client;
  SqliteStorage& storage;
  const int max_download_workers;
  NoteClientWorker note_worker;
  std::map<std::string, NotebookAuth> linked_notebooks_auth;

  // Where the progress displays write, asked each time one opens;
  // get_progress_output() unless replaced.
  std::function<std::unique_ptr<std::ostream>()> progress_output;
  // When a group of applied chunks is committed (entries of the chunks:
  // notes, notebooks and expunged guids, at least one per chunk).
  NoteGroupLimits chunk_group_limits{2000, std::chrono::seconds(1)};

 private:
  // Scheduled notes that the service no longer had when they were
  // downloaded; they stay scheduled.
  std::int64_t _count_gone_notes = 0;
  // Scheduled notes whose download failed on its own; they stay scheduled.
  NoteFailures _note_failures;
  // The notes of the download step, and the position in its order of the
  // slice being downloaded.
  std::size_t _notes_to_download = 0;
  std::size_t _slice_start = 0;

  void _sync();
  void _authorize_linked_notebooks_for_notes(const std::vector<NoteForSync>& notes_to_sync);
  void _raise_on_wrong_user();
  void _sync_chunks();
  void _sync_linked_notebook(const evernote::edam::LinkedNotebook& l_notebook);
  void _process_chunk(const evernote::edam::SyncChunk& chunk);
  void _expunge(const std::vector<std::string>* expunged_notebooks,
                const std::vector<std::string>* expunged_notes,
                const std::vector<std::string>* expunged_linked_notebooks);
  void _expunge_linked_assoc(const std::string& l_notebook_guid);
  void _download_scheduled_notes(const std::vector<NoteForSync>& notes_to_sync);
  void _process_download_chunk(DownloadPool& executor, DownloadPool& packers,
                               ProgressBar& notes_bar, const std::vector<NoteForSync>& notes_chunk);
  // What a failed download means (note_synchronizer_failures.h): returns for
  // a note that is gone or failed on its own (logged, left scheduled); throws
  // the failure for the whole run, and for the note that completes a streak
  // of such failures.
  void _on_download_failure(const NoteForSync& note, std::size_t position,
                            const std::exception_ptr& failure, ProgressBar& notes_bar);
};

}  // namespace tessarch
