// Whole sync runs over connections that a real link gives: kept alive per
// thread, dropped by the server after every reply, stalled, or answered with
// the service's transient 5xx statuses. Every run completes in one pass.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "tessarch/client/http_transport.h"
#include "tests/engine/sync/sync_fixture.h"

namespace {

using namespace std::chrono_literals;
using synctest::SyncTest;
using testsupport::Fault;
using testsupport::LinkAccess;

class SyncNetworkTest : public SyncTest {
 protected:
  // `n` notes of the account in two notebooks, every third tagged and with a
  // resource, and a linked notebook of another account (shard s2) with two
  // notes. Returns the number of notes to store.
  int fill_account(int n) {
    auto tag = account.add_tag("t");
    std::string notebooks[] = {account.add_notebook("Work"), account.add_notebook("Home")};
    for (int i = 0; i < n; ++i) {
      std::vector<testsupport::FakeResource> resources;
      std::vector<std::string> tags;
      if (i % 3 == 0) {
        resources.push_back(
            synctest::resource(std::string(2000 + i, static_cast<char>('a' + i % 26))));
        tags.push_back(tag);
      }
      account.add_note(notebooks[i % 2], "note " + std::to_string(i),
                       "<en-note>text " + std::to_string(i) + "</en-note>", resources, tags);
    }
    testsupport::FakeAccount& owner = service.add_account("owner", "s2");
    auto shared = owner.add_notebook("Shared");
    owner.add_note(shared, "shared 1");
    owner.add_note(shared, "shared 2");
    account.add_linked_notebook(owner, shared, LinkAccess::shared_notebook, "Team");
    return n + 2;
  }
};

TEST_F(SyncNetworkTest, EachThreadKeepsOneConnectionForTheWholeRun) {
  const int notes = fill_account(40);
  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  auto client = make_client();
  make_synchronizer(*client, storage, /*workers=*/3)->sync();
  EXPECT_EQ(stored_count(db), notes);
  // The sync thread's (token check, chunks, linked notebook) and one for each
  // download thread, over some 50 calls.
  EXPECT_GT(service.calls().size(), 45u);
  EXPECT_LE(service.connections_accepted(), 1 + 3);
}

TEST_F(SyncNetworkTest, AServerThatDropsEveryConnectionAfterOneReplyGivesTheSameDatabase) {
  const int notes = fill_account(30);
  auto reference = make_database("reference.db");
  {
    tessarch::SqliteStorage storage(reference);
    run_sync(storage);
  }
  ASSERT_EQ(stored_count(reference), notes);

  service.set_close_after_each_reply(true);
  const auto calls_before = service.calls().size();
  const int connections_before = service.connections_accepted();
  auto db = make_database("dropped.db");
  // On a thread of its own: this thread still holds the connection that the
  // reference run kept alive.
  std::thread([&] {
    tessarch::SqliteStorage storage(db);
    run_sync(storage);
  }).join();
  EXPECT_EQ(read_contents(db), read_contents(reference));
  // Each call had a connection of its own.
  EXPECT_GE(static_cast<std::size_t>(service.connections_accepted() - connections_before),
            service.calls().size() - calls_before);
}

TEST_F(SyncNetworkTest, TransientServerErrorsOnNotesAndChunksAreRetriedInOnePass) {
  const int notes = fill_account(12);
  service.add_fault("getNote", Fault::http_error(500));
  service.add_fault_after("getNote", 5, Fault::http_error(503), 2);
  service.add_fault("getFilteredSyncChunk", Fault::http_error(503));
  service.add_fault_after("getFilteredSyncChunk", 1, Fault::http_error(500));
  service.add_fault("getLinkedNotebookSyncChunk", Fault::http_error(502));
  service.add_fault("getSyncState", Fault::http_error(504));

  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  run_sync(storage, /*max_chunk_results=*/5);

  EXPECT_EQ(stored_count(db), notes);
  EXPECT_EQ(scheduled_count(db), 0);
  EXPECT_EQ(config_value(db, "USN"), std::to_string(account.update_count()));
  EXPECT_EQ(service.call_count("getNote"), static_cast<std::size_t>(notes + 3));
}

TEST_F(SyncNetworkTest, AStalledNoteDownloadIsGivenUpAndRetried) {
  const int notes = fill_account(6);
  options.low_speed_limit = 1024;
  options.low_speed_window = 1s;
  // Far longer than the low-speed window; the reply would come on the first
  // attempt if the download waited for it.
  service.add_fault_after("getNote", 2, Fault::delay_only(4s));

  auto db = make_database();
  tessarch::SqliteStorage storage(db);
  run_sync(storage);

  EXPECT_EQ(stored_count(db), notes);
  EXPECT_EQ(service.call_count("getNote"), static_cast<std::size_t>(notes + 1));
}

}  // namespace
