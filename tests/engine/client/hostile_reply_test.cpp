// Service calls against replies that stall, crawl, or are too large for
// their bound: each ends in bounded time and memory.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <string>

#include "tests/engine/client/client_service_fixture.h"
#include "tests/support/hostile_replies.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Fault;
namespace hostile = testsupport::hostile;

// Each test builds a new client from the fixture's service and `options`, so options set at the
// top of a test apply to its calls, and `guid` names a note added before each test body runs.
class HostileReplyTest : public clienttest::ClientServiceTest {
 protected:
  // With 50 attempts available, a call that stops after three stops because of its failure kind,
  // not because it ran out of attempts.
  tessarch::EvernoteClient client(int retries = 50) {
    return tessarch::EvernoteClient("china", service.developer_token(), retries, options);
  }
  evernote::edam::Note get_note(const std::string& note_guid) {
    return client().note_store().getNote(note_guid, true, true, true, true);
  }
  std::string guid = service.account().add_note(service.account().add_notebook("n"), "t", "c");
};

TEST_F(HostileReplyTest, StalledAndTricklingRepliesFailAsSlowTransfersAfterThreeAttempts) {
  options.low_speed_limit = 1024;
  options.low_speed_window = 1s;
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      // Would answer long after the window; the call never waits that long.
      {"stalled", Fault::delay_only(30s)},
      {"trickling", hostile::trickled_note(guid, 100, 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_faults();
    service.clear_calls();
    service.add_fault("getNote", c.fault, 4);
    try {
      get_note(guid);
      FAIL() << "no failure";
    } catch (const tessarch::SlowTransferError& e) {
      // The expected text repeats the limit and window set above, so changing either one means
      // changing this string too.
      EXPECT_NE(std::string(e.what()).find("Transfer too slow: less than 1024 bytes/s over 1 s"),
                std::string::npos)
          << e.what();
    }
    // Three attempts of the fifty the client has.
    EXPECT_EQ(service.call_count("getNote"), 3u);
  }
}

TEST_F(HostileReplyTest, ASlowButSteadyReplyArrives) {
  // Four times the minimum rate, over several windows.
  options.low_speed_limit = 4096;
  options.low_speed_window = 500ms;
  // A trickle of 16 KiB per second is four times the 4096 bytes/s limit, and 32 KiB takes about 2
  // s, which spans four 500 ms windows.
  service.add_fault("getNote", hostile::trickled_note(guid, 32 * 1024, 16 * 1024));
  EXPECT_EQ(get_note(guid).content.size(), 32u * 1024);
  EXPECT_EQ(service.call_count("getNote"), 1u);
}

TEST_F(HostileReplyTest, AReplyOverItsBoundFailsBeforeItIsReadWhole) {
  // The bound is 1 MiB; the announced case claims 256 << 20 bytes, which is 256 times the bound.
  constexpr std::size_t kBound = 1 << 20;
  struct Case {
    const char* name;
    Fault fault;
  };
  const Case cases[] = {
      {"announced by its length", hostile::note_with_content(guid, std::uint64_t{256} << 20)},
      {"without a length", hostile::endless_note(guid)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service.clear_faults();
    service.clear_calls();
    service.add_fault("getNote", c.fault);
    // Taking a difference from this reading keeps bytes from earlier cases out of the check below.
    const std::uint64_t sent_before = service.stream_bytes_sent();
    std::size_t most_received = 0;
    {
      // The callback keeps the largest received count it is given, so the check after the scope
      // shows reading stopped at or under the bound.
      tessarch::ReplyLimitScope limit(
          kBound, [&](std::size_t received) { most_received = std::max(most_received, received); });
      EXPECT_THROW(get_note(guid), tessarch::ReplyTooLargeError);
    }
    EXPECT_LE(most_received, kBound);
    EXPECT_EQ(service.call_count("getNote"), 1u);  // not worth another attempt
    // The server wrote only what the connection's buffers took before the
    // client went.
    EXPECT_LT(service.stream_bytes_sent() - sent_before, std::uint64_t{64} << 20);
  }
  // The scope's bound ended with it.
  service.add_fault("getNote", hostile::note_with_content(guid, 2 * kBound));
  // Once the scope has closed, a reply of twice the bound (2 MiB) is read whole.
  EXPECT_EQ(get_note(guid).content.size(), 2 * kBound);
}

TEST_F(HostileReplyTest, ANoteWithTooManyResourcesFailsWhileDecodingAndIsNotRetried) {
  service.add_fault("getNote", hostile::note_with_empty_resources(guid, 2000));
  // Exactly 2000 resources decode, and 2001 fail, so the limit is inclusive at 2000.
  EXPECT_EQ(get_note(guid).resources.size(), 2000u);

  service.clear_calls();
  service.add_fault("getNote", hostile::note_with_empty_resources(guid, 2001));
  try {
    get_note(guid);
    FAIL() << "no failure";
  } catch (const apache::thrift::protocol::TProtocolException& e) {
    EXPECT_EQ(e.getType(), apache::thrift::protocol::TProtocolException::SIZE_LIMIT);
    EXPECT_NE(std::string(e.what()).find("2001 elements, more than the 2000"), std::string::npos)
        << e.what();
  }
  // A single call shows that a size-limit failure during decoding is not retried.
  EXPECT_EQ(service.call_count("getNote"), 1u);
}

}  // namespace
