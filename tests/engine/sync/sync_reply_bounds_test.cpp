// The download of a note is bounded by what its chunk announced, decodes
// only within the service's limits, and an aborted download ends its calls
// in flight at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "edam/Errors_types.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/client/reply_limits.h"
#include "tests/engine/sync/sync_fixture.h"
#include "tests/support/hostile_replies.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Fault;
namespace hostile = testsupport::hostile;

// The bound of a note's reply under the default largest reply.
std::uint64_t reply_bound(std::uint64_t expected_size) {
  return tessarch::note_reply_bound(expected_size, tessarch::kLargestServiceReply);
}

class SyncReplyBoundsTest : public synctest::SyncTest {
 protected:
  std::string notebook = account.add_notebook("Work");
  std::string guid = account.add_note(notebook, "n");
  tessarch::NoteClientWorker worker{service.developer_token(), "china", 3, 200, 256, options};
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
  EXPECT_GE(held_during_call.load(), tessarch::download_claim(reply_bound(std::uint64_t{1000})));

  // Announced at its size: it comes down, the claim taken for its bound.
  service.add_fault("getNote", hostile::note_with_content(guid, kContent, notebook));
  tessarch::DownloadedNote note = worker(guid, std::nullopt, kContent);
  EXPECT_EQ(note.note.guid, guid);
  EXPECT_GE(held_during_call.load(), tessarch::download_claim(reply_bound(kContent)));
}

TEST_F(SyncReplyBoundsTest, ANoteOfUnknownSizeIsBoundedByTheSizeItsMetadataAnnounces) {
  constexpr std::uint64_t kContent = 4 << 20;
  const std::string big =
      account.add_note(notebook, "big", "<en-note>" + std::string(kContent, 'x') + "</en-note>");
  std::vector<std::int64_t> held;  // at each getNote, in order (one worker thread)
  service.on_call([&](const std::string& name) {
    if (name == "getNote") held.push_back(worker.memory_manager.memory());
  });

  // Its metadata first, under a claim of the most that may take; then the
  // note, under the claim of what the metadata announced.
  EXPECT_EQ(worker(big, std::nullopt, std::nullopt).note.guid, big);
  const auto calls = service.calls("getNote");
  ASSERT_EQ(calls.size(), 2u);
  for (const char* flag : {"withContent", "withResourcesData", "withResourcesRecognition",
                           "withResourcesAlternateData"}) {
    EXPECT_EQ(calls[0].arg_value(flag), "false") << flag;
    EXPECT_EQ(calls[1].arg_value(flag), "true") << flag;
  }
  ASSERT_EQ(held.size(), 2u);
  EXPECT_GE(held[0], tessarch::download_claim(tessarch::kNoteMetadataReplyBound));
  EXPECT_GE(held[1], tessarch::download_claim(reply_bound(kContent)));
  EXPECT_LT(held[1], tessarch::download_claim(reply_bound(2 * kContent)) +
                         tessarch::NoteEncoder::memory_for(2 * kContent));

  // A service that answers either request with more than its bound: refused
  // as the reply begins, each request made once.
  struct Case {
    const char* what;
    int honest_requests;  // served as asked before the large reply
    std::size_t requests;
  };
  for (Case c :
       {Case{"metadata beyond its bound", 0, 1}, Case{"a note beyond its metadata", 1, 2}}) {
    SCOPED_TRACE(c.what);
    service.clear_calls();
    service.add_fault_after("getNote", c.honest_requests,
                            hostile::note_with_content(guid, 64 << 20, notebook));
    const std::uint64_t sent_before = service.stream_bytes_sent();
    EXPECT_THROW(worker(guid, std::nullopt, std::nullopt), tessarch::ReplyTooLargeError);
    EXPECT_EQ(service.call_count("getNote"), c.requests);
    EXPECT_LT(service.stream_bytes_sent() - sent_before, std::uint64_t{32} << 20);
    EXPECT_EQ(worker.memory_manager.notes(), 0u);
    service.clear_faults();
  }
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
  options.network_retry_pause = 1min;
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
