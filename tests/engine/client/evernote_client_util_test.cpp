/*
 * Checks two helpers of the client layer. raise_auth_error turns a service exception into an
 * EvernoteAuthError with a fixed text when its error code and key match a row of a table, and
 * returns normally otherwise; for a user exception the key is its parameter, and for a system
 * exception its message. network_retry builds a policy that runs an operation up to a count of
 * attempts with a fixed pause between them, through a sleeper the tests replace with a recorder.
 * Only network failures are retried, at most three time-outs are tolerated, and a stop request
 * installed by StopScope ends the run with OperationStopped.
 */
#include "tessarch/client/evernote_client_util.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TProtocolException.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "tests/support/wait_until.h"

namespace {

using evernote::edam::EDAMErrorCode;
using evernote::edam::EDAMSystemException;
using evernote::edam::EDAMUserException;
using tessarch::EvernoteAuthError;
using tessarch::raise_auth_error;

// The expected text when the code is AUTH_EXPIRED and the key is password.
const char* const kPasswordDisabled =
    "Password login disabled. Password reset required!\n"
    "Most probably, you log in to Evernote with Google or Apple account. Use --oauth option to log "
    "in.";

// A std::nullopt parameter leaves the field unset, which is what the no-key cases need.
EDAMUserException user_error(EDAMErrorCode::type code, std::optional<std::string> parameter) {
  EDAMUserException e;
  e.__set_errorCode(code);
  if (parameter) e.__set_parameter(*parameter);
  return e;
}

// Same as user_error, but the key goes into the optional message field.
EDAMSystemException system_error(EDAMErrorCode::type code, std::optional<std::string> message) {
  EDAMSystemException e;
  e.__set_errorCode(code);
  if (message) e.__set_message(*message);
  return e;
}

// Returns the mapped text, or std::nullopt when raise_auth_error returns; any other exception
// escapes and fails the test.
template <typename E>
std::optional<std::string> auth_message(const E& e) {
  try {
    raise_auth_error(e);
  } catch (const EvernoteAuthError& err) {
    return std::string(err.what());
  }
  return std::nullopt;
}

struct Row {
  EDAMErrorCode::type code;
  const char* key;
  const char* message;
};

// Each key is tried both as a user-exception parameter and as a system-exception message, and both
// must map to the same text.
const Row kRows[] = {
    {EDAMErrorCode::BAD_DATA_FORMAT, "authenticationToken", "Wrong token format!"},
    {EDAMErrorCode::INVALID_AUTH, "username", "Username not found!"},
    {EDAMErrorCode::INVALID_AUTH, "password", "Invalid password!"},
    {EDAMErrorCode::INVALID_AUTH, "oneTimeCode", "Invalid one-time code!"},
    {EDAMErrorCode::INVALID_AUTH, "authenticationToken", "Invalid authentication token!"},
    {EDAMErrorCode::AUTH_EXPIRED, "authenticationToken",
     "Authentication token expired or revoked!"},
    {EDAMErrorCode::AUTH_EXPIRED, "password", kPasswordDisabled},
};

TEST(AuthErrorTable, EveryRowMatchesUserAndSystemExceptions) {
  for (const auto& row : kRows) {
    // The key is the parameter of a user exception ...
    EXPECT_EQ(auth_message(user_error(row.code, row.key)), row.message) << row.key;
    // ... and the message of a system exception.
    EXPECT_EQ(auth_message(system_error(row.code, row.key)), row.message) << row.key;
  }
}

// The combinations below are unmapped: an unlisted code and key pair, an unset key, and a key that
// differs only in case ("AuthenticationToken").
TEST(AuthErrorTable, OtherCasesReturnNormally) {
  EXPECT_EQ(auth_message(user_error(EDAMErrorCode::AUTH_EXPIRED, "oneTimeCode")), std::nullopt);
  EXPECT_EQ(auth_message(system_error(EDAMErrorCode::RATE_LIMIT_REACHED, "authenticationToken")),
            std::nullopt);
  EXPECT_EQ(auth_message(system_error(EDAMErrorCode::RATE_LIMIT_REACHED, std::nullopt)),
            std::nullopt);
  EXPECT_EQ(auth_message(user_error(EDAMErrorCode::INVALID_AUTH, std::nullopt)), std::nullopt);
  EXPECT_EQ(auth_message(user_error(EDAMErrorCode::INVALID_AUTH, "AuthenticationToken")),
            std::nullopt);
  EXPECT_EQ(auth_message(user_error(EDAMErrorCode::PERMISSION_DENIED, "authenticationToken")),
            std::nullopt);
  // A system exception without a message has no key.
  EDAMSystemException no_message = system_error(EDAMErrorCode::INVALID_AUTH, std::nullopt);
  EXPECT_EQ(auth_message(no_message), std::nullopt);
}

// ---- retry policy ----------------------------------------------------------

struct Recorder {
  // attempts counts calls of the operation; pauses records each requested wait instead of
  // sleeping, so the tests run without delay.
  int attempts = 0;
  std::vector<std::chrono::milliseconds> pauses;
  // The lambda captures this, so the Recorder must outlive every policy built from its sleeper.
  tessarch::NetworkRetry::Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

TEST(NetworkRetry, CountOneMakesOneAttemptAndNoPause) {
  Recorder r;
  // Even with a 500 ms delay configured, a single attempt leaves no pause to take.
  auto policy = tessarch::network_retry(1, std::chrono::milliseconds(500), r.sleeper());
  EXPECT_THROW(policy.run([&]() -> int {
    ++r.attempts;
    throw tessarch::NetworkError("refused");
  }),
               tessarch::NetworkError);
  EXPECT_EQ(r.attempts, 1);
  EXPECT_TRUE(r.pauses.empty());
}

// Fifty failures give 49 pauses, all of the configured 500 ms with no growth, and the error raised
// is the last one ("attempt 50").
TEST(NetworkRetry, NetworkFailuresAreRetriedUpToTheCountAndTheLastOneRaised) {
  Recorder r;
  auto policy = tessarch::network_retry(50, std::chrono::milliseconds(500), r.sleeper());
  try {
    policy.run([&]() -> int {
      ++r.attempts;
      throw tessarch::NetworkError("attempt " + std::to_string(r.attempts));
    });
    FAIL() << "no failure";
  } catch (const tessarch::NetworkError& e) {
    EXPECT_STREQ(e.what(), "attempt 50");
  }
  EXPECT_EQ(r.attempts, 50);
  ASSERT_EQ(r.pauses.size(), 49u);
  for (auto p : r.pauses) EXPECT_EQ(p, std::chrono::milliseconds(500));
}

TEST(NetworkRetry, SuccessAfterFailuresReturnsTheResult) {
  Recorder r;
  // Calling the policy with a callable returns a wrapper that forwards its arguments: attempts 1
  // and 2 throw, attempt 3 returns 10 + 3 = 13.
  auto wrapped =
      tessarch::network_retry(5, std::chrono::milliseconds(1), r.sleeper())([&](int base) {
        if (++r.attempts < 3) throw tessarch::NetworkError("reset");
        return base + r.attempts;
      });
  EXPECT_EQ(wrapped(10), 13);
  EXPECT_EQ(r.pauses.size(), 2u);
  // Each call of the wrapped operation has its own attempt count.
  r.attempts = 0;
  // Attempts 1 and 2 fail again; a budget shared with the first call would have had only 2 of its
  // 5 attempts left and thrown, so getting 23 shows each call starts fresh.
  EXPECT_EQ(wrapped(20), 23);
}

// Traced with a count of 8. In case 3, two time-outs and four quick failures come before success
// on attempt 7. In case 4, the slow failure on attempt 6 is the third one and ends the run. In
// case 5, eight quick failures use up the count.
TEST(NetworkRetry, TimeOutsAreRetriedTwiceWhileQuickFailuresKeepTheCount) {
  struct Case {
    const char* name;
    std::vector<const char*> failures;  // "slow" or "quick", then success
    int attempts;
    bool succeeds;
  };
  const Case cases[] = {
      {"three time-outs end the call", {"slow", "slow", "slow", "slow"}, 3, false},
      {"two time-outs, then success", {"slow", "slow"}, 3, true},
      {"quick failures between them count apart",
       {"quick", "slow", "quick", "quick", "slow", "quick"},
       7,
       true},
      {"the third time-out after quick ones ends it",
       {"quick", "slow", "quick", "slow", "quick", "slow", "quick"},
       6,
       false},
      {"the count still bounds everything",
       {"quick", "quick", "quick", "quick", "quick", "quick", "quick", "quick", "quick"},
       8,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder r;
    auto policy = tessarch::network_retry(8, std::chrono::milliseconds(500), r.sleeper());
    auto op = [&]() -> int {
      // Attempt i plays the i-th scripted failure; once the list runs out the operation returns 7.
      const std::size_t i = static_cast<std::size_t>(r.attempts++);
      if (i >= c.failures.size()) return 7;
      if (std::string(c.failures[i]) == "slow") throw tessarch::SlowTransferError("too slow");
      throw tessarch::NetworkError("reset");
    };
    if (c.succeeds) {
      EXPECT_EQ(policy.run(op), 7);
    } else {
      EXPECT_THROW(policy.run(op), tessarch::NetworkError);
    }
    EXPECT_EQ(r.attempts, c.attempts);
    // There is no pause after the final attempt, whether that attempt succeeds or fails.
    EXPECT_EQ(r.pauses.size(), static_cast<std::size_t>(c.attempts - 1));
  }
}

// Throws a copy of failure on the first attempt and expects it back unchanged, with no second
// attempt and no pause despite a count of 5.
template <typename E>
void expect_not_retried(E failure) {
  Recorder r;
  auto policy = tessarch::network_retry(5, std::chrono::milliseconds(1), r.sleeper());
  EXPECT_THROW(policy.run([&]() -> int {
    ++r.attempts;
    throw failure;
  }),
               E);
  EXPECT_EQ(r.attempts, 1) << typeid(E).name();
  EXPECT_TRUE(r.pauses.empty());
}

TEST(NetworkRetry, OtherFailuresPropagateAtOnce) {
  expect_not_retried(tessarch::TlsError("certificate verify failed"));
  expect_not_retried(tessarch::NameResolutionError("no such host"));
  // A status of 500 in a plain HttpStatusError is not retried; the status alone does not trigger a
  // retry.
  expect_not_retried(tessarch::HttpStatusError(500, "HTTP status 500"));
  expect_not_retried(tessarch::HttpRequestError("bad url"));
  expect_not_retried(user_error(EDAMErrorCode::INVALID_AUTH, "authenticationToken"));
  expect_not_retried(system_error(EDAMErrorCode::RATE_LIMIT_REACHED, std::nullopt));
  expect_not_retried(apache::thrift::TApplicationException("boom"));
  expect_not_retried(apache::thrift::protocol::TProtocolException(
      apache::thrift::protocol::TProtocolException::INVALID_DATA));
}

TEST(NetworkRetry, AStopRequestEndsThePolicyBeforeItsNextAttempt) {
  auto signal = std::make_shared<tessarch::StopSignal>();
  // The scope installs the signal that the policy consults while it runs.
  tessarch::StopScope scope(signal);
  int attempts = 0;
  auto refused = [&]() -> int {
    ++attempts;
    throw tessarch::NetworkError("refused");
  };
  // Asked during a pause (the injected sleeper stands for it): no further attempt.
  std::vector<std::chrono::milliseconds> pauses;
  auto policy =
      tessarch::network_retry(5, std::chrono::milliseconds(500), [&](std::chrono::milliseconds d) {
        pauses.push_back(d);
        // Stopping inside the first pause turns the run's end into OperationStopped instead of the
        // network failure.
        signal->request_stop();
      });
  EXPECT_THROW(policy.run(refused), tessarch::OperationStopped);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(pauses.size(), 1u);
  // Asked before the call: no attempt at all.
  attempts = 0;
  // The signal stays stopped, so the next run ends before its first attempt.
  EXPECT_THROW(policy.run(refused), tessarch::OperationStopped);
  EXPECT_EQ(attempts, 0);
}

TEST(NetworkRetry, TheRealPauseEndsAtOnceOnAStopRequest) {
  auto signal = std::make_shared<tessarch::StopSignal>();
  tessarch::StopScope scope(signal);
  int attempts = 0;
  // A null sleeper makes the policy really wait, here one minute.
  auto policy = tessarch::network_retry(3, std::chrono::minutes(1), nullptr);
  std::thread stopper([&] {
    // The stopper waits until the policy is blocked in its pause before asking it to stop.
    testsupport::wait_until([&] { return signal->sleepers() == 1; });
    signal->request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(policy.run([&]() -> int {
    ++attempts;
    throw tessarch::NetworkError("refused");
  }),
               tessarch::OperationStopped);
  stopper.join();
  // Does not sit out the minute.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(attempts, 1);
}

TEST(NetworkRetry, CountBelowOneIsRejected) {
  // A count of 0 is refused when the policy is built, before anything runs; the sleeper argument
  // may be left out.
  EXPECT_THROW(tessarch::network_retry(0, std::chrono::milliseconds(1)), std::invalid_argument);
}

}  // namespace
