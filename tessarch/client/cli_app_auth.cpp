/*
 * Builds the sync client for a command, checks its token with the service before returning it, and
 * logs the signed-in user and the token's expiry.
 */
#include "tessarch/client/cli_app_auth.h"

#include "tessarch/client/token_util.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/logging.h"

namespace tessarch {

EvernoteClientSync get_sync_client(const std::string& auth_token, const std::string& backend,
                                   int network_error_retry_count, int max_chunk_results,
                                   const ConnectionOptions& options) {
  auto logger = logging::get("tessarch.cli_app_auth");
  logger->info("Authorizing auth token, {} backend...", backend);

  EvernoteClientSync client(backend, auth_token, network_error_retry_count, max_chunk_results,
                            options);

  try {
    client.verify_token();
  } catch (const EvernoteAuthError& e) {
    // Only a refused token ends the program here, keeping the service's text; other failures reach
    // the caller as they are.
    throw ProgramTerminatedError(e.what());
  }

  // Read from the token itself, once the service has accepted it.
  auto token_expiration = get_token_expiration_date(auth_token);

  logger->info("Successfully authenticated as {}!", client.user());
  logger->info("Current login will expire at {}.", format_token_expiration(token_expiration));

  return client;
}

}  // namespace tessarch
