#pragma once
// The chain of calls that led to a failure, for the log.
//
// Taking a trace only records the return addresses of the calling thread's
// stack (an unwind of the stack, no allocation, no symbol lookup: about a
// quarter of a microsecond per call on the stack); names and source lines are
// looked up from the program's debug information only when a trace is
// written out. The first lookup of a process reads the debug information of
// every loaded object, which takes a fraction of a second once.
//
// Thread-safe: traces may be taken and written on any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

namespace tessarch {

class StackTrace {
 public:
  // Calls kept; a deeper stack keeps its innermost calls.
  static constexpr std::size_t kMaxFrames = 64;

  // One call of the chain. Calls inlined by the compiler are calls of their
  // own, at the same address as the function they were inlined into.
  struct Frame {
    std::string function;  // demangled; empty when unknown
    std::string file;      // source file; empty when unknown
    int line = 0;
    std::string object;  // the program or library, when no source is known
    std::uintptr_t address = 0;
  };

  // An empty trace.
  StackTrace() noexcept = default;

  // The calling thread's stack, from the caller of capture() outwards.
  [[gnu::noinline]] static StackTrace capture() noexcept;

  bool empty() const noexcept { return size_ == 0; }
  // The stack was deeper than kMaxFrames; its outermost calls are missing.
  bool truncated() const noexcept { return truncated_; }

  // The calls, innermost first. Looks up the debug information.
  std::vector<Frame> frames() const;

 private:
  std::array<std::uintptr_t, kMaxFrames> addresses_{};
  std::uint32_t size_ = 0;
  bool truncated_ = false;
};

// Base of the engine's own failure kinds: remembers the chain of calls at the
// point where the failure was made (its throw site). Mixed in beside the
// std:: base, so that `catch` clauses are unchanged; the log finds it with a
// cross-cast. A thread that makes many failures in a short time (a loop that
// handles them) takes the trace of only the first few; the others carry an
// empty one.
class TracedFailure {
 public:
  const StackTrace& stack_trace() const noexcept { return trace_; }

 protected:
  TracedFailure() noexcept;
  TracedFailure(const TracedFailure&) noexcept = default;
  TracedFailure& operator=(const TracedFailure&) noexcept = default;
  ~TracedFailure() = default;

 private:
  StackTrace trace_;
};

// The readable form of a mangled name (a type's or a function's); a name that
// is not mangled as it is, and an empty one for nullptr.
std::string demangle(const char* name);

// The trace as the lines of a traceback, outermost call first, innermost
// last, each line ending in '\n':
//   Traceback (most recent call last):
//     at main (app/main.cpp:3)
//     at tessarch::get_storage(...) (tessarch/storage/cli_app_storage.cpp:37)
// `failure` (when given) is the kind of the failure the trace belongs to: the
// innermost calls that are its own constructors are left out, as are those of
// the tracing itself and, for `drop_inner_prefix` (when not empty), every
// innermost call whose function name starts with it. `caught_here` marks a
// trace taken where a foreign failure was caught, not where it was raised.
std::string format_traceback(const StackTrace& trace, const std::type_info* failure = nullptr,
                             const std::string& drop_inner_prefix = {}, bool caught_here = false);

}  // namespace tessarch
