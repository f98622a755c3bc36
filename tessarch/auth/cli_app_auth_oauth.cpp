/*
 * Runs the console OAuth sign-in. It builds an OAuth client from the API_DATA_OAUTH consumer pair
 * and asks the callback handler for the authorisation URL. It prints that URL, tries to open it
 * with xdg-open, then blocks in the handler until the callback yields a token. The handler's
 * declined and timed-out outcomes become ProgramTerminatedError with user-facing text, and other
 * failures pass unchanged. The one-time-code prompt sits here too; like the sign-in, it refuses to
 * run without a terminal.
 */
#include "tessarch/auth/cli_app_auth_oauth.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <thread>
#include <vector>

#include "tessarch/auth/console_prompt.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/config.h"

// The process environment, handed to posix_spawnp so that xdg-open inherits the same variables as
// this program.
extern char** environ;

namespace tessarch {

std::shared_ptr<EvernoteOAuthClient> get_oauth_client(const std::string& backend,
                                                      const ConnectionOptions& options) {
  auto credentials = config::api_credentials("API_DATA_OAUTH", config::API_DATA_OAUTH());
  return std::make_shared<EvernoteOAuthClient>(backend, credentials.consumer_key,
                                               credentials.consumer_secret, options);
}

void open_browser(const std::string& url) {
  std::vector<std::string> args{"xdg-open", url};
  std::vector<char*> argv;
  // posix_spawnp wants non-const char*, so the pointers come from the strings in args, which must
  // outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // A failed spawn is ignored, because the URL has already been printed for the user to copy by
  // hand.
  if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ) != 0) return;
  // Reap the opener whenever it ends, without making the sign-in wait for it.
  try {
    // The detached thread only waits on the child so that it does not linger as a zombie; if the
    // thread cannot be created, the catch below drops the error and the sign-in goes on.
    std::thread([pid] {
      int status = 0;
      // waitpid is retried only when a signal interrupted it; any other error ends the loop.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
  }
}

std::string evernote_login_oauth(const std::string& backend, int oauth_port,
                                 const std::string& oauth_host, const ConnectionOptions& options) {
  // Checked before any network request, so a run without a terminal fails without contacting the
  // service.
  if (!is_output_to_terminal()) throw ProgramTerminatedError("OAuth requires user input!");
  // Any backend key starting with "china" is refused before a client is built.
  if (backend.starts_with("china")) {
    throw ProgramTerminatedError(
        "OAuth is not supported to log in to Yinxiang!\n"
        "You will have to reset your Evernote account password and use your credentials to log "
        "in.");
  }

  auto oauth_client = get_oauth_client(backend, options);
  EvernoteOAuthCallbackHandler oauth_handler(oauth_client, oauth_port, oauth_host);

  std::string oauth_url = oauth_handler.get_oauth_url();
  std::string text =
      "Opening authorization page...\n"
      "If it didn't open automatically, please copy this URL into your browser:\n" +
      oauth_url + "\n";
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);

  open_browser(oauth_url);

  // Only the handler's two outcomes are translated; network and parse failures from the token
  // exchange propagate as they are.
  try {
    return oauth_handler.wait_for_token();
  } catch (const OAuthDeclinedError&) {
    throw ProgramTerminatedError("Authorization declined!");
  } catch (const OAuthTimeoutError&) {
    throw ProgramTerminatedError(
        "Authorization timed out!\n"
        "The authorization page was not completed in time; please try again.");
  }
}

std::string prompt_ota(const std::string& delivery_hint) {
  if (!is_output_to_terminal()) {
    throw ProgramTerminatedError("Two-factor authentication requires user input!");
  }
  // An empty hint adds nothing; a hint "x" gives the question "Enter one-time code (x)".
  std::string hint = delivery_hint.empty() ? "" : " (" + delivery_hint + ")";
  return console::prompt("Enter one-time code" + hint, false);
}

}  // namespace tessarch
