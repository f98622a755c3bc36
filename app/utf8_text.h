#pragma once
// UTF-8 checks and repair for text files the application reads: the log file
// it uploads and the Markdown files the converter writes.

#include <cstddef>
#include <optional>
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

// True when the bytes are valid UTF-8 as a whole.
bool is_valid(std::string_view bytes);

// The whole of `bytes` decoded as GB18030 (the code page of Chinese systems)
// and encoded as UTF-8; none when some sequence is not GB18030.
std::optional<std::string> from_gb18030(std::string_view bytes);

// What text of unknown encoding is written in, judged from its bytes.
// Valid UTF-8 is UTF-8. Otherwise: text whose valid UTF-8 sequences of
// several bytes are at least as many as its invalid ones is damaged UTF-8;
// else GB18030 (what converters on Chinese systems write) or cp1252 (on
// Western ones), whichever the bytes bear out better: Chinese characters come
// in runs of two-byte characters whose second byte is no ASCII character,
// accented letters stand alone or in pairs between ASCII letters. A text that
// bears out neither counts as UTF-8.
enum class Encoding { utf8, gb18030, cp1252 };
Encoding guess_encoding(std::string_view bytes);

// Text of unknown encoding as valid UTF-8, in the encoding guess_encoding
// finds: valid UTF-8 stays as it is; damaged UTF-8 gets U+FFFD for each
// invalid sequence (repair); GB18030 is decoded with U+FFFD for each byte
// that begins no character (0x80 is the euro sign, as in cp936); cp1252 is
// decoded with U+FFFD for the bytes it leaves undefined.
std::string as_utf8(std::string_view bytes);

// Turns CR LF and lone CR line ends into LF.
std::string normalize_line_ends(std::string_view text);

}  // namespace zettlox::utf8
