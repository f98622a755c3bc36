#pragma once
// UTF-8 checks and repair for text files the application reads: the log file
// it uploads and the Markdown files the converter writes.

#include <cstddef>
#include <string>
#include <string_view>

namespace zettlox::utf8 {

// Checks a byte stream piece by piece; a sequence may span pieces.
class Validator {
 public:
  // False once an invalid sequence has been seen.
  bool feed(std::string_view bytes);
  // True when every byte fed so far was valid UTF-8 and nothing is left open.
  bool finish() const { return ok_ && pending_.empty(); }

 private:
  std::string pending_;  // the start of a sequence cut by the end of a piece
  bool ok_ = true;
};

// Decodes bytes as UTF-8, replacing each maximal invalid subsequence with
// U+FFFD (as Unicode recommends), and returns the result as valid UTF-8.
std::string repair(std::string_view bytes);

// Turns CR LF and lone CR line ends into LF.
std::string normalize_line_ends(std::string_view text);

}  // namespace zettlox::utf8
