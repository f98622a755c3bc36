#pragma once
// What a failed note download means for the run: the note is gone from the
// service, the note itself cannot be downloaded (the rest of the download
// goes on without it), or the whole run cannot go on. Also the bookkeeping of
// the notes a download step leaves behind and the failure that ends a run
// that left some.
//
// Whole run: a network failure left after the call layer's retries, a
// transport failure that is not worth retrying (name resolution, TLS, an HTTP
// status, a request that could not be made), a reply that is not a Thrift
// message at all, the token refused or expired, the rate limit, a stop
// request, and everything not named below (a database error, an unknown
// failure).
//
// One note: its reply does not decode after its attempts
// (NoteDownloadFailedError, or a decoding failure of the protocol that is not
// retried), is above its bound (ReplyTooLargeError), names another note or
// lacks what a stored note needs (NoteReplyError), the service refuses that
// note (an EDAM user or system exception other than the rate limit and the
// token failures), or its reply could not be held in memory (std::bad_alloc:
// the budget keeps the download as a whole within its limit, so this is the
// note's own size; the streak bound below ends the run if every note fails
// so).

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessarch/core/stack_trace.h"

namespace tessarch {

enum class DownloadFailureKind {
  note_gone,  // the service no longer has the note
  note,       // that note's own failure
  run,        // the run cannot go on
};

DownloadFailureKind classify_download_failure(const std::exception_ptr& failure);

// The failure's text for a log line: its what(), or "unknown failure".
std::string failure_reason(const std::exception_ptr& failure);

// Every attempt at a note got a reply that does not decode. what() is
// "Failed to download note [{note_id}] after {attempts} attempts!".
class NoteDownloadFailedError : public std::runtime_error, public TracedFailure {
 public:
  using std::runtime_error::runtime_error;
};

// A download step left notes that failed on their own; they stay scheduled.
// what() is "{count} note(s) could not be downloaded; the next download tries
// them again". `first_failure` is the failure of the first of them.
class NotesNotDownloadedError : public std::runtime_error, public TracedFailure {
 public:
  NotesNotDownloadedError(std::size_t count, std::exception_ptr first_failure);
  std::size_t count;
  std::exception_ptr first_failure;
};

// Notes in a row that may fail on their own, without one stored between
// them, before the download ends (NotesNotDownloadedError counting every note
// not stored): a service that refuses every note the same way costs this many
// requests, not one per note.
inline constexpr std::size_t kNoteFailureStreakBound = 20;

// The order in which a download step takes its `count` notes, as positions
// in their list (which is in guid order): the bit-reversed order of the
// positions, which halves the gaps between the places it has taken at every
// step (0, 1/2, 1/4, 3/4, 1/8, ...). Notes that fail together (the notes of
// a share the user may list but not read) sit at one place of the list, or
// are spread over it; either way notes of other places come between them, so
// a streak of failures means that notes from all over the list failed, and a
// block of refused notes, however long and wherever it sits, never hides the
// notes behind it.
std::vector<std::size_t> spread_order(std::size_t count);

// The notes of a download step that failed on their own. Sync thread only.
//
// A streak is a run of notes next to one another in the order of the
// download (spread_order) that all failed, none of them stored, skipped or
// still under way between them: so a slow download that will succeed breaks
// the streak around it even when the refusals beside it come back first.
class NoteFailures {
 public:
  explicit NoteFailures(std::size_t streak_bound = kNoteFailureStreakBound)
      : streak_bound_(streak_bound) {}

  // The step downloads `notes` notes, at positions 0 .. notes-1 of its order.
  void start(std::size_t notes) { states_.assign(notes, State::pending); }
  // Counts the failure of the note at `position`; true when it completes a
  // streak of `streak_bound` failures.
  bool failed(const std::exception_ptr& failure, std::size_t position);
  // The note at `position` was stored.
  void stored(std::size_t position) {
    mark(position, State::done);
    ++stored_;
  }
  // The note at `position` was skipped (gone from the service).
  void skipped(std::size_t position) { mark(position, State::done); }

  std::size_t count() const { return count_; }
  std::size_t stored_count() const { return stored_; }
  // Throws NotesNotDownloadedError when any note failed.
  void raise_if_any() const;
  // Throws NotesNotDownloadedError for `not_stored` notes, with the first
  // failure (a download that a streak ended).
  [[noreturn]] void raise_for(std::size_t not_stored) const;

 private:
  enum class State : unsigned char { pending, done, failed };
  void mark(std::size_t position, State state) {
    if (position < states_.size()) states_[position] = state;
  }

  std::size_t streak_bound_;
  std::vector<State> states_;
  std::size_t count_ = 0;
  std::size_t stored_ = 0;
  std::exception_ptr first_;
};

}  // namespace tessarch
