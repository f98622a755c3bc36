// The download step of a sync run: the scheduled notes are downloaded on a
// pool of threads, packed there, and stored by the sync thread as each
// download completes, in groups of notes committed together.

#include <spdlog/fmt/fmt.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <algorithm>
#include <exception>
#include <thread>
#include <unordered_map>

#include "edam/Errors_types.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/client/reply_limits.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/errors.h"
#include "tessarch/core/heap_release.h"
#include "tessarch/core/logging.h"
#include "tessarch/core/progress_bar.h"
#include "tessarch/core/stop_signal.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tessarch/sync/note_synchronizer.h"
#include "tessarch/sync/note_synchronizer_failures.h"

namespace tessarch {

namespace {

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = logging::get("tessarch.note_synchronizer");
  return log;
}

// The packers of a download step: as many as there are download threads,
// but no more than the cores (a large note's packing uses several of them
// itself).
std::size_t pack_threads(int download_workers) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(cores, 1, static_cast<std::size_t>(std::max(1, download_workers)));
}

std::uint64_t next_worker_id() {
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// A reply whose bytes do not decode: it ends inside a value, or it is no
// Thrift message of the expected form at all.
bool is_undecodable_reply(const std::exception& e) {
  using apache::thrift::protocol::TProtocolException;
  using apache::thrift::transport::TTransportException;
  if (dynamic_cast<const TProtocolException*>(&e) != nullptr) return true;
  const auto* transport = dynamic_cast<const TTransportException*>(&e);
  return transport != nullptr && transport->getType() == TTransportException::END_OF_FILE;
}

// The columns of a stored row (guid, title, notebook guid, active), moved out
// of a downloaded note whose bodies are dropped with it.
evernote::edam::Note row_fields(evernote::edam::Note&& note) {
  evernote::edam::Note row;
  if (note.__isset.guid) row.__set_guid(std::move(note.guid));
  if (note.__isset.title) row.__set_title(std::move(note.title));
  if (note.__isset.notebookGuid) row.__set_notebookGuid(std::move(note.notebookGuid));
  if (note.__isset.active) row.__set_active(note.active);
  note = evernote::edam::Note{};
  return row;
}

// How often the sync thread, waiting for a note, looks at the run's stop
// request.
constexpr auto kStopLookInterval = std::chrono::milliseconds(100);

// The next completed download to store. When the open group of stored notes
// comes due while the sync thread waits for one, the group is committed
// then: its notes do not wait for a slow download to become stored. A stop
// request ends the wait (OperationStopped) even when no task is left to fail
// with it: every note may be downloaded and waiting for the packers, which
// finish the note they hold first.
std::optional<std::size_t> next_to_store(AsCompleted<DownloadedNote>& completed,
                                         NoteWriteGroup& group) {
  for (;;) {
    if (stop_requested()) throw OperationStopped();
    auto deadline = std::chrono::steady_clock::now() + kStopLookInterval;
    const auto due = group.due();
    if (due && *due < deadline) deadline = *due;
    if (completed.wait_until(deadline)) return completed.next();
    if (due && std::chrono::steady_clock::now() >= *due) group.commit();
  }
}

}  // namespace

// ---- NoteClientWorker ----------------------------------------------------------

NoteClientWorker::NoteClientWorker(std::string token_, std::string backend_,
                                   int network_error_retry_count_, int max_chunk_results_,
                                   std::int64_t download_cache_memory_limit,
                                   ConnectionOptions options_)
    : token(std::move(token_)),
      backend(std::move(backend_)),
      network_error_retry_count(network_error_retry_count_),
      max_chunk_results(max_chunk_results_),
      options(std::move(options_)),
      memory_manager(download_cache_memory_limit, &stop),
      id_(next_worker_id()) {}

NoteClientWorker::ClientMap& NoteClientWorker::clients() {
  // Per thread, per worker: a pool thread's clients end with the thread.
  thread_local std::unordered_map<std::uint64_t, ClientMap> note_clients;
  return note_clients[id_];
}

