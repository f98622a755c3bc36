// The sync client against the fake service: notes with tag names, the two
// chunk sequences, linked-notebook access and the cached lists.

#include "tessarch/client/evernote_client_sync.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransportException.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/engine/client/client_service_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/peak_memory.h"

namespace {

using clienttest::ClientServiceTest;
using evernote::edam::SyncChunk;
using tessarch::EvernoteClientSync;
using testsupport::Fault;
using testsupport::LinkAccess;

// Fixture over the fake service whose helpers build clients and drain chunk sequences.
class SyncClientTest : public ClientServiceTest {
 protected:
  // Each call builds a new client with empty caches on the "china" backend, using the fake
  // account's developer token, retry count 3, the given chunk size and the fixture's options.
  EvernoteClientSync client(int max_chunk_results = 200) {
    return EvernoteClientSync("china", service.developer_token(), 3, max_chunk_results, options);
  }
  // Drains the sequence with a range for, so one chunk request is made per step; the sequence is
  // taken by value and used up.
  static std::vector<SyncChunk> all(tessarch::SyncChunkSequence seq) {
    std::vector<SyncChunk> out;
    for (auto& chunk : seq) out.push_back(chunk);
    return out;
  }
};

TEST_F(SyncClientTest, NoteGetsTagNamesInTagGuidOrderWithOneTagListPerClient) {
  auto& a = service.account();
  std::string nb = a.add_notebook("Inbox");
  std::string tag_a = a.add_tag("A");
  std::string tag_b = a.add_tag("B");
  // The tags are given B then A, so the expected names follow the note's tag guid order, not name
  // order.
  std::string n1 = a.add_note(nb, "one", "<en-note>1</en-note>", {}, {tag_b, tag_a});
  std::string n2 = a.add_note(nb, "two", "<en-note>2</en-note>", {}, {tag_a});
  std::string plain = a.add_note(nb, "plain");

  auto c = client();
  auto untagged = c.get_note(plain);
  // An untagged note gets no tagNames and triggers no tag list request.
  EXPECT_FALSE(untagged.__isset.tagNames);
  EXPECT_EQ(service.call_count("listTags"), 0u);

  auto one = c.get_note(n1);
  EXPECT_EQ(one.tagNames, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(one.content, "<en-note>1</en-note>");
  EXPECT_EQ(c.get_note(n2).tagNames, (std::vector<std::string>{"A"}));
  // Both tagged notes are served from one listTags call cached on the client; listTagsByNotebook
  // is not used outside shared mode.
  EXPECT_EQ(service.call_count("listTags"), 1u);
  EXPECT_EQ(service.call_count("listTagsByNotebook"), 0u);

  // The first getNote request must ask for content and for all three kinds of resource data.
  auto call = service.calls("getNote").at(0);
  for (const char* flag : {"withContent", "withResourcesData", "withResourcesRecognition",
                           "withResourcesAlternateData"}) {
    EXPECT_EQ(call.arg_value(flag), "true") << flag;
  }

  // A new client starts with empty caches.
  client().get_note(n1);
  // The second client reads the tag list again, which brings the count to 2.
  EXPECT_EQ(service.call_count("listTags"), 2u);
}

TEST_F(SyncClientTest, DownloadLogsDebugLines) {
  auto& a = service.account();
  std::string note = a.add_note(a.add_notebook("Inbox"), "one");
  testsupport::LogCapture logs(spdlog::level::debug);
  client().get_note(note);
  // Each captured record is the level, the logger name and the message, joined by colons.
  EXPECT_TRUE(logs.contains("DEBUG:tessarch.evernote_client_sync:Downloading note [" + note + "]"));
  EXPECT_TRUE(logs.contains("DEBUG:tessarch.evernote_client_sync:Finished downloading note [" +
                            note + "]"));
}

TEST_F(SyncClientTest, AReplyThatIsNoThriftMessageFailsAtOnceWithBoundedMemory) {
  // Bodies a proxy or a failing front end answers with status 200. Read as a
  // message, their first bytes are a length of one or two gigabytes (or a
  // bad version).
  const std::vector<std::string> bodies{
      "<!DOCTYPE html><html><head><title>502 Bad Gateway</title></head>"
      "<body><h1>Bad Gateway</h1></body></html>\n",
      "{\"error\": \"service unavailable\", \"retry\": true}",
      "Service Unavailable",
      "\xEF\xBB\xBF<html><body>Maintenance</body></html>",
  };
  auto& a = service.account();
  std::string note = a.add_note(a.add_notebook("Inbox"), "one");
  auto c = client();
  // Peak resident memory before the loop; the bound below shows that the client never allocates
  // the sizes these bodies claim.
  const std::int64_t before = testsupport::peak_resident_bytes();
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    // Each fault replaces the next getNote reply body with one of the texts above.
    Fault fault = Fault::bad_data();
    fault.reply_body = body;
    service.add_fault("getNote", fault);
    try {
      c.get_note(note);
      FAIL() << "decoded";
    } catch (const apache::thrift::transport::TTransportException& e) {
      EXPECT_EQ(e.getType(), apache::thrift::transport::TTransportException::END_OF_FILE);
    } catch (const apache::thrift::protocol::TProtocolException&) {
    }
  }
  // 64 << 20 is 64 MiB, far below the claimed lengths.
  EXPECT_LT(testsupport::peak_resident_bytes() - before, 64 << 20);
  // The client goes on normally.
  EXPECT_EQ(c.get_note(note).title, "one");
}

TEST_F(SyncClientTest, TagMissingFromTheCachedListIsLookedForInTheListReadOnceMore) {
  auto& a = service.account();
  std::string nb = a.add_notebook("Inbox");
  auto c = client();
  EXPECT_TRUE(c.tags().empty());
  EXPECT_TRUE(c.tags().empty());
  // Reading the list twice makes one call, because an empty list is cached like any other.
  EXPECT_EQ(service.call_count("listTags"), 1u);  // the empty list is cached too

  // Made after the list was read.
  std::string late = a.add_tag("Late");
  std::string note = a.add_note(nb, "tagged", "<en-note/>", {}, {late});
  // The tag is missing from the cached empty list, so the list is read once more and the name is
  // found there, which brings listTags to 2.
  EXPECT_EQ(c.get_note(note).tagNames, std::vector<std::string>{"Late"});
  EXPECT_EQ(service.call_count("listTags"), 2u);
  // The refreshed list now holds the tag, so no further request is made.
  EXPECT_EQ(c.get_note(note).tagNames, std::vector<std::string>{"Late"});
  EXPECT_EQ(service.call_count("listTags"), 2u);

  // Missing from the new list as well (gone again in between): the note
  // comes without that tag's name, and the log says which tag of which note.
  std::string brief = a.add_tag("Brief");
  std::string other = a.add_note(nb, "tagged briefly", "<en-note/>", {}, {brief, late});
  bool expunged = false;
  // Expunges brief on the first listTags call from here on; std::exchange sets the flag so the
  // hook acts only once, and the re-read that brief triggers returns a list without it.
  service.on_call([&](const std::string& name) {
    if (name == "listTags" && !std::exchange(expunged, true)) a.expunge_tag(brief);
  });
  testsupport::LogCapture log(spdlog::level::warn);
  const evernote::edam::Note got = c.get_note(other);
  // Cleared so that later calls are not affected.
  service.on_call(nullptr);
  // The guid list keeps both tags in order, while names are stored only for tags that resolve, so
  // Late alone.
  EXPECT_EQ(got.tagGuids, (std::vector<std::string>{brief, late}));
  EXPECT_EQ(got.tagNames, std::vector<std::string>{"Late"});
  EXPECT_EQ(log.records(),
            std::vector<std::string>{"WARNING:tessarch.evernote_client_sync:Tag [" + brief +
                                     "] of note 'tagged briefly' [" + other +
                                     "] is not in the service's tag list, storing the note without "
                                     "its name"});
  // One more list read for the missing tag, three in all; the tag is not looked up again after
  // that read.
  EXPECT_EQ(service.call_count("listTags"), 3u);
}

TEST_F(SyncClientTest, AReplyThatIsNotTheNoteAskedForFails) {
  auto& a = service.account();
  std::string nb = a.add_notebook("Inbox");
  std::string asked = a.add_note(nb, "asked");
  std::string other = a.add_note(nb, "other");
  auto c = client();
  using Edit = std::function<void(evernote::edam::Note&)>;
  // Each case pairs an edit of the reply with the end of the message expected; the client must
  // check that the guid matches and that guid, title, notebook and content are all set.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[&](evernote::edam::Note& n) { n.guid = other; }, "is another note [" + other + "]"},
      {[](evernote::edam::Note& n) { n.__isset.guid = false; }, "has no guid"},
      {[](evernote::edam::Note& n) { n.__isset.title = false; }, "has no title"},
      {[](evernote::edam::Note& n) { n.__isset.notebookGuid = false; }, "has no notebook"},
      {[](evernote::edam::Note& n) { n.__isset.content = false; }, "has no content"},
  };
  for (const auto& [edit, what] : cases) {
    SCOPED_TRACE(what);
    // Queues the edit for the next reply of the asked note only.
    service.add_note_fault(asked, Fault::edited_note(edit));
    try {
      c.get_note(asked);
      ADD_FAILURE() << "no failure";
    } catch (const tessarch::NoteReplyError& e) {
      EXPECT_EQ(std::string(e.what()), "The service's reply for note [" + asked + "] " + what);
    }
  }
  // With every fault used, the same client reads the note normally.
  EXPECT_EQ(c.get_note(asked).title, "asked");
}

