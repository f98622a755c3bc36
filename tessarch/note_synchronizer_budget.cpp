/*
 * Keeps a byte count of downloaded, not yet stored notes under memory_lock_ and compares it with a
 * limit. Download tasks block on a condition variable until the count is below the limit or the
 * stop flag is set. add_note_size only raises the count; sub_note_size and reset_memory lower it
 * and then wake the waiters under the condition's lock.
 */
#include "tessarch/note_synchronizer_budget.h"

#include <charconv>
#include <cmath>
#include <string>

#include <spdlog/fmt/fmt.h>

#include "tessarch/logging.h"

namespace tessarch {

namespace {
std::shared_ptr<spdlog::logger> logger() {
  static const auto log = logging::get("tessarch.note_synchronizer");
  return log;
}
// The percentage rounded to three decimal places and written in its shortest
// form with at least one decimal (25.0, 12.346, 0.0).
std::string format_percent(double percent) {
  // For example, 12.3456 becomes round(12345.6) / 1000 = 12.346.
  double rounded = std::round(percent * 1000.0) / 1000.0;
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rounded);
  std::string text(buf, ec == std::errc() ? end : buf);
  // An integral result such as 25 prints as "25", so ".0" is appended; exponent forms are left as
  // they are.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}
}  // namespace

std::int64_t get_note_size(const evernote::edam::Note& note) {
  // Unset fields count as zero, so a note without contentLength or resource sizes adds nothing.
  std::int64_t size = note.__isset.contentLength ? note.contentLength : 0;
  if (note.__isset.resources) {
    for (const auto& resource : note.resources) {
      if (resource.__isset.data && resource.data.__isset.size) size += resource.data.size;
    }
  }
  return size;
}

NoteClientMemoryManager::NoteClientMemoryManager(std::int64_t download_cache_memory_limit,
                                                 const std::atomic<bool>* stop)
    : memory_limit_(download_cache_memory_limit * 1024 * 1024), stop_(stop) {}

bool NoteClientMemoryManager::_is_enough_memory() {
  std::lock_guard lock(memory_lock_);
  // Strictly below: a count exactly at the limit keeps tasks waiting.
  return memory_ < memory_limit_;
}

std::int64_t NoteClientMemoryManager::memory() {
  std::lock_guard lock(memory_lock_);
  return memory_;
}

void NoteClientMemoryManager::wait_till_enough_memory() {
  // The condition's lock is held while the budget is tested (its lock taken
  // second), so a wake-up between the test and the wait cannot be missed.
  std::unique_lock cond_lock(memory_cond_lock_);
  memory_cond_.wait(cond_lock, [&] {
    // The stop flag lets waiters leave without room, since nothing else would wake them once
    // downloads end.
    return _is_enough_memory() || (stop_ != nullptr && stop_->load());
  });
}

void NoteClientMemoryManager::add_note_size(const evernote::edam::Note& note) {
  std::lock_guard lock(memory_lock_);
  memory_ += get_note_size(note);
}

void NoteClientMemoryManager::sub_note_size(const evernote::edam::Note& note) {
  {
    std::lock_guard lock(memory_lock_);
    memory_ -= get_note_size(note);
  }
  // memory_lock_ is released before the condition's lock is taken, and _is_enough_memory retakes
  // it inside, keeping the header's lock order.
  std::lock_guard cond_lock(memory_cond_lock_);
  if (_is_enough_memory()) memory_cond_.notify_all();
}

void NoteClientMemoryManager::reset_memory() {
  {
    std::lock_guard lock(memory_lock_);
    memory_ = 0;
  }
  std::lock_guard cond_lock(memory_cond_lock_);
  // Wakes unconditionally: a count of 0 is below any positive limit.
  memory_cond_.notify_all();
}

void NoteClientMemoryManager::report_memory() {
  double memory_percent;
  std::int64_t memory_total;
  {
    std::lock_guard lock(memory_lock_);
    // For example, 64 MiB used of a 256 MiB limit reads 25.0.
    memory_percent = 100.0 * static_cast<double>(memory_) / static_cast<double>(memory_limit_);
    memory_total = memory_limit_ / 1048576;
  }
  logger()->debug("Memory consumed: {}% [LIMIT {} MB]", format_percent(memory_percent),
                  memory_total);
}

}  // namespace tessarch