std::shared_ptr<StopSignal> NoteClientWorker::task_stop_signal() {
  std::lock_guard lock(task_stop_mutex_);
  if (!task_stop_) task_stop_ = StopSignal::linked_to(current_stop_signal());
  return task_stop_;
}

void NoteClientWorker::abort() {
  stop = true;
  task_stop_signal()->request_stop();
}

DownloadedNote NoteClientWorker::operator()(const std::string& note_id,
                                            const std::optional<NotebookAuth>& auth_data,
                                            std::optional<std::uint64_t> expected_size) {
  return pack(receive(note_id, auth_data, expected_size));
}

std::unique_ptr<ReceivedNote> NoteClientWorker::receive(
    const std::string& note_id, const std::optional<NotebookAuth>& auth_data,
    std::optional<std::uint64_t> expected_size) {
  // The run was asked to stop: a task not yet started ends at once.
  if (stop_requested()) throw OperationStopped();

  const NotebookAuth auth = auth_data ? *auth_data : NotebookAuth{token, ""};
  const std::string client_key = auth.shard + auth.token;

  ClientMap& thread_clients = clients();
  auto it = thread_clients.find(client_key);
  if (it == thread_clients.end()) {
    auto client = std::make_unique<EvernoteClientSync>(
        backend, auth.token, network_error_retry_count, max_chunk_results, options);
    if (!auth.shard.empty()) {
      client->shard = auth.shard;
      client->shared_mode = true;
    }
    it = thread_clients.emplace(client_key, std::move(client)).first;
  }
  EvernoteClientSync& client = *it->second;

  // A note whose scheduled row gives no size (scheduled by a release that
  // did not keep it) is asked for its metadata first: no reply is taken
  // before the budget holds room for it.
  const std::uint64_t expected = expected_size ? *expected_size : announced_size(client, note_id);
  const std::uint64_t reply_bound = note_reply_bound(expected, options.max_reply_size);
  NoteClientMemoryManager::Claim claim =
      memory_manager.admit(download_claim(reply_bound), expected);

  if (stop.load()) throw WorkerStopException();
  if (stop_requested()) throw OperationStopped();

  // The records have no move operations: the note is swapped in place, never
  // copied.
  auto received = std::make_unique<ReceivedNote>();
  evernote::edam::Note& note = received->note;
  {
    // A reply is refused beyond its note's bound while it arrives.
    ReplyLimitScope reply_limit(reply_bound);
    evernote::edam::Note downloaded = download_note(client, note_id);
    using std::swap;
    swap(note, downloaded);
  }

  // Counted at its real size from here on: the record, and room for the
  // stream it is packed into.
  const std::uint64_t record_size = encoded_note_size(note);
  claim.resize(static_cast<std::int64_t>(record_size + packed_size_bound(record_size)));
  claim.reserve_encoder(record_size);
  memory_manager.report_memory();
  received->claim = std::move(claim);
  return received;
}

DownloadedNote NoteClientWorker::pack(std::unique_ptr<ReceivedNote> received) {
  // A note still waiting to be packed when the download was aborted or the
  // run stopped is dropped: nothing of it is stored.
  if (stop.load()) throw WorkerStopException();
  if (stop_requested()) throw OperationStopped();
  if (detail::before_pack_hook) detail::before_pack_hook(received->note.guid);
  // Packed here, so that the sync thread only writes the row. Only the row's
  // columns of the note travel on.
  NoteClientMemoryManager::Claim claim = std::move(received->claim);
  std::string packed = pack_note(received->note, claim.encoder());
  claim.return_encoder();
  evernote::edam::Note row = row_fields(std::move(received->note));
  claim.resize(static_cast<std::int64_t>(2 * packed.size()));
  return DownloadedNote{std::move(row), std::move(packed), std::move(claim)};
}

namespace detail {
std::function<void(const std::string& note_guid)> before_pack_hook;
}  // namespace detail

