// The download of a note is bounded by what its chunk announced, decodes
// only within the service's limits, and an aborted download ends its calls
// in flight at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "edam/Errors_types.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/client/reply_limits.h"
#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/hostile_replies.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Fault;
namespace hostile = testsupport::hostile;

class SyncReplyBoundsTest : public synctest::SyncTest {
 protected:
  std::string notebook = account.add_notebook("Work");
  std::string guid = account.add_note(notebook, "n");
  tessarch::NoteClientWorker worker{service.developer_token(), "china", 3, 200, 256};
};

TEST_F(SyncReplyBoundsTest, ANoteReplyIsBoundedByItsAnnouncedSizeAndItsClaimCoversTheBound) {
  constexpr std::uint64_t kContent = 4 << 20;
  std::atomic<std::int64_t> held_during_call{0};
  service.on_call([&](const std::string& name) {
    if (name == "getNote") held_during_call = worker.memory_manager.memory();
  });

  // Announced far smaller than the reply: refused, and not asked again.
  service.add_fault("getNote", hostile::note_with_content(guid, kContent, notebook));
  EXPECT_THROW(worker(guid, std::nullopt, 1000), tessarch::ReplyTooLargeError);
  EXPECT_EQ(service.call_count("getNote"), 1u);
  EXPECT_GE(held_during_call.load(),
            tessarch::download_claim(tessarch::note_reply_bound(std::uint64_t{1000})));

  // Announced at its size: it comes down, the claim taken for its bound.
  service.add_fault("getNote", hostile::note_with_content(guid, kContent, notebook));
  tessarch::DownloadedNote note = worker(guid, std::nullopt, kContent);
  EXPECT_EQ(note.note.guid, guid);
  EXPECT_GE(held_during_call.load(),
            tessarch::download_claim(tessarch::note_reply_bound(kContent)));
}

TEST_F(SyncReplyBoundsTest, ANoteBeyondTheDecodingLimitsFailsOnceNotFiveTimes) {
  service.add_fault("getNote", hostile::note_with_empty_resources(guid, 1'000'000), 5);
  EXPECT_THROW(worker(guid, std::nullopt, 1'000'100), tessarch::DecodeLimitError);
  EXPECT_EQ(service.call_count("getNote"), 1u);
}

TEST_F(SyncReplyBoundsTest, AnAbortedDownloadEndsTheCallsInFlightAndTheirRetryPauses) {
  for (int i = 0; i < 9; ++i) account.add_note(notebook, "more " + std::to_string(i));
  // Four downloads fail and go into a pause of a minute before their next
  // attempt; the fifth ends the run with the service's rate limit.
  tessarch::set_network_retry_pause(1min);
  service.add_fault("getNote", Fault::connection_reset(), 4);
  service.add_fault("getNote", Fault::rate_limit(30).with_delay(300ms));

  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  auto synchronizer = make_synchronizer(*client, storage, /*workers=*/5);
  testsupport::LogCapture log;
  EXPECT_THROW(synchronizer->sync(), evernote::edam::EDAMSystemException);
  EXPECT_TRUE(log.contains("WARNING:tessarch.note_synchronizer:Aborting, please wait..."));
  // No download was attempted again after the abort. (A pool thread may
  // start one more task before the abort is set; its call ends with it.)
  std::map<std::string, int> asked;
  for (const auto& call : service.calls("getNote")) ++asked[call.arg_value("guid")];
  EXPECT_GE(asked.size(), 5u);
  for (const auto& [note, times] : asked) EXPECT_EQ(times, 1) << note;
}

}  // namespace
