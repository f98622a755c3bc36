// Opening the verified client of an engine operation.

#include "tessarch/client/cli_app_auth.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessarch/core/cli_app_util.h"
#include "tests/engine/client/client_service_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using clienttest::ClientServiceTest;
using testsupport::Fault;

// The expiry the token's third field ("E=<hex ms>") states, printed in UTC.
std::string expiry_text(const std::string& token) {
  // Example: for a token with "...:...:E=3e8:...", the search finds the first three colons, and
  // second + 3 skips ":E=", leaving hex "3e8".
  std::size_t first = token.find(':');
  std::size_t second = token.find(':', first + 1);
  std::size_t third = token.find(':', second + 1);
  std::string hex = token.substr(second + 3, third - second - 3);
  // "3e8" is 1000 ms; integer division drops the milliseconds, giving 1 second, printed as
  // "1970-01-01 00:00:01".
  std::time_t seconds = static_cast<std::time_t>(std::stoull(hex, nullptr, 16) / 1000);
  std::tm tm{};
  // gmtime_r fills the caller's struct, giving UTC regardless of the local time zone.
  gmtime_r(&seconds, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Only the auth logger's lines are kept, so other loggers' output does not upset the comparisons.
std::vector<std::string> auth_lines(const testsupport::LogCapture& logs) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.find(":tessarch.cli_app_auth:") != std::string::npos) out.push_back(r);
  }
  return out;
}

class GetSyncClientTest : public ClientServiceTest {};

TEST_F(GetSyncClientTest, LogsTheUserAndTheExpiry) {
  std::string token = service.developer_token();
  testsupport::LogCapture logs(spdlog::level::info);
  auto client = tessarch::get_sync_client(token, "china", 3, 1, options);
  EXPECT_EQ(
      auth_lines(logs),
      (std::vector<std::string>{
          "INFO:tessarch.cli_app_auth:Authorizing auth token, china backend...",
          "INFO:tessarch.cli_app_auth:Successfully authenticated as tester!",
          "INFO:tessarch.cli_app_auth:Current login will expire at " + expiry_text(token) + ".",
      }));
  // The expected sign-in makes two getUser calls; the repeat check below shows a later user() adds
  // none.
  EXPECT_EQ(service.call_count("getUser"), 2u);
  EXPECT_EQ(client._user, "tester");
  // The arguments 3 and 1 come back as the retry count and the chunk size.
  EXPECT_EQ(client.max_chunk_results, 1);
  EXPECT_EQ(client.network_error_retry_count, 3);
  EXPECT_EQ(client.backend, "china");
  // The user is cached: reading it again makes no call.
  EXPECT_EQ(client.user(), "tester");
  EXPECT_EQ(service.call_count("getUser"), 2u);
}

TEST_F(GetSyncClientTest, RefusedTokenEndsTheOperationWithOnlyTheFirstLine) {
  service.add_fault("getUser", Fault::refused_token());
  testsupport::LogCapture logs(spdlog::level::info);
  try {
    tessarch::get_sync_client(service.developer_token(), "evernote", 3, 200, options);
    FAIL();
  } catch (const tessarch::ProgramTerminatedError& e) {
    EXPECT_STREQ(e.what(), "Invalid authentication token!");
  }
  // The refusal ends the operation before the success and expiry lines, so only the first line is
  // logged.
  EXPECT_EQ(auth_lines(logs),
            (std::vector<std::string>{
                "INFO:tessarch.cli_app_auth:Authorizing auth token, evernote backend..."}));
}

TEST_F(GetSyncClientTest, RateLimitPassesUnchanged) {
  service.add_fault("getUser", Fault::rate_limit(17));
  try {
    tessarch::get_sync_client(service.developer_token(), "china", 3, 200, options);
    FAIL();
  } catch (const evernote::edam::EDAMSystemException& e) {
    EXPECT_EQ(e.errorCode, evernote::edam::EDAMErrorCode::RATE_LIMIT_REACHED);
    EXPECT_EQ(e.rateLimitDuration, 17);
  }
}

TEST_F(GetSyncClientTest, MalformedInputFailsBeforeAnyCall) {
  // An unknown backend name raises std::out_of_range and an unparseable token raises
  // std::invalid_argument.
  EXPECT_THROW(tessarch::get_sync_client(service.developer_token(), "nowhere", 3, 200, options),
               std::out_of_range);
  EXPECT_THROW(tessarch::get_sync_client("notatoken", "china", 3, 200, options),
               std::invalid_argument);
  // Both failures happen before the network is used.
  EXPECT_EQ(service.call_count("getUser"), 0u);
}

}  // namespace