std::uint64_t NoteClientWorker::announced_size(EvernoteClientSync& client,
                                               const std::string& note_id) {
  NoteClientMemoryManager::Claim claim =
      memory_manager.admit(download_claim(kNoteMetadataReplyBound), std::nullopt);
  if (stop.load()) throw WorkerStopException();
  if (stop_requested()) throw OperationStopped();
  ReplyLimitScope reply_limit(kNoteMetadataReplyBound);
  return expected_record_size(client.get_note_metadata(note_id));
}

evernote::edam::Note NoteClientWorker::download_note(EvernoteClientSync& client,
                                                     const std::string& note_id) {
  constexpr int retry_count = 5;
  for (int attempt = 0; attempt < retry_count; ++attempt) {
    try {
      return client.get_note(note_id);
    } catch (const DecodeLimitError&) {
      throw;  // the same reply again: not worth another attempt
    } catch (const std::exception& e) {
      if (!is_undecodable_reply(e)) throw;
    }
    logger()->debug("Remote server returned bad data while downloading note [{}], retrying...",
                    note_id);
  }
  throw NoteDownloadFailedError(
      fmt::format("Failed to download note [{}] after {} attempts!", note_id, retry_count));
}

// ---- the download step ----------------------------------------------------------

void NoteSynchronizer::_download_scheduled_notes(const std::vector<NoteForSync>& notes_to_sync) {
  logger()->info("Downloading {0} note(s)...", notes_to_sync.size());
  logger()->debug("Sync worker threads: {}", max_download_workers);
  // The budget stops counting a note's buffers once it is stored: their
  // memory must then really go, whichever thread allocated it.
  return_large_blocks_when_freed();

  // Taken spread over the list, so that a block of notes the service
  // refuses cannot make a streak of failures that ends the download before
  // the notes behind it.
  std::vector<NoteForSync> in_order;
  in_order.reserve(notes_to_sync.size());
  for (std::size_t position : spread_order(notes_to_sync.size()))
    in_order.push_back(notes_to_sync[position]);
  _notes_to_download = in_order.size();
  _note_failures.start(in_order.size());
  _slice_start = 0;

  // Packing runs on a pool of its own, so that a download thread asks for
  // its next note while the note it received is packed. The packers outlive
  // the download threads, which hand them their notes.
  DownloadPool packers(pack_threads(max_download_workers));
  DownloadPool executor(static_cast<std::size_t>(std::max(1, max_download_workers)));
  ProgressBar notes_bar(static_cast<std::int64_t>(notes_to_sync.size()), progress_output());
  auto end_step = [&] {
    // Close the display first, then let every submitted task end: the
    // downloads, then the packing of the notes they handed on.
    notes_bar.close();
    executor.shutdown();
    packers.shutdown();
    note_worker.memory_manager.release_encoders();
  };
  try {
    for (const std::vector<NoteForSync>& notes_chunk : chunks(in_order, THREAD_CHUNK_SIZE)) {
      _process_download_chunk(executor, packers, notes_bar, notes_chunk);
      _slice_start += notes_chunk.size();
    }
  } catch (...) {
    end_step();
    throw;
  }
  end_step();
}

