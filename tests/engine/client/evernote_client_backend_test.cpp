// Backend data, endpoints and client fields: no service call involved.

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "tessarch/client/evernote_client.h"

namespace {

using tessarch::EvernoteClient;
using tessarch::EvernoteClientBase;

class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessarch::set_service_host_override(std::nullopt);
    unsetenv("TESSARCH_SERVICE_HOST");
  }
  void TearDown() override {
    tessarch::set_service_host_override(std::nullopt);
    unsetenv("TESSARCH_SERVICE_HOST");
  }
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
    EvernoteClientBase client(c.backend);
    EXPECT_EQ(client.backend, c.backend);
    EXPECT_EQ(client.service_host, c.host);
    EXPECT_EQ(client.user_agent, c.agent);
    EXPECT_EQ(client._get_endpoint(), std::string("https://") + c.host + "/");
    EXPECT_EQ(client._get_endpoint("edam/user"), std::string("https://") + c.host + "/edam/user");
  }
  EXPECT_EQ(tessarch::backend_hosts().size(), 4u);
}

TEST_F(BackendTest, UnknownBackendIsALookupFailure) {
  EXPECT_THROW(EvernoteClientBase("Evernote"), std::out_of_range);
  EXPECT_THROW(EvernoteClient("yinxiang", "", 1), std::out_of_range);
}

TEST_F(BackendTest, HostOverrideFromEnvironmentAndProgram) {
  setenv("TESSARCH_SERVICE_HOST", "127.0.0.1:4443", 1);
  EXPECT_EQ(EvernoteClientBase("china").service_host, "127.0.0.1:4443");
  EXPECT_EQ(EvernoteClientBase("evernote")._get_endpoint("edam/user"),
            "https://127.0.0.1:4443/edam/user");
  tessarch::set_service_host_override("127.0.0.1:5555");
  EXPECT_EQ(EvernoteClientBase("evernote:sandbox").service_host, "127.0.0.1:5555");
  // The user agent still follows the backend key.
  EXPECT_EQ(EvernoteClientBase("china:sandbox").user_agent, "YXScript Windows/603139;");
}

TEST_F(BackendTest, DeviceDescription) {
  EXPECT_EQ(tessarch::device_description_for(""), "tessarch");
  EXPECT_EQ(tessarch::device_description_for("box-7"), "tessarch [box-7]");
  std::string own = EvernoteClientBase("china").device_description;
  EXPECT_EQ(own.rfind("tessarch", 0), 0u);
}

TEST_F(BackendTest, ClientFieldsAndStoreEndpoints) {
  EvernoteClient client("china", "S=s42:U=1:E=3e8:C=1", 7);
  EXPECT_EQ(client.token, "S=s42:U=1:E=3e8:C=1");
  EXPECT_EQ(client.shard, "s42");
  EXPECT_EQ(client.network_error_retry_count, 7);
  EXPECT_FALSE(client._user.has_value());

  auto user_store = client.user_store();
  EXPECT_EQ(user_store.transport->url(), "https://app.yinxiang.com/edam/user");
  EXPECT_EQ(user_store.token, client.token);
  EXPECT_EQ(user_store.user_agent, "YXScript Windows/603139;");
  EXPECT_EQ(user_store.network_error_retry_count, 7);
  EXPECT_EQ(client.note_store().transport->url(), "https://app.yinxiang.com/edam/note/s42");
  EXPECT_EQ(client.get_note_store("s9").transport->url(), "https://app.yinxiang.com/edam/note/s9");
  client.shard = "s100";
  EXPECT_EQ(client.note_store().transport->url(), "https://app.yinxiang.com/edam/note/s100");
}

TEST_F(BackendTest, EmptyTokenGivesEmptyShardAndBareNoteStorePath) {
  EvernoteClient client("evernote", "", 1);
  EXPECT_EQ(client.shard, "");
  EXPECT_EQ(client.note_store().transport->url(), "https://www.evernote.com/edam/note/");
}

TEST_F(BackendTest, TokenWithoutColonFailsConstruction) {
  EXPECT_THROW(EvernoteClient("evernote", "justtext", 1), std::invalid_argument);
}

TEST_F(BackendTest, OperationWithoutTokenOnATokenlessStoreIsRejectedBeforeAnyRequest) {
  EvernoteClient client("evernote", "", 1);
  EXPECT_THROW(client.user_store().getUser(), std::invalid_argument);
}

}  // namespace