// In shared mode, tag names come from listTagsByNotebook for the note's notebook, cached per
// notebook, and listTags is never called.
TEST_F(SyncClientTest, SharedModeTakesTagNamesPerNotebook) {
  auto& a = service.account();
  auto& owner = service.add_account("owner", "s2");
  std::string nb = owner.add_notebook("Team");
  std::string t1 = owner.add_tag("T1");
  std::string t2 = owner.add_tag("T2");
  std::string n1 = owner.add_note(nb, "one", "<en-note/>", {}, {t2, t1});
  std::string n2 = owner.add_note(nb, "two", "<en-note/>", {}, {t1});
  std::string ln = a.add_linked_notebook(owner, nb, LinkAccess::shared_notebook);

  // Access to the shared notebook is requested through the user's own client, and the result
  // carries the owner's shard.
  auto auth = client().auth_linked_notebook(ln, nb).value();
  EXPECT_EQ(auth.shard, "s2");
  EvernoteClientSync shared("china", auth.token, 3, 200, options);
  // The shard is set from the access result so the note store path becomes /edam/note/s2.
  shared.shard = auth.shard;
  shared.shared_mode = true;
  EXPECT_EQ(shared.get_note(n1).tagNames, (std::vector<std::string>{"T2", "T1"}));
  EXPECT_EQ(shared.get_note(n2).tagNames, (std::vector<std::string>{"T1"}));
  EXPECT_EQ(service.call_count("listTagsByNotebook"), 1u);
  EXPECT_EQ(service.call_count("listTags"), 0u);
  EXPECT_EQ(service.calls("getNote").at(0).path, "/edam/note/s2");
  EXPECT_EQ(service.calls("listTagsByNotebook").at(0).arg_value("notebookGuid"), nb);

  // A tag the notebook's cached list lacks: its list is read once more.
  std::string n3 = owner.add_note(nb, "three", "<en-note/>", {}, {owner.add_tag("T3")});
  EXPECT_EQ(shared.get_note(n3).tagNames, (std::vector<std::string>{"T3"}));
  EXPECT_EQ(service.call_count("listTagsByNotebook"), 2u);
}

