/*
 * Implements the two password sign-in calls on the user store. The constructor gives the base
 * client an empty token, since none exists before sign-in, and keeps the consumer pair for the
 * login call. Both calls send the device description and pass the service's user exceptions
 * through raise_auth_error.
 */
#include "tessarch/auth/evernote_client_auth.h"

#include <optional>
#include <utility>

#include "tessarch/client/evernote_client_util.h"

namespace tessarch {

using evernote::edam::AuthenticationResult;
using evernote::edam::EDAMUserException;

// The base client gets "" as its token, because the sign-in calls carry none of their own.
EvernoteClientAuth::EvernoteClientAuth(std::string backend_key, int retry_count, std::string key,
                                       std::string secret, ConnectionOptions connection)
    : EvernoteClient(std::move(backend_key), "", retry_count, std::move(connection)),
      consumer_key(std::move(key)),
      consumer_secret(std::move(secret)) {}

AuthenticationResult EvernoteClientAuth::login(const std::string& username,
                                               const std::string& password) {
  try {
    // Arguments that are not used are sent as empty optionals rather than empty strings, so the
    // service sees them as absent.
    return user_store().authenticateLongSessionV2(
        /*username=*/std::optional<std::string>(username),
        /*password=*/std::optional<std::string>(password),
        /*ssoLoginToken=*/std::optional<std::string>(),
        /*consumerKey=*/std::optional<std::string>(consumer_key),
        /*consumerSecret=*/std::optional<std::string>(consumer_secret),
        /*deviceIdentifier=*/std::optional<std::string>(),
        /*deviceDescription=*/std::optional<std::string>(device_description),
        /*supportsTwoFactor=*/std::optional<bool>(true),
        /*supportsBusinessOnlyAccounts=*/std::optional<bool>(true));
  } catch (const EDAMUserException& e) {
    // raise_auth_error throws EvernoteAuthError for a known failure; when it returns, the bare
    // throw rethrows the original exception unchanged.
    raise_auth_error(e);
    throw;
  }
}

AuthenticationResult EvernoteClientAuth::two_factor_auth(const std::string& auth_token,
                                                         const std::string& ota_code) {
  try {
    return user_store().completeTwoFactorAuthentication(
        /*authenticationToken=*/auth_token,
        /*oneTimeCode=*/ota_code,
        /*deviceIdentifier=*/std::optional<std::string>(),
        /*deviceDescription=*/std::optional<std::string>(device_description));
  } catch (const EDAMUserException& e) {
    // Same mapping as in login, so callers handle both steps' refusals alike.
    raise_auth_error(e);
    throw;
  }
}

}  // namespace tessarch
