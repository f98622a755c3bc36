/*
 * Reads the scrambled credential settings from the environment, where an unset variable reads as
 * empty. It turns one of them into a consumer key and secret through unscramble, which also fails
 * on bad base64 or UTF-8.
 */
#include "tessarch/core/config.h"

#include <cstdlib>
#include <stdexcept>

#include "tessarch/core/cli_app_util.h"

namespace tessarch::config {
namespace {
std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}
}  // namespace

std::string API_DATA() { return env_or_empty("TESSARCH_API_DATA"); }
std::string API_DATA_OAUTH() { return env_or_empty("TESSARCH_API_DATA_OAUTH"); }

ApiCredentials api_credentials(const std::string& setting_name, const std::string& scrambled) {
  if (scrambled.empty()) {
    throw std::runtime_error("No API consumer key is configured: set TESSARCH_" + setting_name +
                             " to the scrambled consumer key and secret.");
  }
  auto words = unscramble(scrambled);
  // Words are split on whitespace, so a key or secret that holds a space gives more than two.
  if (words.size() != 2) {
    throw std::runtime_error("The setting " + setting_name +
                             " must hold exactly two words: the consumer key and the secret.");
  }
  return {words[0], words[1]};
}

}  // namespace tessarch::config
