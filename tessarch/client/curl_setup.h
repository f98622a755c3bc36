#pragma once
// What every libcurl request of the process shares: curl's own set-up and
// the trust store that verifies the peers. Part of the curl layer
// (curl_request.h), which uses it; callers start the process with
// http_global_init.

#include <filesystem>
#include <string>

namespace tessarch {

// Initialises libcurl for the process. Idempotent and thread-safe; call it
// from the main thread before starting threads. Every request calls it too.
// HttpRequestError when curl cannot be set up.
void http_global_init();

// Reads a PEM file of extra trust anchors; TlsError when it cannot be read
// or is empty.
std::string read_trust_anchors(const std::filesystem::path& pem_file);

// Makes a curl handle verify the peer and its host name against the system
// trust store, plus the certificates of `extra_pem` when given (they are
// added to the system's, never put in their place). `extra_pem` must outlive
// the handle's transfers. The anchors are loaded once per process into a
// shared store. Verification is never switched off. Returns the identity of
// the store: handles with the same one trust the same anchors. TlsError when
// the store cannot be built (no certificate in `extra_pem`, for one).
const void* verify_tls(void* curl_handle, const std::string* extra_pem);

}  // namespace tessarch
