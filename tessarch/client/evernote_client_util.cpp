/*
 * Turns the service's authentication exceptions into EvernoteAuthError with a fixed message for
 * the user, by matching the error code and one key string against a table, and builds the network
 * retry policy. raise_auth_error returns quietly when no row matches, so the caller can rethrow
 * the original exception.
 */
#include "tessarch/client/evernote_client_util.h"

#include <optional>
#include <string_view>

namespace tessarch {
namespace {

using evernote::edam::EDAMErrorCode;

struct AuthErrorRow {
  EDAMErrorCode::type code;
  std::string_view key;
  std::string_view message;
};

// Rows are tried in order and the first whose code and key both match wins; one code appears with
// several keys, and one key with several codes.
constexpr AuthErrorRow kAuthErrors[] = {
    {EDAMErrorCode::BAD_DATA_FORMAT, "authenticationToken", "Wrong token format!"},
    {EDAMErrorCode::INVALID_AUTH, "username", "Username not found!"},
    {EDAMErrorCode::INVALID_AUTH, "password", "Invalid password!"},
    {EDAMErrorCode::INVALID_AUTH, "oneTimeCode", "Invalid one-time code!"},
    {EDAMErrorCode::INVALID_AUTH, "authenticationToken", "Invalid authentication token!"},
    {EDAMErrorCode::AUTH_EXPIRED, "authenticationToken",
     "Authentication token expired or revoked!"},
    {EDAMErrorCode::AUTH_EXPIRED, "password",
     "Password login disabled. Password reset required!\n"
     "Most probably, you log in to Evernote with Google or Apple account. Use --oauth option to "
     "log in."},
};

void raise_for(bool has_code, EDAMErrorCode::type code, const std::optional<std::string>& key) {
  // An exception without an error code, or without its key field, never maps to an authentication
  // failure.
  if (!has_code || !key) return;
  for (const auto& row : kAuthErrors) {
    if (row.code == code && row.key == *key) throw EvernoteAuthError(std::string(row.message));
  }
}

}  // namespace

void raise_auth_error(const evernote::edam::EDAMUserException& e) {
  raise_for(e.__isset.errorCode, e.errorCode,
            e.__isset.parameter ? std::optional<std::string>(e.parameter) : std::nullopt);
}

void raise_auth_error(const evernote::edam::EDAMSystemException& e) {
  raise_for(e.__isset.errorCode, e.errorCode,
            e.__isset.message ? std::optional<std::string>(e.message) : std::nullopt);
}

NetworkRetry::NetworkRetry(int network_error_retry_count, std::chrono::milliseconds pause,
                           Sleeper sleeper)
    : count_(network_error_retry_count), pause_(pause), sleeper_(std::move(sleeper)) {
  // A count below 1 is rejected here, before any operation runs.
  if (count_ < 1) {
    throw std::invalid_argument("network_error_retry_count must be at least 1, got " +
                                std::to_string(count_));
  }
  if (!sleeper_) {
    // With no sleeper given, the pause waits on the calling thread's current stop signal when
    // there is one, so a stop request cuts it short; otherwise it is a plain sleep.
    sleeper_ = [](std::chrono::milliseconds d) {
      if (const auto& signal = current_stop_signal()) {
        signal->sleep_for(d);
      } else {
        std::this_thread::sleep_for(d);
      }
    };
  }
}

NetworkRetry network_retry(int network_error_retry_count, std::chrono::milliseconds pause,
                           NetworkRetry::Sleeper sleeper) {
  return NetworkRetry(network_error_retry_count, pause, std::move(sleeper));
}

}  // namespace tessarch
