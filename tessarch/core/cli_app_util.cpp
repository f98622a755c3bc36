/*
 * Holds the per-thread chain of run contexts, the helpers that read its flags, console tests and
 * credential unscrambling. Each RunContext pushes itself onto a thread_local chain when built and
 * pops itself when destroyed. is_console_interactive and get_progress_output read the flags of the
 * chain's root and fail without one. unscramble base64-decodes its input, undoes the byte XOR of
 * scramble_bytes, checks UTF-8 and splits the text on whitespace.
 */
#include "tessarch/core/cli_app_util.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace tessarch {
namespace {
thread_local const RunContext* current_context = nullptr;

std::string base64_decode(const std::string& text) {
  if (text.size() % 4 != 0) throw std::invalid_argument("Invalid base64 text");
  // Every four base64 characters give at most three bytes, so 8 characters reserve 6.
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) throw std::invalid_argument("Invalid base64 text");
  // EVP_DecodeBlock counts the padding as decoded zero bytes.
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=')
    pad = (text.size() >= 2 && text[text.size() - 2] == '=') ? 2 : 1;
  // A four-character text ending in "==" gets n = 3 and pad 2, which leaves one byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

bool read_flag(const std::optional<bool>& flag, const char* name) {
  if (!flag) throw std::logic_error(std::string("The run context has no flag ") + name);
  return *flag;
}

const RunContext& require_root() {
  const RunContext* root = RunContext::root();
  if (!root) throw std::logic_error("No run context is current on this thread");
  return *root;
}
}  // namespace

RunContext::RunContext(std::optional<bool> verbose_flag, std::optional<bool> quiet_flag)
    : verbose(verbose_flag), quiet(quiet_flag), parent(current_context) {
  current_context = this;
}

RunContext::~RunContext() { current_context = parent; }

const RunContext* RunContext::root() {
  const RunContext* c = current_context;
  while (c && c->parent) c = c->parent;
  return c;
}

bool is_console_interactive() {
  bool quiet = read_flag(require_root().quiet, "quiet");
  return is_output_to_terminal() && !quiet;
}

std::unique_ptr<std::ostream> get_progress_output() {
  const bool verbose = read_flag(require_root().verbose, "verbose");
  // A sink is returned both when output is not interactive and when verbose is set; only a
  // terminal without quiet and without verbose gets nullptr.
  if (!is_console_interactive() || verbose) return std::make_unique<std::ostringstream>();
  return nullptr;
}

bool is_output_to_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else
      return false;
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to cp 0 with len 2), surrogates and values above
    // U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

bool is_inside_docker() { return std::getenv("INSIDE_DOCKER_CONTAINER") != nullptr; }

std::string scramble_bytes(std::string bytes) {
  // The key of byte i is len - i, running from len down to 1, and capping len at 255 keeps every
  // key within one byte. With 3 bytes the keys are 3, 2, 1, and XOR with the same keys restores
  // the input.
  if (bytes.size() > 255) throw std::invalid_argument("Scrambled data longer than 255 bytes");
  const std::size_t len = bytes.size();
  for (std::size_t i = 0; i < len; ++i) {
    bytes[i] = static_cast<char>(static_cast<unsigned char>(bytes[i]) ^
                                 static_cast<unsigned char>(len - i));
  }
  return bytes;
}

std::vector<std::string> unscramble(const std::string& scrambled_data) {
  std::string text = scramble_bytes(base64_decode(scrambled_data));
  if (!is_valid_utf8(text)) throw std::invalid_argument("Scrambled data is not valid UTF-8");
  std::vector<std::string> words;
  std::istringstream in(text);
  // operator>> splits on any run of whitespace, so leading, trailing or repeated spaces yield no
  // empty words.
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

}  // namespace tessarch
