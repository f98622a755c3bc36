#include "tessarch/sync/note_synchronizer_budget.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "tessarch/client/reply_limits.h"
#include "tessarch/core/logging.h"
#include "tessarch/core/number_format.h"

namespace tessarch {

namespace {

using Clock = std::chrono::steady_clock;

// An encoder unused for this long gives its memory back; waiting tasks look
// this often.
constexpr auto kEncoderIdle = std::chrono::seconds(1);

std::shared_ptr<spdlog::logger> logger() {
  static const auto log = logging::get("tessarch.note_synchronizer");
  return log;
}

// The percentage rounded to three decimal places, in its shortest form
// (25.0, 12.346, 0.0, 100000.0).
std::string format_percent(double percent) {
  return fmt_double(std::round(percent * 1000.0) / 1000.0);
}

}  // namespace

std::uint64_t note_reply_bound(std::uint64_t expected_size, std::uint64_t max_reply_size) {
  // The reply is the announced note in a message of a few dozen bytes (the
  // call's name, the result struct), and may also carry what the
  // announcement does not count: the values of application data (a chunk
  // sends only their keys, each entry is at most 4 KiB), fields that this
  // engine does not declare (skipped, but on the wire) and an edit made
  // between the chunk and the download. An eighth more, and 1 MiB for small
  // notes, cover that many times over for a real note; a note that has grown
  // beyond it fails now and is announced at its new size by the next run.
  const std::uint64_t bound = expected_size + expected_size / 8 + (std::uint64_t{1} << 20);
  return std::min<std::uint64_t>(bound, max_reply_size);
}

std::int64_t download_claim(std::uint64_t reply_bytes) {
  // The decoded note's strings are copies of the reply's bytes; what its
  // containers add beyond them is bounded while the reply is decoded.
  return static_cast<std::int64_t>(2 * reply_bytes + reply_limits::note_decoded_overhead());
}

void check_download_settings(int max_download_workers, std::int64_t download_cache_memory_limit) {
  if (max_download_workers < 1) {
    throw std::invalid_argument(
        fmt::format("max_download_workers (SYNC_MAX_DOWNLOAD_WORKERS) must be at least 1, not {}",
                    max_download_workers));
  }
  if (download_cache_memory_limit < 1) {
    throw std::invalid_argument(fmt::format(
        "download_cache_memory_limit (SYNC_DOWNLOAD_CACHE_MEMORY_LIMIT) must be at least 1 MB, "
        "not {}",
        download_cache_memory_limit));
  }
}

// ---- Claim -----------------------------------------------------------------------

NoteClientMemoryManager::Claim::Claim(Claim&& other) noexcept
    : budget_(other.budget_), bytes_(other.bytes_), slot_(other.slot_) {
  other.budget_ = nullptr;
  other.bytes_ = 0;
  other.slot_ = nullptr;
}

NoteClientMemoryManager::Claim& NoteClientMemoryManager::Claim::operator=(Claim&& other) noexcept {
  if (this != &other) {
    release();
    std::swap(budget_, other.budget_);
    std::swap(bytes_, other.bytes_);
    std::swap(slot_, other.slot_);
  }
  return *this;
}

void NoteClientMemoryManager::Claim::resize(std::int64_t note_bytes) {
  if (budget_ == nullptr) return;
  bool shrunk;
  {
    std::lock_guard lock(budget_->memory_lock_);
    budget_->notes_bytes_ += note_bytes - bytes_;
    shrunk = note_bytes < bytes_;
    bytes_ = note_bytes;
  }
  if (shrunk) budget_->memory_cond_.notify_all();
}

void NoteClientMemoryManager::Claim::reserve_encoder(std::uint64_t record_size) {
  if (budget_ == nullptr || slot_ == nullptr) return;
  std::lock_guard lock(budget_->memory_lock_);
  slot_->charge = std::max(slot_->charge, NoteEncoder::memory_for(record_size));
}

NoteEncoder& NoteClientMemoryManager::Claim::encoder() {
  if (slot_ == nullptr) throw std::logic_error("download claim without an encoder");
  return slot_->encoder;
}

void NoteClientMemoryManager::Claim::return_encoder() {
  if (budget_ == nullptr || slot_ == nullptr) return;
  {
    std::lock_guard lock(budget_->memory_lock_);
    slot_->charge = slot_->encoder.memory_usage();
    slot_->booked = false;
    slot_->idle_since = Clock::now();
    slot_ = nullptr;
  }
  budget_->memory_cond_.notify_all();
}

void NoteClientMemoryManager::Claim::release() {
  if (budget_ == nullptr) return;
  return_encoder();
  resize(0);
  {
    std::lock_guard lock(budget_->memory_lock_);
    --budget_->notes_;
  }
  budget_->memory_cond_.notify_all();
  budget_ = nullptr;
}

// ---- NoteClientMemoryManager ----------------------------------------------------------

NoteClientMemoryManager::NoteClientMemoryManager(std::int64_t download_cache_memory_limit,
                                                 const std::atomic<bool>* stop)
    : memory_limit_(download_cache_memory_limit * 1024 * 1024), stop_(stop) {}

NoteClientMemoryManager::~NoteClientMemoryManager() = default;

std::int64_t NoteClientMemoryManager::held() const {
  std::int64_t total = notes_bytes_;
  for (const auto& slot : slots_) total += slot.charge;
  return total;
}

bool NoteClientMemoryManager::alone() const {
  // A booked encoder belongs to a claim, and every claim counts among the notes.
  return notes_ == 0;
}

void NoteClientMemoryManager::release_idle(Clock::time_point older_than) {
  slots_.remove_if([&](const EncoderSlot& s) { return !s.booked && s.idle_since <= older_than; });
}

NoteClientMemoryManager::Claim NoteClientMemoryManager::admit(
    std::int64_t note_bytes, std::optional<std::uint64_t> record_size) {
  std::unique_lock lock(memory_lock_);
  const std::uint64_t ticket = next_ticket_++;
  ++waiting_;
  // The next task's turn comes however this one leaves (admitted, stopped,
  // or a failure). Runs under the lock.
  struct NextTurn {
    NoteClientMemoryManager& budget;
    std::uint64_t ticket;
    ~NextTurn() {
      --budget.waiting_;
      if (budget.serving_ == ticket) ++budget.serving_;
      budget.memory_cond_.notify_all();
    }
  } next_turn{*this, ticket};

  const bool with_encoder = record_size.has_value();
  const std::int64_t encoder_need = with_encoder ? NoteEncoder::memory_for(*record_size) : 0;
  for (;;) {
    if (stop_ != nullptr && stop_->load()) return Claim{};
    if (serving_ == ticket) {
      release_idle(Clock::now() - kEncoderIdle);
      // The idle encoder that leaves the least to add.
      EncoderSlot* slot = nullptr;
      for (auto& s : slots_) {
        if (with_encoder && !s.booked && (slot == nullptr || s.charge > slot->charge)) slot = &s;
      }
      std::int64_t extra =
          slot ? std::max<std::int64_t>(0, encoder_need - slot->charge) : encoder_need;
      bool fits = held() + note_bytes + extra <= memory_limit_;
      if (!fits) {
        // Idle encoders other than the one to book stand in the way: give
        // their memory back and look again.
        const std::size_t before = slots_.size();
        slots_.remove_if([&](const EncoderSlot& s) { return !s.booked && &s != slot; });
        if (slot != nullptr && slot->charge > encoder_need) {
          slots_.remove_if([&](const EncoderSlot& s) { return &s == slot; });
          slot = nullptr;
          extra = encoder_need;
        }
        if (slots_.size() != before) fits = held() + note_bytes + extra <= memory_limit_;
      }
      if (fits || alone()) {
        if (with_encoder) {
          if (slot == nullptr) slot = &slots_.emplace_back();
          slot->booked = true;
          slot->charge += extra;
        }
        notes_bytes_ += note_bytes;
        ++notes_;
        Claim claim;
        claim.budget_ = this;
        claim.bytes_ = note_bytes;
        claim.slot_ = slot;
        return claim;
      }
    }
    memory_cond_.wait_for(lock, kEncoderIdle);
  }
}

void NoteClientMemoryManager::reset_memory() {
  // Taking the lock orders the stop flag, set before, with the waiters' test.
  { std::lock_guard lock(memory_lock_); }
  memory_cond_.notify_all();
}

void NoteClientMemoryManager::release_encoders() {
  std::lock_guard lock(memory_lock_);
  release_idle(Clock::time_point::max());
}

std::int64_t NoteClientMemoryManager::memory() {
  std::lock_guard lock(memory_lock_);
  return held();
}

std::size_t NoteClientMemoryManager::notes() {
  std::lock_guard lock(memory_lock_);
  return notes_;
}

std::size_t NoteClientMemoryManager::encoders() {
  std::lock_guard lock(memory_lock_);
  return slots_.size();
}

std::size_t NoteClientMemoryManager::waiting() {
  std::lock_guard lock(memory_lock_);
  return waiting_;
}

void NoteClientMemoryManager::report_memory() {
  double memory_percent;
  std::int64_t memory_total;
  {
    std::lock_guard lock(memory_lock_);
    memory_percent = 100.0 * static_cast<double>(held()) / static_cast<double>(memory_limit_);
    memory_total = memory_limit_ / 1048576;
  }
  logger()->debug("Memory consumed: {}% [LIMIT {} MB]", format_percent(memory_percent),
                  memory_total);
}

}  // namespace tessarch
