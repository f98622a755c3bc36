// Backend data, endpoints and client fields: no service call involved.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tessarch/client/connection_options.h"
#include "tessarch/client/evernote_client.h"

namespace {

using tessarch::EvernoteClient;
using tessarch::EvernoteClientBase;

// Fixture that gives each test the default connection options and clears the two environment
// variables afterwards.
class BackendTest : public ::testing::Test {
 protected:
  // Runs after every test, so a value set by the environment test cannot leak into later tests in
  // the same process; unsetting a variable that is not set is harmless.
  void TearDown() override {
    unsetenv("TESSARCH_SERVICE_HOST");
    unsetenv("TESSARCH_EXTRA_CA_FILE");
  }
  // The defaults: every backend's own host.
  tessarch::ConnectionOptions options;
};

TEST_F(BackendTest, TableGivesHostAndUserAgent) {
  struct Case {
    const char* backend;
    const char* host;
    const char* agent;
  } cases[] = {
      {"evernote", "www.evernote.com", "ENScript Windows/309091;"},
      {"evernote:sandbox", "sandbox.evernote.com", "ENScript Windows/309091;"},
      {"china", "app.yinxiang.com", "YXScript Windows/603139;"},
      {"china:sandbox", "sandbox.yinxiang.com", "YXScript Windows/603139;"},
  };
  for (const auto& c : cases) {
    EvernoteClientBase client(c.backend, options);
    EXPECT_EQ(client.backend, c.backend);
    EXPECT_EQ(client.service_host, c.host);
    EXPECT_EQ(client.user_agent, c.agent);
    EXPECT_EQ(client._get_endpoint(), std::string("https://") + c.host + "/");
    EXPECT_EQ(client._get_endpoint("edam/user"), std::string("https://") + c.host + "/edam/user");
  }
  // Exactly four keys exist, so the table above covers every backend.
  EXPECT_EQ(tessarch::backend_hosts().size(), 4u);
}

TEST_F(BackendTest, UnknownBackendIsALookupFailure) {
  // Keys match exactly: "Evernote" differs from "evernote" only by case and still fails, and the
  // failure is std::out_of_range, as a map's at() throws.
  EXPECT_THROW(EvernoteClientBase("Evernote", options), std::out_of_range);
  // The full client fails the same way, whatever its token and retry count.
  EXPECT_THROW(EvernoteClient("yinxiang", "", 1, options), std::out_of_range);
}

// An explicit service_host replaces the host of whichever backend is chosen, and endpoints are
// built from it with its port kept.
TEST_F(BackendTest, HostOverrideReplacesEveryBackendsHost) {
  options.service_host = "127.0.0.1:5555";
  EXPECT_EQ(EvernoteClientBase("china", options).service_host, "127.0.0.1:5555");
  EXPECT_EQ(EvernoteClientBase("evernote", options)._get_endpoint("edam/user"),
            "https://127.0.0.1:5555/edam/user");
  // The user agent still follows the backend key.
  EXPECT_EQ(EvernoteClientBase("china:sandbox", options).user_agent, "YXScript Windows/603139;");
}

TEST_F(BackendTest, EnvironmentGivesHostAndTrustAnchorOnce) {
  setenv("TESSARCH_SERVICE_HOST", "127.0.0.1:4443", 1);
  setenv("TESSARCH_EXTRA_CA_FILE", "/tmp/ca.pem", 1);
  // from_environment copies both variables into the options when it is called; the returned object
  // is a plain value from then on.
  const auto from_env = tessarch::ConnectionOptions::from_environment();
  EXPECT_EQ(from_env.service_host, "127.0.0.1:4443");
  EXPECT_EQ(from_env.extra_ca_file, std::filesystem::path("/tmp/ca.pem"));
  // The rest are the defaults.
  EXPECT_EQ(from_env.connect_timeout, tessarch::kDefaultConnectTimeout);
  EXPECT_EQ(from_env.max_reply_size, tessarch::kLargestServiceReply);
  EXPECT_EQ(from_env.network_retry_pause, tessarch::kDefaultNetworkRetryPause);
  // Read once: a later change of the environment leaves the value as it is.
  setenv("TESSARCH_SERVICE_HOST", "127.0.0.1:5555", 1);
  // The client takes the host from the options it is given, not from the environment, so the later
  // setenv has no effect here.
  EXPECT_EQ(EvernoteClientBase("china", from_env).service_host, "127.0.0.1:4443");

  // Empty is as unset.
  setenv("TESSARCH_SERVICE_HOST", "", 1);
  unsetenv("TESSARCH_EXTRA_CA_FILE");
  const auto unset = tessarch::ConnectionOptions::from_environment();
  EXPECT_FALSE(unset.service_host.has_value());
  EXPECT_FALSE(unset.extra_ca_file.has_value());
  // An empty string counts as unset, so the client falls back to the backend's own host.
  EXPECT_EQ(EvernoteClientBase("china", unset).service_host, "app.yinxiang.com");
}

// clamped() returns a copy in which a timeout or window under 1 ms becomes 1 ms and a rate under 1
// becomes 1. For example, -5 ms with rate 0 gives 1 ms and 1, while 200 ms with 4096 passes
// unchanged.
TEST_F(BackendTest, TimeOutsAndRateAreRaisedToTheirLeast) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds given;
    std::size_t rate;
    milliseconds expected;
    std::size_t expected_rate;
  } cases[] = {
      {milliseconds(0), 0, milliseconds(1), 1},
      {milliseconds(-5), 0, milliseconds(1), 1},
      {milliseconds(1), 1, milliseconds(1), 1},
      {milliseconds(200), 4096, milliseconds(200), 4096},
  };
  for (const auto& c : cases) {
    tessarch::ConnectionOptions o;
    o.connect_timeout = c.given;
    o.low_speed_window = c.given;
    o.low_speed_limit = c.rate;
    // Set to zero to show that clamped() leaves the retry pause alone.
    o.network_retry_pause = milliseconds(0);
    const auto applied = o.clamped();
    EXPECT_EQ(applied.connect_timeout, c.expected) << c.given.count();
    EXPECT_EQ(applied.low_speed_window, c.expected) << c.given.count();
    EXPECT_EQ(applied.low_speed_limit, c.expected_rate) << c.rate;
    // The pause keeps its value: no pause at all is a pause of 0.
    EXPECT_EQ(applied.network_retry_pause, milliseconds(0));
  }
}

