#pragma once
// Captures the lines written through the engine's shared log destination while
// it lives, at the level it is given (restored afterwards).

#include <spdlog/common.h>
#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  explicit LogCapture(spdlog::level::level_enum level = spdlog::level::debug);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every record as written, "LEVEL:logger:message" (a record may span lines).
  std::vector<std::string> records() const;
  // Whole text of all records.
  std::string text() const;
  // Whether some record equals the line exactly.
  bool contains(const std::string& record) const;
  std::size_t count(const std::string& record) const;
  void clear();

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  spdlog::level::level_enum saved_level_;
};

}  // namespace testsupport
