#pragma once
// The download budget of the synchroniser: the memory the download step
// holds, counted against `download_cache_memory_limit`, on which download
// tasks wait before they start. Also the size measure of a note, the check of
// the step's settings and the stop signal of a download task.
//
// What the budget counts, in bytes:
// - Each note from its admission until the sync thread has stored it (or a
//   failure dropped it): its claim. Two copies of a note exist side by side
//   in every phase, so a claim counts two: while the note downloads, the
//   reply and the decoded record, at the most its reply may bring
//   (download_claim of note_reply_bound); once it is downloaded, while it
//   waits for a packer and while it is packed, the record and the room set
//   aside for its stream (packed_size_bound); once it is packed, the stream
//   twice (it and SQLite's copy of the row while the row is written).
// - Each xz encoder of the step, busy or idle, booked by a claim from its
//   admission until its note is packed, with what packing its note sets up
//   (NoteEncoder::memory_for, liblzma's own figure: 1.4-2 MiB for a small
//   note's sized dictionary, up to 93 MiB on one thread, and for a note above
//   8 MiB the multithreaded encoder's, 124.8 MiB on 8 cores) and, once idle,
//   what it holds (NoteEncoder::memory_usage).
//
// A task is admitted when its claim and an encoder for its note fit beside
// what is held, or when nothing else is held (a note larger than the whole
// budget goes alone). It books an idle encoder when there is one, otherwise a
// new one; so the number of notes packed at once is what the budget holds
// room for. Idle encoders are released when a waiting task needs their room,
// when they have been idle for a second, and at the end of the step. Tasks
// are admitted in the order in which they arrive.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>

#include "edam/Types_types.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"

namespace tessarch {

// A download task that found the worker stopped. No text; it stays in that
// task's future and never reaches the caller of `sync`.
class WorkerStopException : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// The largest reply taken for a note's metadata (getNote without its
// bodies), asked for before the download of a note whose size its scheduled
// row does not give. A note's own fields, its 1000 resources' hashes, sizes
// and attributes and its tag guids under the service's text limits take a
// few hundred KiB; what is left is room for application data.
inline constexpr std::uint64_t kNoteMetadataReplyBound = std::uint64_t{16} << 20;

// The largest getNote reply taken for a note whose metadata announced a
// record of `expected_size` bytes, at most `max_reply_size` (the transport's
// bound, of the client's ConnectionOptions).
std::uint64_t note_reply_bound(std::uint64_t expected_size, std::uint64_t max_reply_size);

// What a note's download holds at most with a reply of `reply_bytes`: the
// reply's buffer and the note decoded from it, side by side.
std::int64_t download_claim(std::uint64_t reply_bytes);

// Refuses settings with which the download step cannot work: fewer than one
// download thread, or a budget of 0 MB or below. std::invalid_argument naming
// the setting.
void check_download_settings(int max_download_workers, std::int64_t download_cache_memory_limit);

// The byte budget of the download step. Thread-safe.
class NoteClientMemoryManager {
  struct EncoderSlot;

 public:
  // What one note holds of the budget; released when destroyed. Move-only;
  // used by one thread at a time (the task, then the sync thread).
  class Claim {
   public:
    Claim() = default;
    Claim(Claim&& other) noexcept;
    Claim& operator=(Claim&& other) noexcept;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() { release(); }

    // The note's share becomes `note_bytes`. Never waits: what a download
    // brought beyond its expected size is counted, over the limit if need be.
    void resize(std::int64_t note_bytes);
    // The booked encoder's share grows to what packing `record_size` bytes
    // touches.
    void reserve_encoder(std::uint64_t record_size);
    // The booked encoder (a claim made after the stop has none).
    NoteEncoder& encoder();
    // Hands the encoder back to the idle ones, counted at what it holds now.
    void return_encoder();
    // Gives back everything: the note's share and the encoder, if booked.
    void release();

    std::int64_t bytes() const { return bytes_; }
    bool empty() const { return budget_ == nullptr; }

   private:
    friend class NoteClientMemoryManager;
    NoteClientMemoryManager* budget_ = nullptr;
    std::int64_t bytes_ = 0;
    EncoderSlot* slot_ = nullptr;
  };

  // `download_cache_memory_limit` in megabytes. `stop`, when given, is the
  // worker's stop flag: once it is set no task waits on the budget.
  explicit NoteClientMemoryManager(std::int64_t download_cache_memory_limit,
                                   const std::atomic<bool>* stop = nullptr);
  ~NoteClientMemoryManager();
  NoteClientMemoryManager(const NoteClientMemoryManager&) = delete;
  NoteClientMemoryManager& operator=(const NoteClientMemoryManager&) = delete;

  // Blocks until a claim of `note_bytes` and an encoder for a record of
  // `record_size` bytes fit beside what is held (held + both <= limit), or
  // nothing else is held, or `stop` is set (then the claim is empty).
  // Without `record_size` the claim books no encoder (a request that packs
  // nothing). Tasks pass in the order they came. No time-out.
  Claim admit(std::int64_t note_bytes, std::optional<std::uint64_t> record_size);
  // Wakes every waiting task (the abort path, after `stop` is set).
  void reset_memory();
  // Releases every idle encoder (the end of the step).
  void release_encoders();
  // DEBUG "Memory consumed: {percent}% [LIMIT {MB} MB]".
  void report_memory();

  std::int64_t memory_limit() const { return memory_limit_; }
  // Observers, for watching the budget from outside (tests, benchmarks); the
  // download step needs none of them.
  //
  // Everything held: the claims and the encoders.
  std::int64_t memory();
  // The notes holding a claim.
  std::size_t notes();
  // The encoders, busy or idle.
  std::size_t encoders();
  // The tasks inside `admit` that have not been answered yet (waiting for
  // their turn or for room): what shows a watcher that a task has queued.
  std::size_t waiting();

 private:
  struct EncoderSlot {
    NoteEncoder encoder;
    std::int64_t charge = 0;
    bool booked = false;
    std::chrono::steady_clock::time_point idle_since;
  };

  std::int64_t held() const;  // under memory_lock_
  bool alone() const;         // nothing held but idle encoders; under memory_lock_
  void release_idle(std::chrono::steady_clock::time_point older_than);

  const std::int64_t memory_limit_;
  const std::atomic<bool>* stop_;
  std::mutex memory_lock_;
  std::condition_variable memory_cond_;
  std::int64_t notes_bytes_ = 0;
  std::size_t notes_ = 0;
  std::list<EncoderSlot> slots_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace tessarch