void NoteSynchronizer::_process_download_chunk(DownloadPool& executor, DownloadPool& packers,
                                               ProgressBar& notes_bar,
                                               const std::vector<NoteForSync>& notes_chunk) {
  std::vector<PoolFuture<DownloadedNote>> futures;
  futures.reserve(notes_chunk.size());
  for (const NoteForSync& note : notes_chunk) {
    std::optional<NotebookAuth> auth_data;
    if (note.linked_notebook_guid) {
      auto found = linked_notebooks_auth.find(*note.linked_notebook_guid);
      if (found != linked_notebooks_auth.end()) auth_data = found->second;
    }
    const std::optional<std::uint64_t> expected_size = note.expected_size;
    // The note's result: set by the packer once it is packed, or by the
    // download task when the download fails. The tasks' stop signal (the
    // run's, and the abort's) goes with each task to its thread.
    PoolPromise<DownloadedNote> result;
    futures.push_back(result.future());
    executor.submit([worker = &note_worker, packers = &packers,
                     run_stop = note_worker.task_stop_signal(), note_id = note.guid,
                     auth_data = std::move(auth_data), expected_size, result] {
      try {
        StopScope scope(run_stop);
        std::unique_ptr<ReceivedNote> received = worker->receive(note_id, auth_data, expected_size);
        packers->submit([worker, run_stop, received = std::move(received), result]() mutable {
          try {
            StopScope pack_scope(run_stop);
            result.set_value(worker->pack(std::move(received)));
          } catch (...) {
            result.set_error(std::current_exception());
          }
          received.reset();  // the note and its claim, if packing never took them
          return true;
        });
      } catch (...) {
        result.set_error(std::current_exception());
      }
      return true;
    });
  }
  // A future's position in `futures` is its note's position in the slice,
  // which gives its title.

  // The notes are stored in groups, one transaction each. Leaving through a
  // failure or a stop, the group commits what it holds; a database failure
  // has rolled it back already, and its notes stay scheduled.
  NoteWriteGroup group(storage.notes());
  AsCompleted<DownloadedNote> completed(futures);
  try {
    while (std::optional<std::size_t> position = next_to_store(completed, group)) {
      PoolFuture<DownloadedNote>& future = futures[*position];
      if (std::exception_ptr failure = future.exception()) {
        _on_download_failure(notes_chunk[*position], _slice_start + *position, failure, notes_bar);
        continue;
      }
      if (stop_requested()) throw OperationStopped();
      DownloadedNote result = future.get();
      group.add_packed_note(result.note, result.packed);
      result = DownloadedNote{};  // the packed copy goes, and with it the note's claim
      _note_failures.stored(_slice_start + *position);
      notes_bar.update(1);
    }
    group.commit();
  } catch (...) {
    // The stop ends the tasks still waiting for the budget or for their turn;
    // the pool's shutdown on the way out of the step waits for the ones that
    // are downloading.
    logger()->warn("Aborting, please wait...");
    note_worker.abort();
    note_worker.memory_manager.reset_memory();
    throw;
  }
}

void NoteSynchronizer::_on_download_failure(const NoteForSync& note, std::size_t position,
                                            const std::exception_ptr& failure,
                                            ProgressBar& notes_bar) {
  switch (classify_download_failure(failure)) {
    case DownloadFailureKind::note_gone:
      // Left scheduled: the next run's chunks expunge it. Its claim on the
      // budget ended with its task.
      logger()->warn("Note '{}' [{}] is no longer on the service, skipping...", note.title,
                     note.guid);
      ++_count_gone_notes;
      _note_failures.skipped(position);
      notes_bar.update(1);
      return;
    case DownloadFailureKind::note:
      // Left scheduled with whatever copy it has; nothing of it is written.
      logger()->error(
          "Note '{}' [{}] could not be downloaded: {}; it stays scheduled for the next "
          "download",
          note.title, note.guid, failure_reason(failure));
      if (_note_failures.failed(failure, position)) {
        // The notes were taken from all over the list: the service fails
        // them all. Every note not stored stays scheduled and is counted.
        logger()->warn("{} notes in a row could not be downloaded, stopping the download",
                       kNoteFailureStreakBound);
        _note_failures.raise_for(_notes_to_download - _note_failures.stored_count() -
                                 static_cast<std::size_t>(_count_gone_notes));
      }
      notes_bar.update(1);
      return;
    case DownloadFailureKind::run:
      // A stop request is no failure of this note: it aborts like an interrupt.
      if (!failed_with<OperationStopped>(failure)) {
        logger()->critical("Exception caught while downloading note '{}'!", note.title);
      }
      std::rethrow_exception(failure);
  }
}

}  // namespace tessarch