TEST_F(SyncClientTest, ClientsOnSeveralThreadsWorkSideBySide) {
  auto& a = service.account();
  std::string nb = a.add_notebook("Inbox");
  std::string tag = a.add_tag("T");
  std::vector<std::string> notes;
  for (int i = 0; i < 12; ++i) {
    notes.push_back(a.add_note(nb, "n" + std::to_string(i), "<en-note/>", {}, {tag}));
  }
  std::string token = service.developer_token();
  // Sized before the threads start, so each thread writes only its own slot and no lock is needed.
  std::vector<std::vector<std::string>> titles(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      EvernoteClientSync own("china", token, 3, 200, options);
      // Thread t reads notes t, t+4 and t+8; thread 1, for example, gets n1, n5 and n9.
      for (int i = t; i < 12; i += 4) {
        auto note = own.get_note(notes[static_cast<std::size_t>(i)]);
        titles[static_cast<std::size_t>(t)].push_back(note.title + ":" + note.tagNames.at(0));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    std::vector<std::string> expected;
    for (int i = t; i < 12; i += 4) expected.push_back("n" + std::to_string(i) + ":T");
    EXPECT_EQ(titles[static_cast<std::size_t>(t)], expected);
  }
  // Caches are per client, so each of the four clients reads the tag list once.
  EXPECT_EQ(service.call_count("listTags"), 4u);  // one per client
}

// ---- account chunks ------------------------------------------------------------

TEST_F(SyncClientTest, AccountChunksFollowChunkHighUsnUntilTheUpdateCount) {
  // With 5 notebooks and two entries per chunk there are at least 3 chunks; each request's
  // afterUSN is the previous chunk's chunkHighUSN, and the sequence stops at the chunk that
  // reaches the update count.
  auto& a = service.account();
  for (int i = 0; i < 5; ++i) a.add_notebook("nb" + std::to_string(i));
  const int32_t count = a.update_count();

  auto c = client(2);
  auto chunks = all(c.iter_sync_chunks(0));
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(chunks.back().chunkHighUSN, count);
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_LT(chunks[i].chunkHighUSN, count);

  auto calls = service.calls("getFilteredSyncChunk");
  ASSERT_EQ(calls.size(), chunks.size());
  // The first request starts after USN 0, the value passed in.
  EXPECT_EQ(calls[0].arg_value("afterUSN"), "0");
  for (std::size_t i = 1; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].arg_value("afterUSN"), std::to_string(chunks[i - 1].chunkHighUSN));
  }
  EXPECT_EQ(calls[0].arg_value("maxEntries"), "2");
  // The filter sent is fixed, in the fake service's rendering.
  EXPECT_EQ(calls[0].arg_value("filter"), "{1:true,2:true,3:true,4:true,8:true,9:true}");
}

