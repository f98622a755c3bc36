#pragma once
// The console OAuth sign-in and the console prompt for a one-time code.
//
// Both refuse to run when standard output is not a terminal. They run on the
// caller's thread and store nothing.

#include <memory>
#include <string>

#include "tessarch/auth/evernote_client_oauth.h"

namespace tessarch {

// A client for the backend with the OAuth consumer pair of the API_DATA_OAUTH
// setting (fails clearly when the setting is empty or malformed), reaching
// the service as `options` say.
std::shared_ptr<EvernoteOAuthClient> get_oauth_client(const std::string& backend,
                                                      const ConnectionOptions& options);

// The whole OAuth sign-in: request token, the authorisation URL printed and
// opened in the browser, the local callback on oauth_host:oauth_port, and the
// token exchange. Returns the authentication token. User-facing refusals are
// ProgramTerminatedError: "OAuth requires user input!" (no terminal), the
// Yinxiang text (China backends), "Authorization declined!". The wait for the
// callback is the options' oauth_callback_timeout.
std::string evernote_login_oauth(const std::string& backend, int oauth_port,
                                 const std::string& oauth_host, const ConnectionOptions& options);

// Asks "Enter one-time code" (plus " (<hint>)" for a non-empty hint) and
// returns the answer. No terminal: ProgramTerminatedError
// "Two-factor authentication requires user input!".
std::string prompt_ota(const std::string& delivery_hint);

// Opens the URL in the user's default browser with xdg-open (found on PATH,
// started without a shell). Whether a browser opened is not examined.
void open_browser(const std::string& url);

}  // namespace tessarch
