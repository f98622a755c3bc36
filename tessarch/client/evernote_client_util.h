#pragma once
// Pieces the service client and its callers share: the authentication
// failure and the table that maps the service's errors onto it, the
// credentials for one notebook's notes, and the network retry policy.

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "edam/Errors_types.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/stop_signal.h"

namespace tessarch {

// The service refused the credentials. The message is one of the fixed
// texts of raise_auth_error and is meant for the user.
class EvernoteAuthError : public std::runtime_error, public TracedFailure {
 public:
  using std::runtime_error::runtime_error;
};

// Throws EvernoteAuthError when the exception's error code and key (the
// `parameter` of a user exception, the `message` of a system exception) are
// one of the known authentication failures; otherwise returns, and the
// caller rethrows the service exception unchanged.
void raise_auth_error(const evernote::edam::EDAMUserException& e);
void raise_auth_error(const evernote::edam::EDAMSystemException& e);

// The credentials for downloading one notebook's notes. An empty shard means
// the token's own shard. A value: copies never change each other.
struct NotebookAuth {
  std::string token;
  std::string shard;
  bool operator==(const NotebookAuth&) const = default;
};

// Attempts that may end in a time-out (SlowTransferError) beyond the first:
// each costs a whole time-out (a minute of a silent peer), so a call against
// a service that does not answer ends within minutes, not hours, while a
// single dropped link still gets two more tries.
inline constexpr int kSlowTransferRetries = 2;

// The retry policy: an operation made up to `network_error_retry_count`
// times while it fails with NetworkError (connection failures, time-outs,
// the service's 500, 502, 503 and 504), pausing between attempts (blocking
// the calling thread); of those attempts, at most 1 + kSlowTransferRetries
// may end in a time-out. The last NetworkError, and every other failure at
// once, reach the caller unchanged. Writes no log line.
//
// A stop request of the calling thread's current StopSignal ends the policy
// with OperationStopped before any attempt; the default sleeper's pause ends
// at once on the request.
class NetworkRetry {
 public:
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  NetworkRetry(int network_error_retry_count, std::chrono::milliseconds pause, Sleeper sleeper);

  // Runs `op()` under the policy and returns its result.
  template <typename Op>
  auto run(Op&& op) const -> std::invoke_result_t<Op&> {
    int slow_failures = 0;
    for (int attempt = 1;; ++attempt) {
      if (const auto& signal = current_stop_signal()) signal->throw_if_stopped();
      try {
        return op();
      } catch (const SlowTransferError&) {
        if (attempt >= count_ || ++slow_failures > kSlowTransferRetries) throw;
      } catch (const NetworkError&) {
        if (attempt >= count_) throw;
      }
      sleeper_(pause_);
    }
  }

  // The wrapper maker: `network_retry(n)(op)` is an operation that follows the
  // policy; each call of it gets its own attempt count.
  template <typename Op>
  auto operator()(Op op) const {
    return [policy = *this, op = std::move(op)](auto&&... args) mutable {
      return policy.run([&]() { return op(args...); });
    };
  }

  int count() const { return count_; }

 private:
  int count_;
  std::chrono::milliseconds pause_;
  Sleeper sleeper_;
};

// The policy with `pause` between attempts (the network_retry_pause of the
// caller's ConnectionOptions) and a real sleep, or `sleeper` when given (tests
// count pauses). A count below 1 fails with std::invalid_argument (there would
// be no attempt at all).
NetworkRetry network_retry(int network_error_retry_count, std::chrono::milliseconds pause,
                           NetworkRetry::Sleeper sleeper = nullptr);

}  // namespace tessarch
