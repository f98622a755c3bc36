#pragma once
// A text progress display of a known length that shows its position.
// It writes to the sink it is given, or to the terminal (standard output)
// when given none. Used on one thread only.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace tessarch {

class ProgressBar {
 public:
  ProgressBar(std::int64_t length, std::unique_ptr<std::ostream> sink, std::string label = {});
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void update(std::int64_t steps);
  // Ends the display (writes the final line end); idempotent.
  void close();

  std::int64_t position() const { return position_; }
  std::int64_t length() const { return length_; }

 private:
  void render();
  std::ostream& out();

  std::int64_t length_;
  std::int64_t position_ = 0;
  std::unique_ptr<std::ostream> sink_;
  std::string label_;
  bool closed_ = false;
};

}  // namespace tessarch
