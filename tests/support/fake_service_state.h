#pragma once
// Inner state of the fake service, shared by its account model
// (fake_service.cpp) and its store handlers (fake_service_stores.cpp).
// Everything here is guarded by FakeServiceState::mu.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "edam/Errors_types.h"
#include "edam/NoteStore_types.h"
#include "edam/Types_types.h"
#include "edam/UserStore_types.h"
#include "tests/support/fake_service.h"
#include "tests/support/fake_service_http.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace testsupport {

namespace edam = ::evernote::edam;

struct LinkedRecord {
  edam::LinkedNotebook record;  // as listLinkedNotebooks sends it
  int32_t owner_id = 0;
  std::string owner_notebook_guid;
  LinkAccess access = LinkAccess::public_notebook;
};

struct ExpungeRecord {
  enum class Kind { note, notebook, tag, linked_notebook };
  Kind kind;
  std::string guid;
  int32_t usn = 0;
  std::string notebook_guid;  // for notes: the notebook it was in
};

struct AccountData {
  int32_t id = 0;
  std::string username;
  std::string shard;
  std::string password;
  std::optional<std::string> one_time_code;
  std::string delivery_hint;
  bool password_login_disabled = false;
  int32_t update_count = 0;

  std::map<std::string, edam::Notebook> notebooks;
  std::map<std::string, edam::Note> notes;  // full notes, bodies included
  std::map<std::string, edam::Tag> tags;
  std::vector<std::string> tag_order;  // listTags order: creation order
  std::vector<LinkedRecord> linked;    // listLinkedNotebooks order
  std::vector<ExpungeRecord> expunged;

  int32_t next_usn() { return ++update_count; }
};

enum class TokenKind { full, two_factor_pending, shared_notebook };

struct TokenRecord {
  int32_t account_id = 0;
  int64_t expires_ms = 0;
  TokenKind kind = TokenKind::full;
  std::string notebook_guid;  // shared_notebook: the one notebook it opens
  bool revoked = false;
};

struct FaultEntry {
  Fault fault;
  int skip = 0;   // calls still to let through before the fault applies
  int times = 1;  // calls still to fail
};

int64_t now_ms();

struct FakeServiceState {
  mutable std::mutex mu;
  // Scripted delays wait on this, so that stopping the service ends them.
  std::condition_variable delays;
  bool stopping = false;
  std::deque<AccountData> accounts;  // stable addresses
  std::deque<FakeAccount> handles;   // one per account, same index
  std::map<std::string, TokenRecord> tokens;
  std::string developer_token;
  std::vector<RecordedCall> calls;
  std::map<std::string, std::deque<FaultEntry>> faults;
  std::function<void(const std::string&)> hook;
  std::map<std::pair<std::string, std::string>, FakeService::Handler> handlers;
  std::mt19937_64 rng{std::random_device{}()};
  int port = 0;  // set once serving

  TempDir dir;
  TestCertificate cert;
  std::unique_ptr<fake_http::Server> server;

  // All below: call with mu held.
  AccountData& account(int32_t id) { return accounts.at(static_cast<size_t>(id - 1)); }
  AccountData* find_account(const std::string& username);
  FakeAccount& add_account(const std::string& username, const std::string& shard);
  std::string new_guid();
  std::string random_hex(size_t digits);
  std::string make_token(const AccountData& a, int64_t expires_ms, TokenKind kind,
                         const std::string& notebook_guid = "");
  std::string note_store_url(const std::string& shard) const;
  std::string web_api_prefix(const std::string& shard) const;
  // The next fault of `call`, or else (with any_call) of "*".
  std::optional<Fault> take_fault(const std::string& call, bool any_call = true);

  // Serves one HTTP request (no lock held on entry).
  void serve(const fake_http::Request& req, fake_http::Connection& conn);
};

// Decodes a Thrift binary call message generically: name, seqid and arguments.
// Returns false when the body is not a Thrift call message.
bool decode_call(const std::string& body, RecordedCall& call);

// Runs one decoded Thrift call on the store for path and returns the reply body.
// pending is an EDAM-level fault to raise instead of serving the call.
std::string process_store_call(FakeServiceState& state, const std::string& path,
                               const RecordedCall& call, const std::string& body,
                               const std::optional<Fault>& pending);

}  // namespace testsupport
