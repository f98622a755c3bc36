#pragma once
// Small engine-wide helpers: the user-facing fatal error, the run context and
// the choice of the progress display's output, console tests, slicing, and
// the unscrambling of stored API credentials.

#include <cstddef>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tessarch/core/stack_trace.h"

namespace tessarch {

// The current engine operation cannot go on, for a reason the user can act
// upon. The message is meant for the user. The engine never shows it.
class ProgramTerminatedError : public std::runtime_error, public TracedFailure {
 public:
  using std::runtime_error::runtime_error;
};

// A run context: the flags of one engine run that shows progress, made
// current on the thread that runs it for as long as the object lives.
// Contexts nest; the flags are read from the outermost one (the root).
// Not movable: it must be destroyed on the thread that made it, in reverse
// order of making.
class RunContext {
 public:
  explicit RunContext(std::optional<bool> verbose, std::optional<bool> quiet);
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  std::optional<bool> verbose;
  std::optional<bool> quiet;
  const RunContext* parent;

  // The root of the current thread's context chain, or nullptr.
  static const RunContext* root();
};

// Fails when the current thread has no run context or its root lacks a flag.
bool is_console_interactive();
// nullptr means "write to the terminal"; otherwise a fresh sink nobody reads.
// Fails like is_console_interactive.
std::unique_ptr<std::ostream> get_progress_output();

bool is_output_to_terminal();
// INSIDE_DOCKER_CONTAINER is present in the environment, with any value.
bool is_inside_docker();

// The credential words from their scrambled base64 form. Fails with
// std::invalid_argument for bad base64, more than 255 bytes or bad UTF-8.
std::vector<std::string> unscramble(const std::string& scrambled_data);
// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The byte transformation of `unscramble` (its own inverse).
std::string scramble_bytes(std::string bytes);

// Successive slices of `n` items of a sequence, the last one shorter.
// The length is taken when the first slice is requested.
template <typename T>
class Chunks {
 public:
  Chunks(const std::vector<T>& lst, std::size_t n) : lst_(lst), n_(n) {
    if (n_ == 0) throw std::invalid_argument("chunks: n must be at least 1");
  }

  class iterator {
   public:
    using value_type = std::vector<T>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const std::vector<T>* lst, std::size_t n, std::size_t pos)
        : lst_(lst), n_(n), pos_(pos) {}
    std::vector<T> operator*() const {
      std::size_t end = std::min(pos_ + n_, lst_->size());
      return std::vector<T>(lst_->begin() + pos_, lst_->begin() + end);
    }
    iterator& operator++() {
      pos_ = std::min(pos_ + n_, lst_->size());
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(const iterator& o) const { return pos_ == o.pos_; }

   private:
    const std::vector<T>* lst_ = nullptr;
    std::size_t n_ = 1;
    std::size_t pos_ = 0;
  };

  iterator begin() const { return iterator(&lst_, n_, 0); }
  iterator end() const { return iterator(&lst_, n_, lst_.size()); }

 private:
  const std::vector<T>& lst_;
  std::size_t n_;
};

template <typename T>
Chunks<T> chunks(const std::vector<T>& lst, std::size_t n) {
  return Chunks<T>(lst, n);
}

}  // namespace tessarch
