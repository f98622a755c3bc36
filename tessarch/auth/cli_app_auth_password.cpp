/*
 * Signs in with a password on the console, and also dispatches to OAuth when that is requested.
 * Credentials come from the arguments or from console prompts and go to a sign-in client built
 * from the API_DATA consumer pair. A result that asks for a second factor is completed with a
 * one-time code before its token is returned. Authentication refusals from either step become
 * ProgramTerminatedError carrying the service's text, while other failures reach the caller
 * unchanged.
 */
#include "tessarch/auth/cli_app_auth_password.h"

#include "tessarch/auth/cli_app_auth_oauth.h"
#include "tessarch/auth/console_prompt.h"
#include "tessarch/client/evernote_client_util.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/config.h"
#include "tessarch/core/logging.h"

namespace tessarch {

using evernote::edam::AuthenticationResult;

std::string get_auth_token(const std::optional<std::string>& auth_user,
                           const std::optional<std::string>& auth_password, bool auth_is_oauth,
                           int auth_oauth_port, const std::string& auth_oauth_host,
                           const std::string& backend, int network_retry_count,
                           const ConnectionOptions& options) {
  logging::get("tessarch.cli_app_auth")->info("Logging in to Evernote...");
  // The OAuth branch never reads auth_user or auth_password, so no prompt for them is shown.
  if (auth_is_oauth) {
    return evernote_login_oauth(backend, auth_oauth_port, auth_oauth_host, options);
  }
  return evernote_login_password(auth_user, auth_password, backend, network_retry_count, options);
}

std::pair<std::string, std::string> prompt_credentials(const std::optional<std::string>& user,
                                                       const std::optional<std::string>& password) {
  // An empty string counts as not given, so an empty --user still prompts on a terminal and fails
  // without one.
  bool user_given = user && !user->empty();
  bool password_given = password && !password->empty();
  // Without a terminal, both values must already be present, because either prompt would need
  // input; with a terminal, each missing one is asked.
  if (!is_output_to_terminal() && !(user_given && password_given)) {
    throw ProgramTerminatedError("--user and --password are required!");
  }
  std::string user_name = user_given ? *user : console::prompt("Username or Email", false);
  // Only the password question hides what is typed; the user name is echoed.
  std::string user_password = password_given ? *password : console::prompt("Password", true);
  return {user_name, user_password};
}

EvernoteClientAuth get_auth_client(const std::string& backend, int network_retry_count,
                                   const ConnectionOptions& options) {
  auto credentials = config::api_credentials("API_DATA", config::API_DATA());
  return EvernoteClientAuth(backend, network_retry_count, credentials.consumer_key,
                            credentials.consumer_secret, options);
}

AuthenticationResult handle_two_factor_auth(EvernoteClientAuth& auth_client,
                                            const std::string& token,
                                            const std::string& delivery_hint) {
  // The prompt comes before any call to the service, so a run without a terminal fails here
  // without sending the code.
  std::string ota_code = prompt_ota(delivery_hint);
  try {
    return auth_client.two_factor_auth(token, ota_code);
  } catch (const EvernoteAuthError& e) {
    // Only EvernoteAuthError is translated; other failures, such as network errors, pass on to the
    // caller unchanged.
    throw ProgramTerminatedError(e.what());
  }
}

std::string evernote_login_password(const std::optional<std::string>& auth_user,
                                    const std::optional<std::string>& auth_password,
                                    const std::string& backend, int network_retry_count,
                                    const ConnectionOptions& options) {
  auto [user, password] = prompt_credentials(auth_user, auth_password);
  // The client is built after the prompts, so a refused or aborted prompt never contacts the
  // service.
  EvernoteClientAuth auth_client = get_auth_client(backend, network_retry_count, options);

  AuthenticationResult auth_res;
  try {
    auth_res = auth_client.login(user, password);
  } catch (const EvernoteAuthError& e) {
    throw ProgramTerminatedError(e.what());
  }

  // secondFactorRequired is an optional field, so its isset flag is checked first; an unset or
  // false flag means the first token is final.
  if (auth_res.__isset.secondFactorRequired && auth_res.secondFactorRequired) {
    // The short-lived token of the first step is what the service needs to complete the second
    // factor; the result replaces auth_res, so the token returned is the one from the completion.
    auth_res = handle_two_factor_auth(auth_client, auth_res.authenticationToken,
                                      auth_res.secondFactorDeliveryHint);
  }
  return auth_res.authenticationToken;
}

}  // namespace tessarch