TEST_F(BackendTest, DeviceDescription) {
  // An empty name gives the bare prefix; any other name is appended in square brackets after one
  // space.
  EXPECT_EQ(tessarch::device_description_for(""), "tessarch");
  EXPECT_EQ(tessarch::device_description_for("box-7"), "tessarch [box-7]");
  std::string own = EvernoteClientBase("china", options).device_description;
  // rfind from position 0 can only match at the start, so this checks the prefix alone.
  EXPECT_EQ(own.rfind("tessarch", 0), 0u);
}

TEST_F(BackendTest, ClientFieldsAndStoreEndpoints) {
  // The shard comes from the token's S= part, so "S=s42:..." gives "s42"; the stores built below
  // take their token, user agent and retry count from the client.
  EvernoteClient client("china", "S=s42:U=1:E=3e8:C=1", 7, options);
  EXPECT_EQ(client.token, "S=s42:U=1:E=3e8:C=1");
  EXPECT_EQ(client.shard, "s42");
  EXPECT_EQ(client.network_error_retry_count, 7);
  // No user is fetched at construction.
  EXPECT_FALSE(client._user.has_value());

  auto user_store = client.user_store();
  EXPECT_EQ(user_store.transport->url(), "https://app.yinxiang.com/edam/user");
  EXPECT_EQ(user_store.token, client.token);
  EXPECT_EQ(user_store.user_agent, "YXScript Windows/603139;");
  EXPECT_EQ(user_store.network_error_retry_count, 7);
  EXPECT_EQ(client.note_store().transport->url(), "https://app.yinxiang.com/edam/note/s42");
  EXPECT_EQ(client.get_note_store("s9").transport->url(), "https://app.yinxiang.com/edam/note/s9");
  // note_store() reads the shard field on each call, so changing it changes the next URL;
  // get_note_store takes the shard as an argument instead.
  client.shard = "s100";
  EXPECT_EQ(client.note_store().transport->url(), "https://app.yinxiang.com/edam/note/s100");
}

TEST_F(BackendTest, EmptyTokenGivesEmptyShardAndBareNoteStorePath) {
  EvernoteClient client("evernote", "", 1, options);
  EXPECT_EQ(client.shard, "");
  // With no shard, the note store path ends at its trailing slash.
  EXPECT_EQ(client.note_store().transport->url(), "https://www.evernote.com/edam/note/");
}

TEST_F(BackendTest, TokenWithoutColonFailsConstruction) {
  // A non-empty token without a colon is rejected at construction with std::invalid_argument.
  EXPECT_THROW(EvernoteClient("evernote", "justtext", 1, options), std::invalid_argument);
}

TEST_F(BackendTest, OperationWithoutTokenOnATokenlessStoreIsRejectedBeforeAnyRequest) {
  EvernoteClient client("evernote", "", 1, options);
  // The empty token is rejected locally with std::invalid_argument before getUser sends anything.
  EXPECT_THROW(client.user_store().getUser(), std::invalid_argument);
}

}  // namespace
