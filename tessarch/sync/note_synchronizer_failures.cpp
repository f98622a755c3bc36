/*
 * Decides what a failed note download means for the run, and keeps a download step's failure
 * bookkeeping. classify_download_failure rethrows the stored exception so that its catch clauses,
 * taken in order, pick the kind. refuses_token tells a refused token apart from a note's own
 * service error. NoteFailures, fed one position at a time by the sync thread, reports when
 * failures next to one another reach the streak bound, and its raise methods turn the count and
 * the first failure into a NotesNotDownloadedError. spread_order gives the bit-reversed order in
 * which the positions are taken.
 */
#include "tessarch/sync/note_synchronizer_failures.h"

#include <spdlog/fmt/fmt.h>
#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <new>

#include "edam/Errors_types.h"
#include "tessarch/client/evernote_client_sync.h"
#include "tessarch/client/evernote_client_util.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/stop_signal.h"

namespace tessarch {

namespace {

using evernote::edam::EDAMErrorCode;

// The service refused the token the note was asked for with: every other
// note asked for with it would be refused too.
template <typename ServiceError>
bool refuses_token(const ServiceError& e) {
  if (e.__isset.errorCode &&
      (e.errorCode == EDAMErrorCode::INVALID_AUTH || e.errorCode == EDAMErrorCode::AUTH_EXPIRED)) {
    return true;
  }
  // Beyond the two codes checked above, the token counts as refused only when raise_auth_error
  // throws an EvernoteAuthError for this error; a normal return leaves it the note's own refusal.
  try {
    raise_auth_error(e);
  } catch (const EvernoteAuthError&) {
    return true;
  }
  return false;
}

}  // namespace

DownloadFailureKind classify_download_failure(const std::exception_ptr& failure) {
  using apache::thrift::protocol::TProtocolException;
  using apache::thrift::transport::TTransportException;
  using Kind = DownloadFailureKind;
  // The first catch clause that matches decides, so a type listed earlier wins over any later
  // clause it also matches; anything not listed ends the run.
  try {
    std::rethrow_exception(failure);
  } catch (const evernote::edam::EDAMNotFoundException&) {
    return Kind::note_gone;
  } catch (const OperationStopped&) {
    return Kind::run;
  } catch (const ReplyTooLargeError&) {
    return Kind::note;
  } catch (const HttpTransportError&) {
    // Network failures left after the retries, replies that are not the
    // service's at all, and the exchanges that cannot be made.
    return Kind::run;
  } catch (const NoteDownloadFailedError&) {
    return Kind::note;
  } catch (const NoteReplyError&) {
    return Kind::note;
  } catch (const TProtocolException&) {
    return Kind::note;
  } catch (const TTransportException& e) {
    // Only a reply cut short counts as the note's own failure; every other transport type ends the
    // run.
    return e.getType() == TTransportException::END_OF_FILE ? Kind::note : Kind::run;
  } catch (const evernote::edam::EDAMUserException& e) {
    return refuses_token(e) ? Kind::run : Kind::note;
  } catch (const evernote::edam::EDAMSystemException& e) {
    if (e.__isset.errorCode && e.errorCode == EDAMErrorCode::RATE_LIMIT_REACHED) return Kind::run;
    return refuses_token(e) ? Kind::run : Kind::note;
  } catch (const std::bad_alloc&) {
    return Kind::note;
  } catch (...) {
    return Kind::run;
  }
}

std::string failure_reason(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

NotesNotDownloadedError::NotesNotDownloadedError(std::size_t count_,
                                                 std::exception_ptr first_failure_)
    : std::runtime_error(fmt::format(
          "{} note(s) could not be downloaded; the next download tries them again", count_)),
      count(count_),
      first_failure(std::move(first_failure_)) {}

bool NoteFailures::failed(const std::exception_ptr& failure, std::size_t position) {
  if (!first_) first_ = failure;
  ++count_;
  // A position beyond the count given to start still gets a slot, so the streak scan can see it.
  if (position >= states_.size()) states_.resize(position + 1, State::pending);
  states_[position] = State::failed;
  // The run of failures around it, looked at no further than the bound.
  std::size_t run = 1;
  for (std::size_t p = position; p > 0 && run < streak_bound_ && states_[p - 1] == State::failed;
       --p)
    ++run;
  for (std::size_t p = position + 1;
       p < states_.size() && run < streak_bound_ && states_[p] == State::failed; ++p)
    ++run;
  return run >= streak_bound_;
}

void NoteFailures::raise_if_any() const {
  if (count_ > 0) throw NotesNotDownloadedError(count_, first_);
}

void NoteFailures::raise_for(std::size_t not_stored) const {
  throw NotesNotDownloadedError(not_stored, first_);
}

std::vector<std::size_t> spread_order(std::size_t count) {
  // bits is the fewest bits that can hold every position; for a count of 5 it is 3, and i from 0
  // to 6 reverses to 0, 4, 2, 6, 1, 5, 3, where 6 and 5 are dropped, giving 0, 4, 2, 1, 3; a count
  // of 0 gives an empty order.
  unsigned bits = 0;
  while (bits < 63 && (std::size_t{1} << bits) < count) ++bits;
  std::vector<std::size_t> order;
  order.reserve(count);
  for (std::size_t i = 0; order.size() < count; ++i) {
    std::size_t reversed = 0;
    for (unsigned b = 0; b < bits; ++b) reversed |= ((i >> b) & 1u) << (bits - 1 - b);
    if (reversed < count) order.push_back(reversed);
  }
  return order;
}

}  // namespace tessarch