// When the first chunk already reaches updateCount, the sequence ends there after one request.
TEST_F(SyncClientTest, SingleChunkReachingTheUpdateCountIsTheOnlyOne) {
  auto& a = service.account();
  a.add_notebook("Inbox");
  a.add_note(a.add_notebook("Other"), "n");
  auto chunks = all(client().iter_sync_chunks(0));
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].chunkHighUSN, chunks[0].updateCount);
  EXPECT_EQ(service.call_count("getFilteredSyncChunk"), 1u);
}

// The sequence is lazy: creating it makes no request, and each next() makes one.
TEST_F(SyncClientTest, ChunksAreRequestedOnlyWhenAskedFor) {
  auto& a = service.account();
  for (int i = 0; i < 4; ++i) a.add_notebook("nb" + std::to_string(i));
  auto c = client(1);
  auto seq = c.iter_sync_chunks(0);
  EXPECT_EQ(service.call_count("getFilteredSyncChunk"), 0u);
  auto first = seq.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(service.call_count("getFilteredSyncChunk"), 1u);
  // A failure surfaces at the request that failed.
  service.add_fault("getFilteredSyncChunk", Fault::rate_limit(5));
  // The fault hits the second request, and its exception is thrown from that next() call.
  EXPECT_THROW(seq.next(), evernote::edam::EDAMSystemException);
}

