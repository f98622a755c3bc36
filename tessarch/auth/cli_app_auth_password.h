#pragma once
// Console sign-in: the dispatcher between OAuth and password sign-in, and the
// password sign-in with its console prompts and two-factor completion.
//
// Runs on the caller's thread, stores and caches nothing; the caller stores
// the token. The password and the consumer secret are never logged.

#include <optional>
#include <string>
#include <utility>

#include "edam/UserStore_types.h"
#include "tessarch/auth/evernote_client_auth.h"

namespace tessarch {

// Logs "Logging in to Evernote..." (INFO, "tessarch.cli_app_auth"), then
// signs in by OAuth when auth_is_oauth is set (user and password ignored),
// otherwise by password (port and host ignored). Returns the token. The
// service is reached as `options` say.
std::string get_auth_token(const std::optional<std::string>& auth_user,
                           const std::optional<std::string>& auth_password, bool auth_is_oauth,
                           int auth_oauth_port, const std::string& auth_oauth_host,
                           const std::string& backend, int network_retry_count,
                           const ConnectionOptions& options);

// The password sign-in. Refused credentials become ProgramTerminatedError
// with the service's authentication text; other failures pass unchanged.
std::string evernote_login_password(const std::optional<std::string>& auth_user,
                                    const std::optional<std::string>& auth_password,
                                    const std::string& backend, int network_retry_count,
                                    const ConnectionOptions& options);

// User name and password: what is absent or empty is asked on the console
// ("Username or Email" shown, "Password" hidden). Without a terminal both
// must be given: ProgramTerminatedError "--user and --password are required!".
std::pair<std::string, std::string> prompt_credentials(const std::optional<std::string>& user,
                                                       const std::optional<std::string>& password);

// A sign-in client with the consumer pair of the API_DATA setting.
EvernoteClientAuth get_auth_client(const std::string& backend, int network_retry_count,
                                   const ConnectionOptions& options);

// Asks for the one-time code and completes the sign-in with it.
evernote::edam::AuthenticationResult handle_two_factor_auth(EvernoteClientAuth& auth_client,
                                                            const std::string& token,
                                                            const std::string& delivery_hint);

}  // namespace tessarch
