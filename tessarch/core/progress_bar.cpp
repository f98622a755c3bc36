/*
 * Draws the bar by rewriting one terminal line: each update adds to the position and redraws the
 * line after a carriage return, and close ends the line once. Output goes to the owned sink, or to
 * standard output when none was given.
 */
#include "tessarch/core/progress_bar.h"

#include <algorithm>
#include <iostream>

namespace tessarch {
namespace {
// Width of the bar in characters, whatever the length.
constexpr int kWidth = 36;
}

ProgressBar::ProgressBar(std::int64_t length, std::unique_ptr<std::ostream> sink, std::string label)
    : length_(std::max<std::int64_t>(length, 0)), sink_(std::move(sink)), label_(std::move(label)) {
  render();
}

ProgressBar::~ProgressBar() { close(); }

std::ostream& ProgressBar::out() { return sink_ ? *sink_ : std::cout; }

void ProgressBar::update(std::int64_t steps) {
  if (closed_) return;
  position_ += steps;
  render();
}

void ProgressBar::render() {
  // The position is capped at the length, then scaled: length 200 and position 50 give 50 * 36 /
  // 200 = 9 filled characters. A length of zero shows a full bar.
  int filled = length_ > 0
                   ? static_cast<int>(std::min<std::int64_t>(position_, length_) * kWidth / length_)
                   : kWidth;
  std::ostream& o = out();
  o << '\r';
  if (!label_.empty()) o << label_ << ' ';
  o << '[' << std::string(static_cast<std::size_t>(filled), '#')
    << std::string(static_cast<std::size_t>(kWidth - filled), '-') << "] " << position_ << '/'
    << length_;
  o.flush();
}

void ProgressBar::close() {
  if (closed_) return;
  // Set before writing, so the destructor's call and any later update write nothing more.
  closed_ = true;
  out() << '\n';
  out().flush();
}

}  // namespace tessarch