// Starting at the current update count, the service's chunk carries no chunkHighUSN, so it is
// dropped and the sequence ends after one request.
TEST_F(SyncClientTest, ChunkWithoutHighUsnEndsTheSequenceUnyielded) {
  auto& a = service.account();
  a.add_notebook("Inbox");
  auto chunks = all(client().iter_sync_chunks(a.update_count()));
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(service.call_count("getFilteredSyncChunk"), 1u);
}

TEST_F(SyncClientTest, RemoteUsnIsTheUpdateCount) {
  auto& a = service.account();
  a.add_notebook("Inbox");
  a.add_notebook("Two");
  EXPECT_EQ(client().get_remote_usn(), a.update_count());
}

// ---- linked notebooks ------------------------------------------------------------

class LinkedNotebookTest : public SyncClientTest {
 protected:
  // Adds a second account on shard s2 with one notebook of three notes for the linked notebooks to
  // point at.
  void SetUp() override {
    SyncClientTest::SetUp();
    owner = &service.add_account("owner", "s2");
    owner_nb = owner->add_notebook("Team");
    for (int i = 0; i < 3; ++i) owner->add_note(owner_nb, "note" + std::to_string(i));
  }
  // Points into the fake service, which owns the account.
  testsupport::FakeAccount* owner = nullptr;
  std::string owner_nb;
};

// Three notes at two per chunk give at least two chunks; every request goes to the owner's shard
// with the user's own token and fullSyncOnly false, and afterUSN is chained as for account chunks.
TEST_F(LinkedNotebookTest, ChunksOverOneStoreOnTheNotebooksShard) {
  std::string ln = service.account().add_linked_notebook(*owner, owner_nb,
                                                         LinkAccess::shared_notebook, "Team share");
  auto c = client(2);
  const auto& record = c.linked_notebooks().at(ln);
  auto chunks = all(c.iter_linked_notebook_sync_chunks(record, 0));
  ASSERT_GE(chunks.size(), 2u);
  EXPECT_EQ(chunks.back().chunkHighUSN, chunks.back().updateCount);
  auto calls = service.calls("getLinkedNotebookSyncChunk");
  ASSERT_EQ(calls.size(), chunks.size());
  for (const auto& call : calls) {
    EXPECT_EQ(call.path, "/edam/note/s2");
    EXPECT_EQ(call.arg_value("fullSyncOnly"), "false");
    EXPECT_EQ(call.arg_value("authenticationToken"), c.token);
    // The rendered linkedNotebook argument holds the share name given above.
    EXPECT_NE(call.arg_value("linkedNotebook").find("2:Team share"), std::string::npos);
  }
  EXPECT_EQ(calls[1].arg_value("afterUSN"), std::to_string(chunks[0].chunkHighUSN));
}

// Starting at the owner's update count there is nothing to yield, after exactly one request.
TEST_F(LinkedNotebookTest, UpToDateNotebookYieldsNothingAfterOneRequest) {
  std::string ln =
      service.account().add_linked_notebook(*owner, owner_nb, LinkAccess::shared_notebook);
  auto c = client();
  auto chunks =
      all(c.iter_linked_notebook_sync_chunks(c.linked_notebooks().at(ln), owner->update_count()));
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(service.call_count("getLinkedNotebookSyncChunk"), 1u);
}

// An inaccessible notebook gives one WARNING record naming it and its guid, an empty sequence and
// one request; the capture at info level shows that no other record is written.
TEST_F(LinkedNotebookTest, InaccessibleNotebookWarnsOnceAndYieldsNothing) {
  std::string ln =
      service.account().add_linked_notebook(*owner, owner_nb, LinkAccess::not_accessible, "Gone");
  auto c = client();
  testsupport::LogCapture logs(spdlog::level::info);
  auto chunks = all(c.iter_linked_notebook_sync_chunks(c.linked_notebooks().at(ln), 0));
  EXPECT_TRUE(chunks.empty());
  EXPECT_EQ(
      logs.records(),
      (std::vector<std::string>{"WARNING:tessarch.evernote_client_sync:Linked notebook 'Gone' [" +
                                ln + "] is not accessible, skipping..."}));
  EXPECT_EQ(service.call_count("getLinkedNotebookSyncChunk"), 1u);
}

