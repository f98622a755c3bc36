#pragma once
// The service client of a password sign-in: one backend, no token yet.
//
// Both sign-in steps go to a new user store through the call layer (network
// retries included) with every argument passed by name; the call layer adds
// no token. The service's user exceptions that name a known authentication
// failure become EvernoteAuthError; every other failure passes unchanged.
// The consumer pair is held for the login call only: never logged or stored.
//
// One client serves one sign-in on one thread.

#include <string>

#include "edam/UserStore_types.h"
#include "tessarch/client/evernote_client.h"

namespace tessarch {

class EvernoteClientAuth : public EvernoteClient {
 public:
  EvernoteClientAuth(std::string backend, int network_error_retry_count, std::string consumer_key,
                     std::string consumer_secret, ConnectionOptions options);

  std::string consumer_key;
  std::string consumer_secret;

  // authenticateLongSessionV2 with the user name and password, the consumer
  // pair, the device description, and both "supports" flags true.
  evernote::edam::AuthenticationResult login(const std::string& username,
                                             const std::string& password);
  // completeTwoFactorAuthentication with the short-lived token of the first
  // step, the one-time code and the device description; the device
  // identifier is left unset (the service refuses an empty one).
  evernote::edam::AuthenticationResult two_factor_auth(const std::string& auth_token,
                                                       const std::string& ota_code);
};

}  // namespace tessarch
