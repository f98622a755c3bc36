#pragma once
// The engine's constants and its scrambled API credential settings.

#include <string>

namespace tessarch::config {

inline constexpr int CURRENT_DB_VERSION = 5;

// The consumer key and secret of the registered API client, scrambled (see
// `unscramble`). None is built in: each is read from the environment
// (TESSARCH_API_DATA, TESSARCH_API_DATA_OAUTH) and is empty when not set.
std::string API_DATA();
std::string API_DATA_OAUTH();

// The two words (consumer key, consumer secret) of a scrambled credential
// setting. An empty setting, or one that does not hold exactly two words,
// fails with a runtime_error naming the setting.
struct ApiCredentials {
  std::string consumer_key;
  std::string consumer_secret;
};
ApiCredentials api_credentials(const std::string& setting_name, const std::string& scrambled);

}  // namespace tessarch::config
