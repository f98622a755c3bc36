// The fake service itself: chunking and USN rules, linked notebooks, tokens,
// sign-in, scripted faults and the call records. Requests go out through libcurl
// (verifying against the fake's certificate) and the generated clients encode the
// messages and decode the replies over memory buffers.

#include "tests/support/fake_service.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>

#include "edam/NoteStore.h"
#include "edam/UserStore.h"

namespace {

using namespace evernote::edam;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using testsupport::FakeAccount;
using testsupport::FakeResource;
using testsupport::FakeService;
using testsupport::Fault;
using testsupport::LinkAccess;
using testsupport::RecordedCall;

// code is the libcurl result; status stays 0 when no HTTP response arrived, as for a reset
// connection.
struct HttpReply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl write callback; returning size * n tells it every byte was taken, and any other value
// aborts the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

HttpReply http(const FakeService& fs, const std::string& method, const std::string& target,
               const std::string& body, const std::vector<std::string>& headers = {},
               bool trust_fake = true, const std::string& host = "") {
  // A function-local static runs curl_global_init once per process, before the first handle is
  // made.
  static const bool init = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)init;
  CURL* curl = curl_easy_init();
  // host overrides the fake's own address, which the certificate test uses to connect by name.
  std::string url = "https://" + (host.empty() ? fs.host() : host) + target;
  HttpReply reply;
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Stops libcurl from using signals for its timeouts, since requests may run off the main thread.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // Without CAINFO the default trust store is used, against which the fake's certificate fails
  // verification.
  if (trust_fake) curl_easy_setopt(curl, CURLOPT_CAINFO, fs.ca_file().c_str());
  if (method == "POST") {
    // POSTFIELDS does not copy the data, so body must live until curl_easy_perform returns; the
    // explicit size lets binary bodies with zero bytes through.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  reply.code = curl_easy_perform(curl);
  // The status is read even on failure, so a cut-short reply still reports its 200.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

// The four fixed headers in the client's order, plus Content-Type; "Expect:" with no value stops
// libcurl from adding its own Expect header.
const std::vector<std::string> kThriftHeaders = {
    "User-Agent: YXScript Windows/603139;", "x-feature-version: 3",
    "accept: application/x-thrift",         "cache-control: no-cache",
    "Content-Type: application/x-thrift",   "Expect:"};

// Carries the whole reply for assertions; the default constructor lets expect_throw return an E
// when nothing was thrown.
struct TransportError : std::runtime_error {
  HttpReply reply;
  TransportError() : std::runtime_error("none") {}
  explicit TransportError(HttpReply r)
      : std::runtime_error("transport: curl " + std::to_string(r.code) + " status " +
                           std::to_string(r.status)),
        reply(std::move(r)) {}
};

// One call through a generated client: send into a memory buffer, POST it,
// decode the reply from another memory buffer.
template <typename Client, typename Send, typename Recv>
auto rpc(const FakeService& fs, const std::string& path, Send send, Recv recv) {
  // out receives the encoded call and in is later loaded with the reply; the client reads from in
  // and writes to out.
  auto out = std::make_shared<TMemoryBuffer>();
  auto in = std::make_shared<TMemoryBuffer>();
  Client client(std::make_shared<TBinaryProtocol>(in), std::make_shared<TBinaryProtocol>(out));
  send(client);
  HttpReply r = http(fs, "POST", path, out->getBufferAsString(), kThriftHeaders);
  // A curl failure or a non-200 status becomes a TransportError before any decoding, so only a
  // full 200 reply reaches recv.
  if (r.code != CURLE_OK || r.status != 200) throw TransportError(r);
  // COPY makes the buffer own a copy, since r.body is destroyed when rpc returns.
  in->resetBuffer(reinterpret_cast<uint8_t*>(r.body.data()), static_cast<uint32_t>(r.body.size()),
                  TMemoryBuffer::COPY);
  // recv decodes the reply and throws any service exception the call declares, such as
  // EDAMUserException.
  return recv(client);
}

// The note store of one shard, with the calls the system makes.
struct NoteStoreAt {
  const FakeService& fs;
  std::string shard;
  // Each shard has its own endpoint path, for example /edam/note/s2.
  std::string path() const { return "/edam/note/" + shard; }

  SyncChunk chunk(const std::string& token, int32_t after, int32_t max,
                  const SyncChunkFilter& f) const {
    return rpc<NoteStoreClient>(
        fs, path(), [&](NoteStoreClient& c) { c.send_getFilteredSyncChunk(token, after, max, f); },
        [](NoteStoreClient& c) {
          SyncChunk r;
          c.recv_getFilteredSyncChunk(r);
          return r;
        });
  }
  SyncChunk linked_chunk(const std::string& token, const LinkedNotebook& ln, int32_t after,
                         int32_t max) const {
    return rpc<NoteStoreClient>(
        fs, path(),
        [&](NoteStoreClient& c) {
          c.send_getLinkedNotebookSyncChunk(token, ln, after, max, false);
        },
        [](NoteStoreClient& c) {
          SyncChunk r;
          c.recv_getLinkedNotebookSyncChunk(r);
          return r;
        });
  }
  SyncState state(const std::string& token) const {
    return rpc<NoteStoreClient>(
        fs, path(), [&](NoteStoreClient& c) { c.send_getSyncState(token); },
        [](NoteStoreClient& c) {
          SyncState r;
          c.recv_getSyncState(r);
          return r;
        });
  }
  // all sets every one of the four content and resource-body flags at once; false asks for the
  // note's metadata only.
  Note note(const std::string& token, const std::string& guid, bool all = true) const {
    return rpc<NoteStoreClient>(
        fs, path(), [&](NoteStoreClient& c) { c.send_getNote(token, guid, all, all, all, all); },
        [](NoteStoreClient& c) {
          Note r;
          c.recv_getNote(r);
          return r;
        });
  }
  std::vector<LinkedNotebook> linked(const std::string& token) const {
    return rpc<NoteStoreClient>(
        fs, path(), [&](NoteStoreClient& c) { c.send_listLinkedNotebooks(token); },
        [](NoteStoreClient& c) {
          std::vector<LinkedNotebook> r;
          c.recv_listLinkedNotebooks(r);
          return r;
        });
  }
  std::vector<Tag> tags(const std::string& token) const {
    return rpc<NoteStoreClient>(
        fs, path(), [&](NoteStoreClient& c) { c.send_listTags(token); },
        [](NoteStoreClient& c) {
          std::vector<Tag> r;
          c.recv_listTags(r);
          return r;
        });
  }
  std::vector<Tag> notebook_tags(const std::string& token, const std::string& nb) const {
    return rpc<NoteStoreClient>(
        fs, path(), [&](NoteStoreClient& c) { c.send_listTagsByNotebook(token, nb); },
        [](NoteStoreClient& c) {
          std::vector<Tag> r;
          c.recv_listTagsByNotebook(r);
          return r;
        });
  }
  // The share key goes first and the caller's token second.
  AuthenticationResult share_auth(const std::string& key, const std::string& token) const {
    return rpc<NoteStoreClient>(
        fs, path(), [&](NoteStoreClient& c) { c.send_authenticateToSharedNotebook(key, token); },
        [](NoteStoreClient& c) {
          AuthenticationResult r;
          c.recv_authenticateToSharedNotebook(r);
          return r;
        });
  }
};

User get_user(const FakeService& fs, const std::string& token) {
  return rpc<UserStoreClient>(
      fs, "/edam/user", [&](UserStoreClient& c) { c.send_getUser(token); },
      [](UserStoreClient& c) {
        User u;
        c.recv_getUser(u);
        return u;
      });
}

// Through the generated client, which sends every argument.
AuthenticationResult complete_two_factor(const FakeService& fs, const std::string& token,
                                         const std::string& code,
                                         const std::string& device_identifier = "dev-1") {
  return rpc<UserStoreClient>(
      fs, "/edam/user",
      [&](UserStoreClient& c) {
        c.send_completeTwoFactorAuthentication(token, code, device_identifier, "tessarch [box]");
      },
      [](UserStoreClient& c) {
        AuthenticationResult r;
        c.recv_completeTwoFactorAuthentication(r);
        return r;
      });
}

// The V2 login message, written field by field as the sign-in client writes it.
std::string login_v2_message(const std::string& user, const std::string& password) {
  auto out = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol p(out);
  p.writeMessageBegin("authenticateLongSessionV2", apache::thrift::protocol::T_CALL, 0);
  p.writeFieldBegin("auth_args", apache::thrift::protocol::T_STRUCT, 1);
  auto str = [&](int16_t id, const std::string& v) {
    p.writeFieldBegin("", apache::thrift::protocol::T_STRING, id);
    p.writeString(v);
  };
  str(1, user);
  str(2, password);
  str(4, "consumer-key");
  str(5, "consumer-secret");
  str(7, "tessarch [box]");
  p.writeFieldBegin("", apache::thrift::protocol::T_BOOL, 8);
  p.writeBool(true);
  p.writeFieldBegin("", apache::thrift::protocol::T_BOOL, 9);
  p.writeBool(true);
  // The first stop closes the auth_args struct and the second closes the argument list.
  p.writeFieldStop();
  p.writeFieldStop();
  p.writeMessageEnd();
  return out->getBufferAsString();
}

AuthenticationResult login_v2(const FakeService& fs, const std::string& user,
                              const std::string& password) {
  HttpReply r = http(fs, "POST", "/edam/user", login_v2_message(user, password), kThriftHeaders);
  if (r.code != CURLE_OK || r.status != 200) throw TransportError(r);
  auto in = std::make_shared<TMemoryBuffer>();
  in->resetBuffer(reinterpret_cast<uint8_t*>(r.body.data()), static_cast<uint32_t>(r.body.size()),
                  TMemoryBuffer::COPY);
  // The generated recv_authenticateLongSession insists on the older call's name,
  // so the reply is read here the way the sign-in client reads it.
  TBinaryProtocol proto(in);
  std::string name;
  apache::thrift::protocol::TMessageType type;
  int32_t seqid;
  // The reply must be named after the V2 call and be of type T_REPLY.
  proto.readMessageBegin(name, type, seqid);
  EXPECT_EQ(name, "authenticateLongSessionV2");
  EXPECT_EQ(type, apache::thrift::protocol::T_REPLY);
  AuthenticationResult result;
  // The older call's result type is used only as a decoder; pointing success at result makes read
  // fill it in.
  UserStore_authenticateLongSession_presult presult;
  presult.success = &result;
  presult.read(&proto);
  proto.readMessageEnd();
  // Whichever field the reply set decides the outcome: the result, then the user exception, then
  // the system exception.
  if (presult.__isset.success) return result;
  if (presult.__isset.userException) throw presult.userException;
  if (presult.__isset.systemException) throw presult.systemException;
  throw std::runtime_error("login reply without a result");
}

FakeResource resource(std::string data, std::string mime, std::optional<std::string> reco,
                      std::optional<std::string> alt) {
  FakeResource r;
  r.data = std::move(data);
  r.mime = std::move(mime);
  r.recognition = std::move(reco);
  r.alternate_data = std::move(alt);
  return r;
}

// Tags are not requested, so tag changes bring no entries into a chunk but still move its
// chunkHighUSN.
SyncChunkFilter client_filter() {
  SyncChunkFilter f;
  f.__set_includeNotes(true);
  f.__set_includeNoteResources(true);
  f.__set_includeNoteAttributes(true);
  f.__set_includeNotebooks(true);
  f.__set_includeExpunged(true);
  f.__set_includeLinkedNotebooks(true);
  return f;
}

// Returns the caught exception so its fields can be checked; when nothing is thrown it records a
// failure and returns a default E. Other exception types propagate.
template <typename E, typename F>
E expect_throw(F f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "expected exception not thrown";
  return E();
}

class FakeServiceTest : public ::testing::Test {
 protected:
  FakeService fs;
  // Members initialise in declaration order, so acc and token can use fs, which is built first.
  FakeAccount& acc = fs.account();
  std::string token = fs.developer_token();
  NoteStoreAt s1{fs, "s1"};
};

// ---- chunks -----------------------------------------------------------------------

TEST_F(FakeServiceTest, ChunksFollowUsnOrderAndEndAtUpdateCount) {
  std::string work = acc.add_notebook("Work", "Office");  // 1
  std::string home = acc.add_notebook("Home");            // 2
  std::string tag = acc.add_tag("urgent");                // 3 (not in the client's filter)
  std::string n1 =
      acc.add_note(work, "Plan", "<en-note>plan</en-note>",
                   {resource("PNGDATA", "image/png", "reco", std::nullopt)}, {tag});  // 4
  std::string n2 = acc.add_note(home, "List");                                        // 5
  acc.update_note(n1, [](Note& n) { n.title = "Plan v2"; });                          // 6
  std::string t2 = acc.add_tag("last");  // 7: only a tag at the end
  (void)t2;
  ASSERT_EQ(acc.update_count(), 7);

  std::vector<int32_t> highs;
  std::vector<std::string> seen;
  int32_t after = 0;
  while (true) {
    SyncChunk c = s1.chunk(token, after, 2, client_filter());
    ASSERT_TRUE(c.__isset.chunkHighUSN);
    EXPECT_EQ(c.updateCount, 7);
    for (const auto& nb : c.notebooks) {
      EXPECT_GT(nb.updateSequenceNum, after);
      EXPECT_LE(nb.updateSequenceNum, c.chunkHighUSN);
      seen.push_back(nb.name);
    }
    for (const auto& n : c.notes) {
      EXPECT_GT(n.updateSequenceNum, after);
      EXPECT_LE(n.updateSequenceNum, c.chunkHighUSN);
      EXPECT_FALSE(n.__isset.content) << "chunk notes carry no content";
      for (const auto& r : n.resources) {
        EXPECT_FALSE(r.data.__isset.body);
        // Seven is the length of "PNGDATA" and 4 the length of "reco"; bodies are omitted, but
        // sizes and the 16-byte hash remain.
        EXPECT_EQ(r.data.size, 7);
        EXPECT_EQ(r.data.bodyHash.size(), 16u);
        EXPECT_FALSE(r.recognition.__isset.body);
        EXPECT_EQ(r.recognition.size, 4);
      }
      seen.push_back(n.title);
    }
    // The max of 2 bounds the notebooks and notes in a chunk; skipped tags do not count towards
    // it.
    EXPECT_LE(c.notebooks.size() + c.notes.size(), 2u);
    highs.push_back(c.chunkHighUSN);
    after = c.chunkHighUSN;
    if (c.chunkHighUSN == c.updateCount) break;
    // Guards against a loop that never reaches the update count.
    ASSERT_LT(highs.size(), 10u);
  }
  // Work(1) Home(2) | tag(3) List(5) Plan v2(6) | tag(7): the filtered-out tags
  // still move chunkHighUSN, so the last chunk reaches the update count.
  EXPECT_THAT(seen, ::testing::ElementsAre("Work", "Home", "List", "Plan v2"));
  EXPECT_THAT(highs, ::testing::ElementsAre(2, 6, 7));
  EXPECT_EQ(s1.state(token).updateCount, 7);
}

TEST_F(FakeServiceTest, ChunkAtUpdateCountIsEmptyWithoutHighUsn) {
  acc.add_notebook("Only");
  // Asking after the update count returns an empty chunk with chunkHighUSN unset; an empty account
  // reports update count 0.
  SyncChunk c = s1.chunk(token, 1, 100, client_filter());
  EXPECT_FALSE(c.__isset.chunkHighUSN);
  EXPECT_EQ(c.updateCount, 1);
  EXPECT_TRUE(c.notes.empty());
  EXPECT_TRUE(c.notebooks.empty());
  EXPECT_FALSE(c.__isset.expungedNotes);

  FakeService empty;
  SyncChunk e = NoteStoreAt{empty, "s1"}.chunk(empty.developer_token(), 0, 100, client_filter());
  EXPECT_FALSE(e.__isset.chunkHighUSN);
  EXPECT_EQ(e.updateCount, 0);
}

TEST_F(FakeServiceTest, TrashAndExpungesReachTheChunks) {
  std::string nb = acc.add_notebook("A");
  std::string gone_nb = acc.add_notebook("B");
  std::string trashed = acc.add_note(nb, "trashed");
  std::string expunged = acc.add_note(nb, "expunged");
  std::string in_b = acc.add_note(gone_nb, "in B");
  // mark keeps the chunk to the three changes made after it.
  int32_t mark = acc.update_count();
  acc.move_to_trash(trashed);
  acc.expunge_note(expunged);
  acc.expunge_notebook(gone_nb);

  SyncChunk c = s1.chunk(token, mark, 100, client_filter());
  ASSERT_EQ(c.notes.size(), 1u);
  EXPECT_EQ(c.notes[0].guid, trashed);
  EXPECT_FALSE(c.notes[0].active);
  EXPECT_TRUE(c.notes[0].__isset.deleted);
  // Expunging notebook B also expunges its note in_b.
  EXPECT_THAT(c.expungedNotes, ::testing::UnorderedElementsAre(expunged, in_b));
  EXPECT_THAT(c.expungedNotebooks, ::testing::ElementsAre(gone_nb));
  EXPECT_EQ(c.chunkHighUSN, c.updateCount);

  // The trashed note still downloads; an expunged one is not found.
  EXPECT_FALSE(s1.note(token, trashed).active);
  auto nf = expect_throw<EDAMNotFoundException>([&] { s1.note(token, expunged); });
  EXPECT_EQ(nf.identifier, "Note.guid");
}

TEST_F(FakeServiceTest, GetNoteReturnsContentAndRequestedResourceBodies) {
  std::string nb = acc.add_notebook("A");
  std::string tag = acc.add_tag("t");
  std::string g = acc.add_note(nb, "Photo", "<en-note>hi</en-note>",
                               {resource("IMG", "image/jpeg", "RECO", "ALT")}, {tag});
  Note full = s1.note(token, g);
  EXPECT_EQ(full.content, "<en-note>hi</en-note>");
  // 21 is the length of "<en-note>hi</en-note>": 9 + 2 + 10 characters.
  EXPECT_EQ(full.contentLength, 21);
  ASSERT_EQ(full.resources.size(), 1u);
  EXPECT_EQ(full.resources[0].data.body, "IMG");
  EXPECT_EQ(full.resources[0].recognition.body, "RECO");
  EXPECT_EQ(full.resources[0].alternateData.body, "ALT");
  EXPECT_EQ(full.resources[0].noteGuid, g);
  EXPECT_THAT(full.tagGuids, ::testing::ElementsAre(tag));
  EXPECT_FALSE(full.__isset.tagNames);

  Note bare = s1.note(token, g, false);
  EXPECT_FALSE(bare.__isset.content);
  EXPECT_FALSE(bare.resources[0].data.__isset.body);
  // Without bodies the resource keeps only its size, 3 for "IMG".
  EXPECT_EQ(bare.resources[0].data.size, 3);

  ASSERT_EQ(s1.tags(token).size(), 1u);
  EXPECT_EQ(s1.notebook_tags(token, nb)[0].name, "t");
}

// ---- linked notebooks ---------------------------------------------------------------------

TEST_F(FakeServiceTest, LinkedNotebooksOnAnotherShard) {
  FakeAccount& other = fs.add_account("friend", "s2");
  std::string pub_nb = other.add_notebook("Recipes");
  std::string shared_nb = other.add_notebook("Trip");
  std::string hidden_nb = other.add_notebook("Hidden");
  other.add_notebook("Private");
  std::string pub_note = other.add_note(pub_nb, "Soup");
  std::string shared_note = other.add_note(shared_nb, "Route");
  other.add_note(other.add_notebook("Unrelated"), "x");

  std::string l_pub = acc.add_linked_notebook(other, pub_nb, LinkAccess::public_notebook);
  std::string l_shared =
      acc.add_linked_notebook(other, shared_nb, LinkAccess::shared_notebook, "Our trip", "Travel");
  std::string l_hidden = acc.add_linked_notebook(other, hidden_nb, LinkAccess::not_accessible);

  std::vector<LinkedNotebook> links = s1.linked(token);
  // Links come back in creation order; each carries the owner's shard, s2.
  ASSERT_EQ(links.size(), 3u);
  EXPECT_EQ(links[0].guid, l_pub);
  EXPECT_FALSE(links[0].__isset.shareKey);
  EXPECT_TRUE(links[0].__isset.uri);
  EXPECT_EQ(links[1].guid, l_shared);
  EXPECT_TRUE(links[1].__isset.shareKey);
  EXPECT_EQ(links[1].shareName, "Our trip");
  EXPECT_EQ(links[1].stack, "Travel");
  EXPECT_EQ(links[2].guid, l_hidden);
  for (const auto& l : links) EXPECT_EQ(l.shardId, "s2");

  NoteStoreAt s2{fs, "s2"};
  // The shared notebook's chunk holds only that notebook and its notes, in the
  // owner's USNs, and ends at the owner's update count.
  SyncChunk c = s2.linked_chunk(token, links[1], 0, 100);
  ASSERT_EQ(c.notebooks.size(), 1u);
  EXPECT_EQ(c.notebooks[0].guid, shared_nb);
  ASSERT_EQ(c.notes.size(), 1u);
  EXPECT_EQ(c.notes[0].guid, shared_note);
  EXPECT_EQ(c.updateCount, other.update_count());
  EXPECT_EQ(c.chunkHighUSN, c.updateCount);
  SyncChunk up_to_date = s2.linked_chunk(token, links[1], c.updateCount, 100);
  EXPECT_FALSE(up_to_date.__isset.chunkHighUSN);

  // A not_accessible link yields NotFound both for its chunk and for a share sign-in.
  EXPECT_THROW(s2.linked_chunk(token, links[2], 0, 100), EDAMNotFoundException);
  EXPECT_THROW(s2.share_auth(hidden_nb, token), EDAMNotFoundException);

  // Public: the account's own token reads it. Shared: only with the share's token.
  EXPECT_EQ(s2.note(token, pub_note).title, "Soup");
  EXPECT_THROW(s2.note(token, shared_note), EDAMNotFoundException);
  // Both the link's shareKey and the notebook guid are accepted; the resulting token belongs to
  // shard s2 and reads only the shared notebook.
  for (const std::string& key : {links[1].shareKey, shared_nb}) {
    AuthenticationResult auth = s2.share_auth(key, token);
    EXPECT_EQ(auth.authenticationToken.rfind("S=s2:", 0), 0u) << auth.authenticationToken;
    EXPECT_EQ(s2.note(auth.authenticationToken, shared_note).title, "Route");
    EXPECT_THROW(s2.note(auth.authenticationToken, pub_note), EDAMNotFoundException);
  }
  // The account's own note store does not serve the other shard's notes.
  EXPECT_THROW(s1.note(token, pub_note), EDAMNotFoundException);
}

// ---- tokens and sign-in ---------------------------------------------------------------------

TEST_F(FakeServiceTest, TokensCarryShardAndExpiry) {
  std::vector<std::string> fields;
  // Splits the token on ':'; once no colon remains, substr with npos takes the rest of the string
  // as the last field.
  for (size_t start = 0;;) {
    size_t colon = token.find(':', start);
    fields.push_back(token.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  ASSERT_GE(fields.size(), 3u);
  EXPECT_EQ(fields[0], "S=s1");
  EXPECT_EQ(fields[2].substr(0, 2), "E=");
  // The E= field holds the expiry in hexadecimal milliseconds, checked to be more than 300 days
  // ahead.
  int64_t expiry_ms = std::stoll(fields[2].substr(2), nullptr, 16);
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  EXPECT_GT(expiry_ms, now + 300LL * 24 * 3600 * 1000);
  EXPECT_EQ(get_user(fs, token).username, "tester");
}

TEST_F(FakeServiceTest, RefusedTokens) {
  std::string revoked = fs.issue_token(acc);
  fs.revoke_token(revoked);
  struct Case {
    std::string token;
    EDAMErrorCode::type code;
  };
  // Unknown, expired and revoked tokens are told apart from malformed ones; a revoked token
  // reports the same code as an expired one.
  const std::vector<Case> cases = {
      {"S=s1:U=1:E=18c0000000:C=1:P=1cd:A=x:V=2:H=unknown", EDAMErrorCode::INVALID_AUTH},
      {fs.expired_token(acc), EDAMErrorCode::AUTH_EXPIRED},
      {revoked, EDAMErrorCode::AUTH_EXPIRED},
      {"not-a-token", EDAMErrorCode::BAD_DATA_FORMAT},
      {"", EDAMErrorCode::BAD_DATA_FORMAT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto e = expect_throw<EDAMUserException>([&] { get_user(fs, c.token); });
    EXPECT_EQ(e.errorCode, c.code);
    EXPECT_EQ(e.parameter, "authenticationToken");
    // The note store refuses each token with the same code as the user store.
    auto n = expect_throw<EDAMUserException>([&] { s1.state(c.token); });
    EXPECT_EQ(n.errorCode, c.code);
  }
}

TEST_F(FakeServiceTest, PasswordSignInWithSecondFactor) {
  acc.set_password("hunter2");
  AuthenticationResult plain = login_v2(fs, "tester", "hunter2");
  EXPECT_FALSE(plain.secondFactorRequired);
  EXPECT_EQ(get_user(fs, plain.authenticationToken).username, "tester");

  {
    auto rec = fs.calls("authenticateLongSessionV2").at(0);
    EXPECT_EQ(rec.arg_value("usernameOrEmail"), "tester");
    EXPECT_EQ(rec.arg_value("consumerKey"), "consumer-key");
    EXPECT_EQ(rec.arg_value("consumerSecret"), "consumer-secret");
    // Position 7 comes from field id 7 in login_v2_message.
    EXPECT_EQ(rec.arg_position("deviceDescription"), 7);
    EXPECT_FALSE(rec.has_arg("ssoLoginToken"));
  }

  acc.set_second_factor("123456", "phone ending in 42");
  AuthenticationResult first = login_v2(fs, "tester", "hunter2");
  EXPECT_TRUE(first.secondFactorRequired);
  EXPECT_EQ(first.secondFactorDeliveryHint, "phone ending in 42");
  // The token from the first step is pending and is refused for ordinary calls until the second
  // factor is completed.
  auto pending = expect_throw<EDAMUserException>([&] { get_user(fs, first.authenticationToken); });
  EXPECT_EQ(pending.errorCode, EDAMErrorCode::INVALID_AUTH);

  auto wrong = expect_throw<EDAMUserException>(
      [&] { complete_two_factor(fs, first.authenticationToken, "000000"); });
  EXPECT_EQ(wrong.errorCode, EDAMErrorCode::INVALID_AUTH);
  EXPECT_EQ(wrong.parameter, "oneTimeCode");
  // A device identifier sent as an empty text is refused, the right code
  // notwithstanding, and the pending sign-in stays open.
  auto empty_device = expect_throw<EDAMUserException>(
      [&] { complete_two_factor(fs, first.authenticationToken, "123456", ""); });
  EXPECT_EQ(empty_device.errorCode, EDAMErrorCode::BAD_DATA_FORMAT);
  EXPECT_EQ(empty_device.parameter, "deviceIdentifier");
  // Neither failed attempt used up the pending sign-in, so the right code still completes it.
  AuthenticationResult done = complete_two_factor(fs, first.authenticationToken, "123456");
  EXPECT_EQ(get_user(fs, done.authenticationToken).username, "tester");

  struct Case {
    std::string user, password;
    EDAMErrorCode::type code;
    std::string parameter;
  };
  FakeAccount& disabled = fs.add_account("google-user", "s3");
  disabled.set_password("x");
  disabled.set_password_login_disabled(true);
  // Each failure's code and parameter match a row of the mapping table in the util test.
  for (const auto& c :
       std::vector<Case>{{"nobody", "x", EDAMErrorCode::INVALID_AUTH, "username"},
                         {"tester", "wrong", EDAMErrorCode::INVALID_AUTH, "password"},
                         {"google-user", "x", EDAMErrorCode::AUTH_EXPIRED, "password"}}) {
    auto e = expect_throw<EDAMUserException>([&] { login_v2(fs, c.user, c.password); });
    EXPECT_EQ(e.errorCode, c.code) << c.user;
    EXPECT_EQ(e.parameter, c.parameter) << c.user;
  }
}

// ---- faults ---------------------------------------------------------------------------------

TEST_F(FakeServiceTest, ScriptedFaults) {
  // Faults queued for one call name are served in order, one per call.
  fs.add_fault("getSyncState", Fault::rate_limit(7));
  fs.add_fault("getSyncState", Fault::rate_limit_without_duration());
  fs.add_fault("getSyncState", Fault::refused_token());
  auto r1 = expect_throw<EDAMSystemException>([&] { s1.state(token); });
  EXPECT_EQ(r1.errorCode, EDAMErrorCode::RATE_LIMIT_REACHED);
  EXPECT_EQ(r1.rateLimitDuration, 7);
  auto r2 = expect_throw<EDAMSystemException>([&] { s1.state(token); });
  EXPECT_FALSE(r2.__isset.rateLimitDuration);
  auto r3 = expect_throw<EDAMUserException>([&] { s1.state(token); });
  EXPECT_EQ(r3.errorCode, EDAMErrorCode::INVALID_AUTH);
  EXPECT_EQ(r3.parameter, "authenticationToken");
  EXPECT_NO_THROW(s1.state(token));

  struct Case {
    Fault fault;
    CURLcode code;
    long status;
  };
  // Each transport fault shows up as a libcurl code; cut_short arrives with a 200 status but an
  // incomplete body.
  const std::vector<Case> transport = {
      {Fault::connection_reset(), CURLE_RECV_ERROR, 0},
      {Fault::closed_without_reply(), CURLE_GOT_NOTHING, 0},
      {Fault::cut_short(), CURLE_PARTIAL_FILE, 200},
      {Fault::http_error(503), CURLE_OK, 503},
  };
  for (const auto& c : transport) {
    SCOPED_TRACE(c.fault.describe());
    fs.add_fault("getSyncState", c.fault);
    auto e = expect_throw<TransportError>([&] { s1.state(token); });
    EXPECT_EQ(e.reply.code, c.code);
    EXPECT_EQ(e.reply.status, c.status);
    EXPECT_NO_THROW(s1.state(token)) << "a fault is used up by one call";
  }

  // bad_data gets through the transport and fails only while recv decodes it.
  fs.add_fault("getSyncState", Fault::bad_data());
  EXPECT_THROW(s1.state(token), apache::thrift::protocol::TProtocolException);

  std::vector<std::string> faults;
  for (const auto& c : fs.calls("getSyncState")) faults.push_back(c.fault);
  // Each record holds the fault it served; the empty entries are the checking calls made between
  // faults.
  EXPECT_THAT(faults, ::testing::ElementsAre("rate_limit(7)", "rate_limit", "refused_token", "",
                                             "connection_reset", "", "closed_without_reply", "",
                                             "cut_short", "", "http_status(503)", "", "bad_data"));
}

TEST_F(FakeServiceTest, FaultAfterSuccessfulCallsAndRepeats) {
  std::string nb = acc.add_notebook("A");
  std::vector<std::string> notes;
  for (int i = 0; i < 6; ++i) notes.push_back(acc.add_note(nb, "n" + std::to_string(i)));
  // Three getNote calls pass, the next two hit the fault, and the sixth passes again.
  fs.add_fault_after("getNote", 3, Fault::connection_reset(), 2);
  std::vector<bool> ok;
  for (const auto& g : notes) {
    try {
      s1.note(token, g);
      ok.push_back(true);
    } catch (const TransportError&) {
      ok.push_back(false);
    }
  }
  EXPECT_THAT(ok, ::testing::ElementsAre(true, true, true, false, false, true));
  // Other calls are not touched by a getNote fault; "*" touches any call.
  EXPECT_NO_THROW(s1.state(token));
  // A fault under "*" hits whichever call comes next and is then used up.
  fs.add_fault("*", Fault::http_error(500));
  EXPECT_THROW(s1.tags(token), TransportError);
  EXPECT_NO_THROW(s1.tags(token));
}

TEST_F(FakeServiceTest, ChangesBetweenCallsThroughTheHook) {
  std::string nb = acc.add_notebook("A");
  int calls = 0;
  fs.on_call([&](const std::string& name) {
    // The hook runs before the call is served, so the note added during the first chunk request is
    // already in that chunk, and the update count is 2.
    if (name == "getFilteredSyncChunk" && ++calls == 1) acc.add_note(nb, "arrived mid-sync");
  });
  SyncChunk c = s1.chunk(token, 0, 100, client_filter());
  EXPECT_EQ(c.notes.size(), 1u);
  EXPECT_EQ(c.updateCount, 2);
  // Clearing the hook matters because it captures locals of this test.
  fs.on_call(nullptr);
}

// ---- records, plain endpoints, TLS ------------------------------------------------------------

TEST_F(FakeServiceTest, RecordsCallsWithArgumentsAndHeaderOrder) {
  std::string nb = acc.add_notebook("A");
  std::string g = acc.add_note(nb, "n");
  // Clearing here drops the records of the setup calls.
  fs.clear_calls();
  s1.note(token, g);
  FakeAccount& other = fs.add_account("friend", "s2");
  std::string shared = other.add_notebook("S");
  acc.add_linked_notebook(other, shared, LinkAccess::shared_notebook);
  NoteStoreAt{fs, "s2"}.share_auth(shared, token);

  std::vector<RecordedCall> calls = fs.calls();
  ASSERT_EQ(calls.size(), 2u);
  const RecordedCall& get = calls[0];
  EXPECT_EQ(get.service, "NoteStore");
  EXPECT_EQ(get.name, "getNote");
  EXPECT_EQ(get.path, "/edam/note/s1");
  EXPECT_EQ(get.arg_position("authenticationToken"), 1);
  EXPECT_EQ(get.arg_value("authenticationToken"), token);
  EXPECT_EQ(get.arg_position("guid"), 2);
  EXPECT_EQ(get.arg_value("guid"), g);
  EXPECT_EQ(get.arg_value("withResourcesAlternateData"), "true");
  EXPECT_EQ(calls[1].arg_position("authenticationToken"), 2);
  EXPECT_EQ(calls[1].arg_value("shareKey"), shared);

  std::vector<std::string> names;
  // Header names keep their original case and order in the record, while header() finds them in
  // any case.
  for (const auto& [n, v] : get.headers)
    if (n == "User-Agent" || n == "x-feature-version" || n == "accept" || n == "cache-control")
      names.push_back(n);
  EXPECT_THAT(names,
              ::testing::ElementsAre("User-Agent", "x-feature-version", "accept", "cache-control"));
  EXPECT_EQ(get.header("USER-AGENT"), "YXScript Windows/603139;");
  EXPECT_EQ(get.header("x-feature-version"), "3");

  fs.clear_calls();
  EXPECT_TRUE(fs.calls().empty());
}

TEST_F(FakeServiceTest, PlainHandlersShareTheServer) {
  // Plain handlers run on the same server as the service calls; the query parameter reaches the
  // handler already decoded.
  fs.add_handler("GET", "/oauth", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("oauth_token=" + req.get_param_value("oauth_callback") +
                        "&seen=" + req.get_header_value("Authorization"),
                    "text/plain");
  });
  HttpReply r = http(fs, "GET", "/oauth?oauth_callback=http%3A//localhost%3A10500/oauth_callback",
                     "", {"Authorization: OAuth x"});
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "oauth_token=http://localhost:10500/oauth_callback&seen=OAuth x");
  // Plain requests are recorded under their path.
  EXPECT_EQ(fs.calls("/oauth").size(), 1u);
  EXPECT_EQ(http(fs, "GET", "/nothing-here", "").status, 404);
}

TEST_F(FakeServiceTest, CertificateIsVerifiedNotIgnored) {
  EXPECT_EQ(http(fs, "POST", "/edam/user", "x", kThriftHeaders, /*trust_fake=*/false).code,
            CURLE_PEER_FAILED_VERIFICATION);
  // The certificate names both localhost and 127.0.0.1.
  HttpReply by_name = http(fs, "GET", "/x", "", {}, true, "localhost:" + std::to_string(fs.port()));
  EXPECT_EQ(by_name.code, CURLE_OK);
  // A 404 proves the TLS handshake by host name succeeded, since the request reached the server.
  EXPECT_EQ(by_name.status, 404);
}

}  // namespace
