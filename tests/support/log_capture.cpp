/*
 * Collects formatted log lines in memory while a LogCapture lives. The constructor attaches a
 * private spdlog sink to the engine's logging and sets the requested level, after saving the old
 * level. The destructor detaches the sink and restores that level. Queries take a copy of the
 * lines under the sink's mutex, so they can run while other threads still log.
 */
#include "tests/support/log_capture.h"

#include <algorithm>

#include "tessarch/core/logging.h"

namespace testsupport {

// spdlog's base_sink locks mutex_ before calling sink_it_. lines() and clear() take the same
// mutex, so readers never see a half-appended vector.
class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::string line(buf.data(), buf.size());
    // The formatter ends each record with a newline. Stripping it lets count() compare a record
    // against an exact string.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

// The old level is read in the initializer, before set_level replaces it, so the destructor can
// put it back.
LogCapture::LogCapture(spdlog::level::level_enum level)
    : sink_(std::make_shared<Sink>()), saved_level_(tessarch::logging::level()) {
  tessarch::logging::add_sink(sink_);
  tessarch::logging::set_level(level);
}

LogCapture::~LogCapture() {
  tessarch::logging::remove_sink(sink_);
  tessarch::logging::set_level(saved_level_);
}

std::vector<std::string> LogCapture::records() const { return sink_->lines(); }

std::string LogCapture::text() const {
  std::string all;
  for (auto& l : sink_->lines()) all += l + "\n";
  return all;
}

bool LogCapture::contains(const std::string& record) const { return count(record) > 0; }

std::size_t LogCapture::count(const std::string& record) const {
  auto lines = sink_->lines();
  // Counts whole-line matches. A substring of a record does not count.
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), record));
}

void LogCapture::clear() { sink_->clear(); }

}  // namespace testsupport
