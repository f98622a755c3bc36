#pragma once
// The download budget of the synchroniser: the byte count of notes that have
// been downloaded and not yet stored, on which download tasks wait for room.
// Also the size measure of a note and the stop signal of a download task.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <mutex>

#include "edam/Types_types.h"

namespace tessarch {

// A download task that found the worker stopped. No text; it stays in that
// task's future and never reaches the caller of `sync`.
class WorkerStopException : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// The size of a note for the download budget, in bytes: its contentLength
// plus the size of each resource's data (recognition and alternate data not
// counted).
std::int64_t get_note_size(const evernote::edam::Note& note);

// The byte budget of downloaded notes not yet stored. Thread-safe.
// Lock order: the condition's lock first, then `memory_lock`.
class NoteClientMemoryManager {
 public:
  // `download_cache_memory_limit` in megabytes. `stop`, when given, is the
  // worker's stop flag: once it is set no task waits on the budget.
  explicit NoteClientMemoryManager(std::int64_t download_cache_memory_limit,
                                   const std::atomic<bool>* stop = nullptr);

  // Blocks until the budget has room (strictly below the limit) or `stop` is
  // set; tested before the first wait and at each wake-up. No time-out.
  void wait_till_enough_memory();
  // memory := 0 and wakes every waiting task.
  void reset_memory();
  // memory += get_note_size(note); wakes nobody.
  void add_note_size(const evernote::edam::Note& note);
  // memory -= get_note_size(note); wakes every waiting task when there is room.
  void sub_note_size(const evernote::edam::Note& note);
  // DEBUG "Memory consumed: {percent}% [LIMIT {MB} MB]".
  void report_memory();
  bool _is_enough_memory();

  std::int64_t memory_limit() const { return memory_limit_; }
  std::int64_t memory();

 private:
  const std::int64_t memory_limit_;
  std::int64_t memory_ = 0;
  std::mutex memory_lock_;
  std::mutex memory_cond_lock_;
  std::condition_variable memory_cond_;
  const std::atomic<bool>* stop_;
};

}  // namespace tessarch