TEST_F(LinkedNotebookTest, AWithdrawnShareIsNotAccessibleToItsChunksAndToTheAccessRequest) {
  using evernote::edam::EDAMErrorCode;
  const std::string warning_end = "] is not accessible, skipping...";
  // Both a not-found of the share and a permission denial count as a withdrawn share; each pass
  // adds a new link so the two cases share no state.
  for (const Fault& refusal :
       {Fault::not_found("SharedNotebook.id"),
        Fault::user_error(EDAMErrorCode::PERMISSION_DENIED, "SharedNotebook.privilege")}) {
    SCOPED_TRACE(refusal.describe());
    std::string ln = service.account().add_linked_notebook(*owner, owner_nb,
                                                           LinkAccess::shared_notebook, "Team");
    const std::string warning =
        "WARNING:tessarch.evernote_client_sync:Linked notebook 'Team' [" + ln + warning_end;
    {
      auto c = client();
      testsupport::LogCapture logs(spdlog::level::info);
      service.add_fault("authenticateToSharedNotebook", refusal);
      // A refusal at access gives nullopt and the warning instead of an exception.
      EXPECT_EQ(c.auth_linked_notebook(ln, owner_nb), std::nullopt);
      EXPECT_EQ(logs.records(), std::vector<std::string>{warning});
    }
    {
      // Once its chunks found it so, the access request asks nothing more.
      auto c = client();
      testsupport::LogCapture logs(spdlog::level::info);
      service.add_fault("getLinkedNotebookSyncChunk", refusal);
      // The chunk sequence that meets the refusal ends empty, and this client remembers the
      // notebook as inaccessible.
      EXPECT_TRUE(all(c.iter_linked_notebook_sync_chunks(c.linked_notebooks().at(ln), 0)).empty());
      service.clear_calls();
      EXPECT_EQ(c.auth_linked_notebook(ln, owner_nb), std::nullopt);
      // That remembered state answers the access request, with no service call and no second
      // warning.
      EXPECT_EQ(service.call_count("authenticateToSharedNotebook"), 0u);
      EXPECT_EQ(logs.records(), std::vector<std::string>{warning});
    }
  }
  // Another refusal is no withdrawn share.
  std::string ln =
      service.account().add_linked_notebook(*owner, owner_nb, LinkAccess::shared_notebook);
  auto c = client();
  service.add_fault("authenticateToSharedNotebook",
                    Fault::user_error(EDAMErrorCode::DATA_REQUIRED, "shareKey"));
  // A refusal of another kind, here a missing shareKey, propagates as EDAMUserException.
  EXPECT_THROW(c.auth_linked_notebook(ln, owner_nb), evernote::edam::EDAMUserException);
}

TEST_F(LinkedNotebookTest, OtherFailuresOfTheSequencePropagate) {
  std::string ln =
      service.account().add_linked_notebook(*owner, owner_nb, LinkAccess::shared_notebook);
  auto c = client();
  service.add_fault("getLinkedNotebookSyncChunk", Fault::rate_limit(3));
  auto seq = c.iter_linked_notebook_sync_chunks(c.linked_notebooks().at(ln), 0);
  // A rate limit is not taken as inaccessibility; it is thrown from next().
  EXPECT_THROW(seq.next(), evernote::edam::EDAMSystemException);
}

