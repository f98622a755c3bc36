#pragma once
// How the engine reaches the service: the time-outs and the reply bound of
// every request, the pause between retried calls, the service host and the
// extra TLS trust anchor, and the wait for the OAuth callback. One value,
// made once where the program starts (from_environment) and handed to the
// clients, the synchroniser, the sign-in and the log upload, which keep a
// copy; nothing of it is process-wide. A test builds the value it needs.
//
// A plain value without libcurl or Thrift, so that every layer of the
// client may take it.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessarch {

// The connect phase of a request, TLS handshake included.
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(30);
// The low-speed watch: at least this many bytes a second over each window.
// 1 KiB/s over 60 s: a link a thousand times slower than a poor mobile one
// still passes, while a peer that has gone silent or sends a byte a second is
// given up after a minute. A minute also outlasts the pauses of a real link
// (a mobile hand-over, a proxy that buffers).
inline constexpr std::size_t kDefaultLowSpeedLimit = 1024;
inline constexpr std::chrono::milliseconds kDefaultLowSpeedWindow = std::chrono::seconds(60);

// The largest reply the service sends is getNote with the content and every
// resource's data, recognition and alternate data, which the sync asks for.
// The binary protocol adds little to it: a byte string is its bytes after a
// 3-byte field header and a 4-byte length. So the reply is at most about:
// - the content: up to 5 Mi characters of ENML, at most 4 bytes each in
//   UTF-8: 20 MiB;
// - the resources' data: a note (its content's characters plus its resources'
//   bytes) is at most 200 MiB, so the data bodies are at most 200 MiB;
// - recognition and alternate data: made by the service from a resource and
//   not counted in the note's size; allowing each the size of the data
//   itself: 400 MiB;
// - the rest (up to 1000 resources with hashes, sizes, attributes and
//   application data under the service's text limits, the note's own fields,
//   the message and field framing): under 64 KiB per resource, 63 MiB.
// About 683 MiB in all. A sync chunk carries no content and no resource
// bodies, so its notes' metadata stays well below that. The bound gives
// headroom over the estimate, since refusing a real note would leave it out
// of every backup for good, while a reply above it can only be a fault.
inline constexpr std::size_t kLargestServiceReply = std::size_t{1} << 30;  // 1 GiB

// The pause between two attempts of the retry policy.
inline constexpr std::chrono::milliseconds kDefaultNetworkRetryPause{500};
// How long the OAuth sign-in waits for the browser's callback.
inline constexpr std::chrono::milliseconds kDefaultOAuthCallbackTimeout = std::chrono::minutes(10);

struct ConnectionOptions {
  // Zero or less is taken as 1 ms.
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;
  // A rate below 1 is taken as 1 byte a second, a window of zero or less as
  // 1 ms.
  std::size_t low_speed_limit = kDefaultLowSpeedLimit;
  std::chrono::milliseconds low_speed_window = kDefaultLowSpeedWindow;
  // The largest reply a transport takes; the synchroniser's download budget
  // bounds a note's reply by it too.
  std::size_t max_reply_size = kLargestServiceReply;
  std::chrono::milliseconds network_retry_pause = kDefaultNetworkRetryPause;
  // "host[:port]" in place of every backend's service host.
  std::optional<std::string> service_host;
  // One extra TLS trust anchor (a PEM file) beside the system's; verification
  // always stays on.
  std::optional<std::filesystem::path> extra_ca_file;
  std::chrono::milliseconds oauth_callback_timeout = kDefaultOAuthCallbackTimeout;

  // The defaults, with the service host of TESSARCH_SERVICE_HOST=host[:port]
  // and the trust anchor of TESSARCH_EXTRA_CA_FILE=<PEM file> when they are
  // set and not empty. Read once, where the program starts.
  static ConnectionOptions from_environment();

  // The values as a request applies them: the time-outs and the rate raised
  // to their least (see above).
  ConnectionOptions clamped() const;
};

}  // namespace tessarch
