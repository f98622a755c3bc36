#pragma once
// Opening the verified service client of an engine operation.

#include <string>

#include "tessarch/client/evernote_client_sync.h"

namespace tessarch {

// Makes the client, checks its token with the service and logs the signed-in
// user and the token's expiry. A refused token becomes ProgramTerminatedError
// with the user-facing text; every other failure (a malformed token, network
// failures after the retries, the service's rate limit and other service
// exceptions) passes unchanged.
EvernoteClientSync get_sync_client(const std::string& auth_token, const std::string& backend,
                                   int network_error_retry_count, int max_chunk_results,
                                   const ConnectionOptions& options);

}  // namespace tessarch