// The linked notebook map keeps the service's order, so "Z first" comes before "A second" despite
// the names, and each key equals its record's guid.
TEST_F(LinkedNotebookTest, LinkedNotebooksAreListedOnceInServiceOrder) {
  auto& a = service.account();
  std::string second_nb = owner->add_notebook("Second");
  std::string l1 = a.add_linked_notebook(*owner, owner_nb, LinkAccess::shared_notebook, "Z first");
  std::string l2 =
      a.add_linked_notebook(*owner, second_nb, LinkAccess::public_notebook, "A second");
  auto c = client();
  std::vector<std::string> order;
  for (const auto& [guid, record] : c.linked_notebooks()) {
    order.push_back(guid);
    EXPECT_EQ(record.guid, guid);
  }
  EXPECT_EQ(order, (std::vector<std::string>{l1, l2}));
  // A second read uses the cached list, so listLinkedNotebooks is called once.
  c.linked_notebooks();
  EXPECT_EQ(service.call_count("listLinkedNotebooks"), 1u);
}

// A public notebook needs no share authentication: the account's token is returned with the
// owner's shard, and the DEBUG line marks it PUBLIC.
TEST_F(LinkedNotebookTest, PublicNotebookKeepsTheAccountsToken) {
  std::string ln =
      service.account().add_linked_notebook(*owner, owner_nb, LinkAccess::public_notebook, "Open");
  auto c = client();
  testsupport::LogCapture logs(spdlog::level::debug);
  auto auth = c.auth_linked_notebook(ln, owner_nb).value();
  EXPECT_EQ(auth, (tessarch::NotebookAuth{c.token, "s2"}));
  EXPECT_EQ(service.call_count("authenticateToSharedNotebook"), 0u);
  EXPECT_TRUE(logs.contains(
      "DEBUG:tessarch.evernote_client_sync:Requesting access to linked notebook Open [" + ln +
      "] [PUBLIC]"));
}

// A shared notebook gets a new token from authenticateToSharedNotebook, requested on the owner's
// shard with the user's token and the share key, which here is the notebook guid.
TEST_F(LinkedNotebookTest, SharedNotebookGetsATokenFromTheService) {
  std::string ln =
      service.account().add_linked_notebook(*owner, owner_nb, LinkAccess::shared_notebook, "Team");
  auto c = client();
  testsupport::LogCapture logs(spdlog::level::info);  // the DEBUG line needs level DEBUG
  auto auth = c.auth_linked_notebook(ln, owner_nb).value();
  EXPECT_EQ(auth.shard, "s2");
  EXPECT_FALSE(auth.token.empty());
  EXPECT_NE(auth.token, c.token);
  auto call = service.calls("authenticateToSharedNotebook").at(0);
  EXPECT_EQ(call.path, "/edam/note/s2");
  EXPECT_EQ(call.arg_value("shareKey"), owner_nb);
  EXPECT_EQ(call.arg_value("authenticationToken"), c.token);
  // A successful request writes no warning or other record at info level or above.
  EXPECT_TRUE(logs.records().empty());
}

TEST_F(LinkedNotebookTest, NotebookWithNeitherShareKeyNorUriAsksTheService) {
  std::string ln =
      service.account().add_linked_notebook(*owner, owner_nb, LinkAccess::shared_notebook);
  auto c = client();
  evernote::edam::LinkedNotebook bare = c.linked_notebooks().at(ln);
  bare.__isset.shareKey = false;
  bare.__isset.uri = false;
  // emplace resets the cache to an empty set before the copy lacking shareKey and uri goes in; the
  // client must still ask the service for a token.
  c._linked_notebooks.emplace();
  c._linked_notebooks->insert(bare);
  auto auth = c.auth_linked_notebook(ln, owner_nb).value();
  EXPECT_NE(auth.token, c.token);
  EXPECT_EQ(service.call_count("authenticateToSharedNotebook"), 1u);
}

TEST_F(LinkedNotebookTest, UnknownLinkedNotebookIsALookupFailure) {
  auto c = client();
  // An unknown guid fails as std::out_of_range.
  EXPECT_THROW(c.auth_linked_notebook("no-such-guid", owner_nb), std::out_of_range);
}

}  // namespace
