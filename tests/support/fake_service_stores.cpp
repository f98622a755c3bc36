// The user store and note store of the fake service: handlers behind the
// generated processors, the sync chunks, and the V2 login message, which the
// generated UserStore processor does not know and which is therefore answered here.

#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <climits>
#include <set>

#include "edam/NoteStore.h"
#include "edam/UserStore.h"
#include "tests/support/fake_service_state.h"

namespace testsupport {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

namespace {

// Parameter names by field id, for the readable record of each call.
const std::map<std::string, std::vector<std::string>>& parameter_names() {
  // The index into each vector is the field id minus one, so every list names a call's parameters
  // in field-id order. The V2 login entry names the fields of its inner argument struct, not the
  // fields of the message itself.
  static const std::map<std::string, std::vector<std::string>> names = {
      {"getUser", {"authenticationToken"}},
      {"completeTwoFactorAuthentication",
       {"authenticationToken", "oneTimeCode", "deviceIdentifier", "deviceDescription"}},
      {"authenticateLongSession",
       {"username", "password", "consumerKey", "consumerSecret", "deviceIdentifier",
        "deviceDescription", "supportsTwoFactor"}},
      {"authenticateLongSessionV2",
       {"usernameOrEmail", "password", "ssoLoginToken", "consumerKey", "consumerSecret",
        "deviceIdentifier", "deviceDescription", "supportsTwoFactor",
        "supportsBusinessOnlyAccounts"}},
      {"getSyncState", {"authenticationToken"}},
      {"getFilteredSyncChunk", {"authenticationToken", "afterUSN", "maxEntries", "filter"}},
      {"getLinkedNotebookSyncChunk",
       {"authenticationToken", "linkedNotebook", "afterUSN", "maxEntries", "fullSyncOnly"}},
      {"listLinkedNotebooks", {"authenticationToken"}},
      {"listTags", {"authenticationToken"}},
      {"listTagsByNotebook", {"authenticationToken", "notebookGuid"}},
      {"authenticateToSharedNotebook", {"shareKey", "authenticationToken"}},
      {"getNote",
       {"authenticationToken", "guid", "withContent", "withResourcesData",
        "withResourcesRecognition", "withResourcesAlternateData"}},
  };
  return names;
}

// Returns the empty text for an unknown call or an id outside 1..size. For example, getNote with
// id 2 gives "guid", while id 0 or id 7 gives "".
std::string parameter_name(const std::string& call, int16_t id) {
  const auto& names = parameter_names();
  auto it = names.find(call);
  if (it == names.end() || id < 1 || static_cast<size_t>(id) > it->second.size()) return "";
  return it->second[static_cast<size_t>(id - 1)];
}

// These spellings become RecordedArg::type, and process_login_v2 compares against "string" and
// "bool", so they must stay in step with it.
const char* type_name(TType t) {
  switch (t) {
    case apache::thrift::protocol::T_BOOL:
      return "bool";
    case apache::thrift::protocol::T_BYTE:
      return "byte";
    case apache::thrift::protocol::T_I16:
      return "i16";
    case apache::thrift::protocol::T_I32:
      return "i32";
    case apache::thrift::protocol::T_I64:
      return "i64";
    case apache::thrift::protocol::T_DOUBLE:
      return "double";
    case apache::thrift::protocol::T_STRING:
      return "string";
    case apache::thrift::protocol::T_STRUCT:
      return "struct";
    case apache::thrift::protocol::T_MAP:
      return "map";
    case apache::thrift::protocol::T_SET:
      return "set";
    case apache::thrift::protocol::T_LIST:
      return "list";
    default:
      return "unknown";
  }
}

// Reads one value of type t from p and turns it into text: scalars in decimal, strings raw without
// quotes, structs as {id:value,...}, maps as {key:value,...}, and sets and lists as [a,b]. For
// example, a struct with field 1 string abc and field 2 i32 5 gives {1:abc,2:5}. It consumes
// exactly the bytes of the value, so the caller's reader stays aligned on the next field.
std::string render(TProtocol& p, TType t, int depth) {
  using namespace apache::thrift::protocol;
  // Each nested struct, map entry or element adds one level, so input nested more than 32 deep is
  // refused with a protocol exception instead of recursing without bound.
  if (depth > 32) throw TProtocolException(TProtocolException::DEPTH_LIMIT);
  switch (t) {
    case T_BOOL: {
      bool v;
      p.readBool(v);
      return v ? "true" : "false";
    }
    case T_BYTE: {
      int8_t v;
      p.readByte(v);
      return std::to_string(v);
    }
    case T_I16: {
      int16_t v;
      p.readI16(v);
      return std::to_string(v);
    }
    case T_I32: {
      int32_t v;
      p.readI32(v);
      return std::to_string(v);
    }
    case T_I64: {
      int64_t v;
      p.readI64(v);
      return std::to_string(v);
    }
    case T_DOUBLE: {
      double v;
      p.readDouble(v);
      // std::to_string on a double prints six decimals, so 1.5 is recorded as 1.500000.
      return std::to_string(v);
    }
    case T_STRING: {
      std::string v;
      // readBinary takes the bytes as they are, and the recorded value is that raw text.
      p.readBinary(v);
      return v;
    }
    case T_STRUCT: {
      std::string name, out = "{";
      p.readStructBegin(name);
      bool first = true;
      while (true) {
        TType ft;
        int16_t id;
        p.readFieldBegin(name, ft, id);
        // T_STOP closes the struct. The binary protocol sends no field names, so only the ids
        // appear in the text.
        if (ft == T_STOP) break;
        if (!first) out += ",";
        first = false;
        out += std::to_string(id) + ":" + render(p, ft, depth + 1);
        p.readFieldEnd();
      }
      p.readStructEnd();
      return out + "}";
    }
    case T_MAP: {
      TType kt, vt;
      uint32_t size;
      // The size comes from the wire; the container limit set in protocol_on refuses an oversized
      // count before this loop starts.
      p.readMapBegin(kt, vt, size);
      std::string out = "{";
      for (uint32_t i = 0; i < size; ++i) {
        if (i) out += ",";
        out += render(p, kt, depth + 1) + ":" + render(p, vt, depth + 1);
      }
      p.readMapEnd();
      return out + "}";
    }
    case T_SET:
    case T_LIST: {
      TType et;
      uint32_t size;
      if (t == T_SET)
        p.readSetBegin(et, size);
      else
        p.readListBegin(et, size);
      std::string out = "[";
      for (uint32_t i = 0; i < size; ++i) {
        if (i) out += ",";
        out += render(p, et, depth + 1);
      }
      if (t == T_SET)
        p.readSetEnd();
      else
        p.readListEnd();
      return out + "]";
    }
    default:
      // T_STOP, T_VOID and any unlisted type code cannot start a value, so they end decoding with
      // INVALID_DATA, which decode_call turns into false.
      throw TProtocolException(TProtocolException::INVALID_DATA);
  }
}

// COPY mode gives the buffer its own copy of the bytes, so nothing is ever written through the
// const_cast and the buffer does not depend on body staying alive. The INT_MAX configuration
// raises the maximum message size so large test bodies are accepted.
std::shared_ptr<TMemoryBuffer> input_buffer(const std::string& body) {
  auto config = std::make_shared<apache::thrift::TConfiguration>(INT_MAX);
  return std::make_shared<TMemoryBuffer>(reinterpret_cast<uint8_t*>(const_cast<char*>(body.data())),
                                         static_cast<uint32_t>(body.size()), TMemoryBuffer::COPY,
                                         config);
}

std::shared_ptr<TMemoryBuffer> output_buffer() {
  // Same configuration as the input side, for a reply buffer that grows as it is written.
  auto config = std::make_shared<apache::thrift::TConfiguration>(INT_MAX);
  return std::make_shared<TMemoryBuffer>(config);
}

std::shared_ptr<TBinaryProtocol> protocol_on(const std::shared_ptr<TMemoryBuffer>& buf,
                                             size_t limit) {
  // The one limit caps both string lengths and container sizes. Input passes the body's length,
  // since no string can be longer than the whole message, and output passes 0, which
  // TBinaryProtocol reads as no limit. Larger values are clamped, so 5000000000 becomes
  // 2147483647.
  auto lim = static_cast<int32_t>(std::min<size_t>(limit, INT32_MAX));
  // Limits keep a garbage length field from allocating gigabytes.
  return std::make_shared<TBinaryProtocol>(buf, lim, lim, false, true);
}

// ---- errors ----------------------------------------------------------------------

[[noreturn]] void user_error(edam::EDAMErrorCode::type code, const std::string& parameter) {
  // The parameter names the offending argument; the exception leaves the handler and is placed in
  // the user-exception slot of the call's result.
  edam::EDAMUserException e;
  e.__set_errorCode(code);
  e.__set_parameter(parameter);
  throw e;
}

[[noreturn]] void system_error(edam::EDAMErrorCode::type code, const std::string& message) {
  // Carries an error code and a free message, unlike the user error, which carries a parameter
  // name.
  edam::EDAMSystemException e;
  e.__set_errorCode(code);
  e.__set_message(message);
  throw e;
}

[[noreturn]] void not_found(const std::string& identifier, const std::string& key) {
  // The identifier names the kind of object looked for, and the key is the value that was not
  // found.
  edam::EDAMNotFoundException e;
  e.__set_identifier(identifier);
  e.__set_key(key);
  throw e;
}

// Throws the scripted fault before a handler touches any state, and does nothing when no fault is
// pending. Kinds not listed, such as stuck_chunk and edited_note, reach default and return,
// because handlers apply those to their reply later.
void raise_pending(const std::optional<Fault>& pending) {
  if (!pending) return;
  const Fault& f = *pending;
  switch (f.kind) {
    case Fault::Kind::rate_limit: {
      edam::EDAMSystemException e;
      e.__set_errorCode(edam::EDAMErrorCode::RATE_LIMIT_REACHED);
      // The rate-limit duration is sent only when the script gave one.
      if (f.rate_limit_duration) e.__set_rateLimitDuration(*f.rate_limit_duration);
      throw e;
    }
    case Fault::Kind::refused_token:
      // Each case ends in a [[noreturn]] call, so none can fall through into the next.
      user_error(edam::EDAMErrorCode::INVALID_AUTH, "authenticationToken");
    case Fault::Kind::expired_token:
      user_error(edam::EDAMErrorCode::AUTH_EXPIRED, "authenticationToken");
    case Fault::Kind::not_found:
      // An empty message makes the identifier "guid", and the key is always empty.
      not_found(f.message.empty() ? "guid" : f.message, "");
    case Fault::Kind::system_error:
      system_error(static_cast<edam::EDAMErrorCode::type>(f.error_code), f.message);
    case Fault::Kind::user_error:
      user_error(static_cast<edam::EDAMErrorCode::type>(f.error_code), f.message);
    default:
      return;
  }
}

// Checks a token as the service does: malformed -> BAD_DATA_FORMAT, unknown ->
// INVALID_AUTH, expired or revoked -> AUTH_EXPIRED, all on "authenticationToken".
const TokenRecord& check_token(FakeServiceState& s, const std::string& token, TokenKind kind1,
                               std::optional<TokenKind> kind2 = std::nullopt) {
  // Shape check first: the token needs at least three characters, the prefix S= and at least two
  // colons. So "S=x" gives BAD_DATA_FORMAT before the token table is consulted.
  size_t colons = static_cast<size_t>(std::count(token.begin(), token.end(), ':'));
  if (token.size() < 3 || token.compare(0, 2, "S=") != 0 || colons < 2)
    user_error(edam::EDAMErrorCode::BAD_DATA_FORMAT, "authenticationToken");
  auto it = s.tokens.find(token);
  if (it == s.tokens.end()) user_error(edam::EDAMErrorCode::INVALID_AUTH, "authenticationToken");
  const TokenRecord& t = it->second;
  // A token whose expiry equals the current time already counts as expired, because the test is
  // <=.
  if (t.revoked || t.expires_ms <= now_ms())
    user_error(edam::EDAMErrorCode::AUTH_EXPIRED, "authenticationToken");
  // The kind is checked last and may match either of the two allowed kinds. For example, a
  // two-factor-pending token sent to getUser gives INVALID_AUTH, while a shared-notebook token
  // sent to getSyncState gives PERMISSION_DENIED.
  if (t.kind != kind1 && (!kind2 || t.kind != *kind2)) {
    if (t.kind == TokenKind::two_factor_pending || kind1 == TokenKind::two_factor_pending)
      user_error(edam::EDAMErrorCode::INVALID_AUTH, "authenticationToken");
    user_error(edam::EDAMErrorCode::PERMISSION_DENIED, "authenticationToken");
  }
  // The reference points into s.tokens, and callers use it while holding s.mu.
  return t;
}

edam::AuthenticationResult auth_result(FakeServiceState& s, const AccountData& a,
                                       const std::string& token, bool with_user) {
  // Builds a login reply for a token that must already be in s.tokens, because at() throws
  // otherwise. The expiry is copied from the token table and the store URLs come from the
  // account's shard; with_user is false only for shared-notebook logins.
  edam::AuthenticationResult r;
  r.__set_currentTime(now_ms());
  r.__set_authenticationToken(token);
  r.__set_expiration(s.tokens.at(token).expires_ms);
  if (with_user) {
    edam::User u;
    u.__set_id(a.id);
    u.__set_username(a.username);
    r.__set_user(u);
  }
  r.__set_noteStoreUrl(s.note_store_url(a.shard));
  r.__set_webApiUrlPrefix(s.web_api_prefix(a.shard));
  return r;
}

// Expiry lengths in milliseconds, added to now_ms(): a year is 31536000000, five minutes is 300000
// and one day is 86400000.
constexpr int64_t kFullTokenMs = 365LL * 24 * 3600 * 1000;
constexpr int64_t kPendingTokenMs = 5LL * 60 * 1000;
constexpr int64_t kSharedTokenMs = 24LL * 3600 * 1000;

// Password sign-in, shared by both login messages.
edam::AuthenticationResult password_login(FakeServiceState& s, const std::string& username,
                                          const std::string& password, bool supports_two_factor) {
  // The caller must hold s.mu, and both callers lock first. The checks run in order: unknown
  // username, password login disabled (AUTH_EXPIRED on "password"), then wrong password. An
  // account with an empty stored password never matches, even when an empty password is sent.
  AccountData* a = s.find_account(username);
  if (a == nullptr) user_error(edam::EDAMErrorCode::INVALID_AUTH, "username");
  if (a->password_login_disabled) user_error(edam::EDAMErrorCode::AUTH_EXPIRED, "password");
  if (a->password.empty() || a->password != password)
    user_error(edam::EDAMErrorCode::INVALID_AUTH, "password");
  // An account with a one-time code never gets a full token here. A client that does not support
  // two factors gets DATA_REQUIRED. Otherwise it gets a five-minute pending token, which only
  // completeTwoFactorAuthentication accepts, and the delivery hint is added only when one is set.
  if (a->one_time_code) {
    if (!supports_two_factor) user_error(edam::EDAMErrorCode::DATA_REQUIRED, "supportsTwoFactor");
    std::string token = s.make_token(*a, now_ms() + kPendingTokenMs, TokenKind::two_factor_pending);
    edam::AuthenticationResult r = auth_result(s, *a, token, true);
    r.__set_secondFactorRequired(true);
    if (!a->delivery_hint.empty()) r.__set_secondFactorDeliveryHint(a->delivery_hint);
    return r;
  }
  // Accounts without a second factor receive a year-long full token at once.
  std::string token = s.make_token(*a, now_ms() + kFullTokenMs, TokenKind::full);
  return auth_result(s, *a, token, true);
}

// One handler is built per request in process_store_call, with the decoded call and the scripted
// fault. Each method raises that fault before locking s_.mu, then checks the token under the lock.
class UserStoreHandler : public edam::UserStoreIf {
 public:
  // `call` is the request as recorded: the generated processor hands the
  // handler an empty text for an argument that was not sent at all.
  UserStoreHandler(FakeServiceState& s, const RecordedCall& call, std::optional<Fault> pending)
      : s_(s), call_(call), pending_(std::move(pending)) {}

  void getUser(edam::User& ret, const std::string& token) override {
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    // Only full tokens pass; a pending token gives INVALID_AUTH and a shared-notebook token gives
    // PERMISSION_DENIED.
    const TokenRecord& t = check_token(s_, token, TokenKind::full);
    const AccountData& a = s_.account(t.account_id);
    ret.__set_id(a.id);
    ret.__set_username(a.username);
  }

  void completeTwoFactorAuthentication(edam::AuthenticationResult& ret, const std::string& token,
                                       const std::string& code, const std::string&,
                                       const std::string&) override {
    // The fault is raised first, and the device check then runs before the lock and the token
    // check, so an empty identifier is refused whatever the token is.
    raise_pending(pending_);
    // The device identifier is optional, but one that is sent must be a
    // well-formed identifier: an empty text is refused.
    if (const RecordedArg* device = call_.arg("deviceIdentifier"); device && device->value.empty())
      user_error(edam::EDAMErrorCode::BAD_DATA_FORMAT, "deviceIdentifier");
    std::lock_guard lock(s_.mu);
    const TokenRecord& t = check_token(s_, token, TokenKind::two_factor_pending);
    AccountData& a = s_.account(t.account_id);
    // A wrong code leaves the pending token usable, so a client may retry until the five minutes
    // run out. An account without a code refuses any code.
    if (!a.one_time_code || code != *a.one_time_code)
      user_error(edam::EDAMErrorCode::INVALID_AUTH, "oneTimeCode");
    s_.tokens.at(token).revoked = true;  // serves one completion only
    // The full token lasts a year, as after a direct password login, and the reply again carries
    // the user.
    std::string full = s_.make_token(a, now_ms() + kFullTokenMs, TokenKind::full);
    ret = auth_result(s_, a, full, true);
  }

  void authenticateLongSession(edam::AuthenticationResult& ret, const std::string& username,
                               const std::string& password, const std::string&, const std::string&,
                               const std::string&, const std::string&,
                               const bool supports_two_factor) override {
    // Consumer key, consumer secret and device fields are ignored; only the username, the password
    // and supportsTwoFactor reach password_login.
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    ret = password_login(s_, username, password, supports_two_factor);
  }

 private:
  FakeServiceState& s_;
  // This is a reference, so the RecordedCall must outlive the handler; that holds because the
  // handler is made and used inside process_store_call.
  const RecordedCall& call_;
  // A copy of the scripted fault; raise_pending reads it at the start of each method.
  std::optional<Fault> pending_;
};

// ---- sync chunks -------------------------------------------------------------------

struct ChunkFilter {
  // Every part starts excluded, so anything the client did not ask for is left out of the chunk.
  bool notes = false, resources = false, attributes = false, notebooks = false, tags = false,
       linked = false, expunged = false;
};

void strip_body(edam::Data& d) {
  // Only the body goes; the other fields of the copied Data stay as stored.
  d.body.clear();
  d.__isset.body = false;
}

// A note as sync chunks carry it: metadata without content or resource bodies.
edam::Note chunk_note(const edam::Note& full, const ChunkFilter& f) {
  // Works on a copy, so the stored note is untouched. Content is always dropped; resources are
  // kept only when asked for, and even then without their bodies; attributes are reset unless
  // requested.
  edam::Note n = full;
  n.content.clear();
  n.__isset.content = false;
  if (!f.resources) {
    n.resources.clear();
    n.__isset.resources = false;
  }
  for (auto& r : n.resources) {
    strip_body(r.data);
    strip_body(r.recognition);
    strip_body(r.alternateData);
  }
  if (!f.attributes) {
    n.attributes = edam::NoteAttributes();
    n.__isset.attributes = false;
  }
  return n;
}

// Scans the account's objects in USN order after after_usn. Objects that the
// filter (or the notebook restriction) leaves out still move chunkHighUSN on, as
// on the service, so the last chunk always reaches the update count.
edam::SyncChunk build_chunk(const AccountData& a, int32_t after_usn, int32_t max_entries,
                            const ChunkFilter& f, const std::string* only_notebook) {
  // Each entry holds a kind tag and an untyped pointer into a's containers, which stays valid only
  // while a is unchanged; the caller's lock on s.mu keeps it so.
  enum class K { notebook, note, tag, linked, expunge };
  struct Entry {
    int32_t usn;
    K kind;
    const void* item;
  };
  std::vector<Entry> entries;
  for (const auto& [g, nb] : a.notebooks)
    if (nb.updateSequenceNum > after_usn)
      entries.push_back({nb.updateSequenceNum, K::notebook, &nb});
  for (const auto& [g, n] : a.notes)
    if (n.updateSequenceNum > after_usn) entries.push_back({n.updateSequenceNum, K::note, &n});
  for (const auto& [g, t] : a.tags)
    if (t.updateSequenceNum > after_usn) entries.push_back({t.updateSequenceNum, K::tag, &t});
  for (const auto& l : a.linked)
    if (l.record.updateSequenceNum > after_usn)
      entries.push_back({l.record.updateSequenceNum, K::linked, &l});
  for (const auto& e : a.expunged)
    if (e.usn > after_usn) entries.push_back({e.usn, K::expunge, &e});
  // Ascending USN order. std::sort is not stable, so the order among entries with equal USNs is
  // unspecified.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& x, const Entry& y) { return x.usn < y.usn; });

  edam::SyncChunk chunk;
  chunk.__set_currentTime(now_ms());
  chunk.__set_updateCount(a.update_count);
  std::vector<edam::Note> notes;
  std::vector<edam::Notebook> notebooks;
  std::vector<std::string> x_notes, x_notebooks, x_linked;
  int32_t count = 0;
  std::optional<int32_t> high;
  // Trace with max_entries 2 and entries at USN 5 (note), 6 (tag, tags off), 7 (note) and 8
  // (note): 5 counts as 1; 6 moves high to 6 without counting; 7 counts as 2; before 8 the limit
  // is reached. So chunkHighUSN is 7 and the chunk holds two notes.
  for (const Entry& e : entries) {
    // The check comes before the next entry is read, so excluded objects never use up max_entries,
    // and those after the last counted object are left for the next chunk.
    if (count >= max_entries) break;
    high = e.usn;
    bool included = false;
    switch (e.kind) {
      case K::notebook: {
        const auto& nb = *static_cast<const edam::Notebook*>(e.item);
        if (f.notebooks && (!only_notebook || nb.guid == *only_notebook)) {
          notebooks.push_back(nb);
          included = true;
        }
        break;
      }
      case K::note: {
        const auto& n = *static_cast<const edam::Note*>(e.item);
        if (f.notes && (!only_notebook || n.notebookGuid == *only_notebook)) {
          notes.push_back(chunk_note(n, f));
          included = true;
        }
        break;
      }
      case K::tag:  // the client's chunks carry no tag list; counted all the same
        included = f.tags && !only_notebook;
        break;
      // Linked notebooks, like tags, are counted but never listed, and only when no notebook
      // restriction applies.
      case K::linked:
        included = f.linked && !only_notebook;
        break;
      case K::expunge: {
        const auto& x = *static_cast<const ExpungeRecord*>(e.item);
        // Expunge records count only when expunged objects were requested and the flag for their
        // own kind passes. Expunged notes are matched to the restricted notebook through the
        // record's notebook_guid.
        if (!f.expunged) break;
        switch (x.kind) {
          case ExpungeRecord::Kind::note:
            if (f.notes && (!only_notebook || x.notebook_guid == *only_notebook)) {
              x_notes.push_back(x.guid);
              included = true;
            }
            break;
          case ExpungeRecord::Kind::notebook:
            if (f.notebooks && (!only_notebook || x.guid == *only_notebook)) {
              x_notebooks.push_back(x.guid);
              included = true;
            }
            break;
          case ExpungeRecord::Kind::linked_notebook:
            if (f.linked && !only_notebook) {
              x_linked.push_back(x.guid);
              included = true;
            }
            break;
          // Expunged tags are counted when tags are on, but no guid list is filled for them.
          case ExpungeRecord::Kind::tag:
            included = f.tags && !only_notebook;
            break;
        }
        break;
      }
    }
    if (included) ++count;
  }
  // When no object lies past after_usn, chunkHighUSN stays unset and the chunk carries only
  // currentTime and updateCount.
  if (high) chunk.__set_chunkHighUSN(*high);
  // Lists are set only when non-empty, so an empty list is absent from the reply instead of being
  // sent empty.
  if (!notes.empty()) chunk.__set_notes(notes);
  if (!notebooks.empty()) chunk.__set_notebooks(notebooks);
  if (!x_notes.empty()) chunk.__set_expungedNotes(x_notes);
  if (!x_notebooks.empty()) chunk.__set_expungedNotebooks(x_notebooks);
  if (!x_linked.empty()) chunk.__set_expungedLinkedNotebooks(x_linked);
  return chunk;
}

// One handler is built per request and bound to the shard taken from the URL path. Calls on the
// caller's own data go through own_account, which also requires the account to be on that shard.
// Calls that reach other accounts go through readable_accounts and may_read.
class NoteStoreHandler : public edam::NoteStoreIf {
 public:
  NoteStoreHandler(FakeServiceState& s, std::string shard, std::optional<Fault> pending)
      : s_(s), shard_(std::move(shard)), pending_(std::move(pending)) {}

  void getSyncState(edam::SyncState& ret, const std::string& token) override {
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    const AccountData& a = own_account(token);
    ret.__set_currentTime(now_ms());
    // fullSyncBefore and uploaded are always 0; only updateCount comes from the account.
    ret.__set_fullSyncBefore(0);
    ret.__set_updateCount(a.update_count);
    ret.__set_uploaded(0);
  }

  void getFilteredSyncChunk(edam::SyncChunk& ret, const std::string& token, const int32_t after_usn,
                            const int32_t max_entries,
                            const edam::SyncChunkFilter& filter) override {
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    const AccountData& a = own_account(token);
    // maxEntries is checked only after the token and the shard pass, so a bad token is reported
    // ahead of a bad maxEntries.
    if (max_entries < 1) user_error(edam::EDAMErrorCode::BAD_DATA_FORMAT, "maxEntries");
    // A filter field counts only when it is both set and true; an unset field holding true still
    // yields false.
    auto flag = [](bool isset, bool v) { return isset && v; };
    ChunkFilter f;
    f.notes = flag(filter.__isset.includeNotes, filter.includeNotes);
    f.resources = flag(filter.__isset.includeNoteResources, filter.includeNoteResources);
    f.attributes = flag(filter.__isset.includeNoteAttributes, filter.includeNoteAttributes);
    f.notebooks = flag(filter.__isset.includeNotebooks, filter.includeNotebooks);
    f.tags = flag(filter.__isset.includeTags, filter.includeTags);
    f.linked = flag(filter.__isset.includeLinkedNotebooks, filter.includeLinkedNotebooks);
    f.expunged = flag(filter.__isset.includeExpunged, filter.includeExpunged);
    // nullptr means no notebook restriction: the whole account is scanned.
    ret = build_chunk(a, after_usn, max_entries, f, nullptr);
    stick(ret, after_usn);
  }

  void getLinkedNotebookSyncChunk(edam::SyncChunk& ret, const std::string& token,
                                  const edam::LinkedNotebook& ln, const int32_t after_usn,
                                  const int32_t max_entries, const bool full_sync_only) override {
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    // The token must be full. The caller's own shard is not required here; only the owner's shard
    // is checked, through require_shard.
    const TokenRecord& t = check_token(s_, token, TokenKind::full);
    const AccountData& a = s_.account(t.account_id);
    const LinkedRecord* link = nullptr;
    // When several links share the guid, the last one wins. A not_accessible link is reported
    // exactly like a missing one.
    for (const auto& l : a.linked)
      if (l.record.guid == ln.guid) link = &l;
    if (link == nullptr || link->access == LinkAccess::not_accessible)
      not_found("LinkedNotebook.guid", ln.guid);
    const AccountData& owner = s_.account(link->owner_id);
    require_shard(owner);
    // A shared notebook no longer held by its owner gives NotFound on SharedNotebook.id, with the
    // linked notebook's guid as key.
    if (!owner.notebooks.count(link->owner_notebook_guid)) not_found("SharedNotebook.id", ln.guid);
    if (max_entries < 1) user_error(edam::EDAMErrorCode::BAD_DATA_FORMAT, "maxEntries");
    ChunkFilter f;
    // Notes, resources, attributes and notebooks are always included, and tags and linked
    // notebooks never. Expunged objects are included only when full_sync_only is false, and
    // everything is restricted to the shared notebook.
    f.notes = f.resources = f.attributes = f.notebooks = true;
    f.expunged = !full_sync_only;
    ret = build_chunk(owner, after_usn, max_entries, f, &link->owner_notebook_guid);
    stick(ret, after_usn);
  }

  void listLinkedNotebooks(std::vector<edam::LinkedNotebook>& ret,
                           const std::string& token) override {
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    const AccountData& a = own_account(token);
    // Every link is listed in stored order, whatever its access or owner shard.
    for (const auto& l : a.linked) ret.push_back(l.record);
  }

  void listTags(std::vector<edam::Tag>& ret, const std::string& token) override {
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    const AccountData& a = own_account(token);
    // The order follows tag_order; at() throws if it names a guid missing from tags.
    for (const auto& g : a.tag_order) ret.push_back(a.tags.at(g));
  }

  void listTagsByNotebook(std::vector<edam::Tag>& ret, const std::string& token,
                          const std::string& notebook_guid) override {
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    // Accepts full and shared-notebook tokens. A null result means no readable account on this
    // shard holds the notebook, or reading it is not allowed.
    const AccountData* owner = readable_notebook_owner(token, notebook_guid);
    if (owner == nullptr) not_found("Notebook.guid", notebook_guid);
    std::set<std::string> used;
    // As the service does: only the tags of the notebook's active notes.
    for (const auto& [g, n] : owner->notes)
      if (n.notebookGuid == notebook_guid && n.active)
        used.insert(n.tagGuids.begin(), n.tagGuids.end());
    // Tags come out in the owner's tag_order, each at most once, because the set collapses
    // repeats.
    for (const auto& g : owner->tag_order)
      if (used.count(g)) ret.push_back(owner->tags.at(g));
  }

  void authenticateToSharedNotebook(edam::AuthenticationResult& ret, const std::string& share_key,
                                    const std::string& token) override {
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    const TokenRecord& t = check_token(s_, token, TokenKind::full);
    const AccountData& a = s_.account(t.account_id);
    // The key is either the share's own key or the shared notebook's guid.
    const LinkedRecord* link = nullptr;
    // Links whose owner is on another shard are skipped. Among the rest the last match wins, and a
    // share key matches only when the link has one set.
    for (const auto& l : a.linked) {
      if (s_.account(l.owner_id).shard != shard_) continue;
      if ((l.record.__isset.shareKey && l.record.shareKey == share_key) ||
          l.owner_notebook_guid == share_key)
        link = &l;
    }
    if (link == nullptr || link->access == LinkAccess::not_accessible)
      not_found("SharedNotebook.id", share_key);
    const AccountData& owner = s_.account(link->owner_id);
    if (!owner.notebooks.count(link->owner_notebook_guid))
      not_found("SharedNotebook.id", share_key);
    // The token is issued on the owner's account for that one notebook and lasts a day. The reply
    // carries no user and uses the URLs of the owner's shard.
    std::string shared = s_.make_token(owner, now_ms() + kSharedTokenMs, TokenKind::shared_notebook,
                                       link->owner_notebook_guid);
    ret = auth_result(s_, owner, shared, false);
  }

  void getNote(edam::Note& ret, const std::string& token, const std::string& guid,
               const bool with_content, const bool with_data, const bool with_recognition,
               const bool with_alternate) override {
    raise_pending(pending_);
    std::lock_guard lock(s_.mu);
    // Either a full token or a shared-notebook token is accepted.
    const TokenRecord& t = check_token(s_, token, TokenKind::full, TokenKind::shared_notebook);
    const edam::Note* found = nullptr;
    // Every readable account on this shard is searched, and the notebook of each hit is checked by
    // may_read. When more than one account yields a readable note, the last one found wins.
    for (const AccountData* owner : readable_accounts(t)) {
      auto it = owner->notes.find(guid);
      if (it != owner->notes.end() && may_read(t, *owner, it->second.notebookGuid))
        found = &it->second;
    }
    if (found == nullptr) not_found("Note.guid", guid);
    ret = *found;
    // Each part is stripped separately by its flag. For example, with_content true and with_data
    // false keeps the note text but drops each resource's bytes.
    if (!with_content) {
      ret.content.clear();
      ret.__isset.content = false;
    }
    for (auto& r : ret.resources) {
      if (!with_data) strip_body(r.data);
      if (!with_recognition) strip_body(r.recognition);
      if (!with_alternate) strip_body(r.alternateData);
    }
    // The scripted edit is applied to the stripped copy that is sent back, so the stored note is
    // unchanged.
    if (pending_ && pending_->kind == Fault::Kind::edited_note && pending_->edit_note)
      pending_->edit_note(ret);
  }

 private:
  // A scripted chunk that does not advance: entries and all, but no further
  // than the USN asked for.
  void stick(edam::SyncChunk& chunk, int32_t after_usn) const {
    // For example, with after_usn 100 and a chunk ending at USN 150, the chunk still carries its
    // entries but reports 100. A client that asks again from chunkHighUSN receives the same chunk.
    if (pending_ && pending_->kind == Fault::Kind::stuck_chunk) chunk.__set_chunkHighUSN(after_usn);
  }

  void require_shard(const AccountData& a) const {
    // Reported as a system error SHARD_UNAVAILABLE, with a message naming the account's username
    // and this handler's shard.
    if (a.shard != shard_)
      system_error(edam::EDAMErrorCode::SHARD_UNAVAILABLE,
                   "account " + a.username + " is not on shard '" + shard_ + "'");
  }

  const AccountData& own_account(const std::string& token) {
    // Only full tokens pass, and the account must live on this handler's shard.
    const TokenRecord& t = check_token(s_, token, TokenKind::full);
    const AccountData& a = s_.account(t.account_id);
    require_shard(a);
    return a;
  }

  // Accounts whose notes this token may see on this shard.
  std::vector<const AccountData*> readable_accounts(const TokenRecord& t) {
    // The token's own account comes first if it is on this shard. Full tokens add each linked
    // owner on this shard once, with find keeping out repeats; shared-notebook tokens add nothing
    // more.
    std::vector<const AccountData*> out;
    const AccountData& a = s_.account(t.account_id);
    if (a.shard == shard_) out.push_back(&a);
    if (t.kind == TokenKind::full)
      for (const auto& l : a.linked) {
        const AccountData& o = s_.account(l.owner_id);
        if (o.shard == shard_ && std::find(out.begin(), out.end(), &o) == out.end())
          out.push_back(&o);
      }
    return out;
  }

  // Own notebooks; a shared-notebook token's one notebook; public linked ones.
  bool may_read(const TokenRecord& t, const AccountData& owner, const std::string& notebook_guid) {
    // A shared-notebook token reads only its one notebook in its own account. A full token reads
    // all of its own account, and another account's notebook only through a public_notebook link
    // to exactly that notebook.
    if (t.kind == TokenKind::shared_notebook)
      return owner.id == t.account_id && notebook_guid == t.notebook_guid;
    if (owner.id == t.account_id) return true;
    for (const auto& l : s_.account(t.account_id).linked)
      if (l.owner_id == owner.id && l.owner_notebook_guid == notebook_guid &&
          l.access == LinkAccess::public_notebook)
        return true;
    return false;
  }

  const AccountData* readable_notebook_owner(const std::string& token,
                                             const std::string& notebook_guid) {
    const TokenRecord& t = check_token(s_, token, TokenKind::full, TokenKind::shared_notebook);
    // Returns the first readable account that holds the notebook and may read it.
    for (const AccountData* owner : readable_accounts(t))
      if (owner->notebooks.count(notebook_guid) && may_read(t, *owner, notebook_guid)) return owner;
    return nullptr;
  }

  FakeServiceState& s_;
  std::string shard_;
  std::optional<Fault> pending_;
};

// The V2 login message: its arguments sit in one inner struct (field 1), its
// reply is the reply of the older login call.
std::string process_login_v2(FakeServiceState& s, const RecordedCall& call,
                             const std::optional<Fault>& pending) {
  // Answers from the arguments decode_call recorded instead of reading the body again.
  // raise_pending runs inside the try, so a scripted fault becomes an exception inside the reply.
  edam::UserStore_authenticateLongSession_result result;
  try {
    raise_pending(pending);
    // An argument counts as present only when it is recorded with type "string"; any other type
    // counts as missing.
    auto text = [&](const char* name) -> std::optional<std::string> {
      const RecordedArg* a = call.arg(name);
      if (a == nullptr || a->type != "string") return std::nullopt;
      return a->value;
    };
    // True only for an argument recorded as a bool whose text is "true", the spelling render
    // produces.
    auto flag = [&](const char* name) {
      const RecordedArg* a = call.arg(name);
      return a != nullptr && a->type == "bool" && a->value == "true";
    };
    std::optional<std::string> user = text("usernameOrEmail");
    std::optional<std::string> password = text("password");
    // The checks run in order: user, password, consumer key. A missing usernameOrEmail is reported
    // on "username". The consumer secret, login token and device fields are not checked.
    if (!user) user_error(edam::EDAMErrorCode::DATA_REQUIRED, "username");
    if (!password) user_error(edam::EDAMErrorCode::DATA_REQUIRED, "password");
    if (!text("consumerKey")) user_error(edam::EDAMErrorCode::DATA_REQUIRED, "consumerKey");
    // The lock covers only password_login and is released at the end of the try block, before the
    // reply is written.
    std::lock_guard lock(s.mu);
    result.success = password_login(s, *user, *password, flag("supportsTwoFactor"));
    result.__isset.success = true;
  } catch (const edam::EDAMUserException& e) {
    result.userException = e;
    result.__isset.userException = true;
  } catch (const edam::EDAMSystemException& e) {
    result.systemException = e;
    result.__isset.systemException = true;
  } catch (const edam::EDAMNotFoundException&) {
    // Not-found faults are reported as a system exception with INTERNAL_ERROR, since this reply is
    // filled only through its user and system exception fields.
    edam::EDAMSystemException e;
    e.__set_errorCode(edam::EDAMErrorCode::INTERNAL_ERROR);
    result.systemException = e;
    result.__isset.systemException = true;
  }
  auto out = output_buffer();
  // The reply is framed as T_REPLY with the request's name and seqid; a limit of 0 leaves the
  // writer uncapped.
  auto proto = protocol_on(out, 0);
  proto->writeMessageBegin(call.name, apache::thrift::protocol::T_REPLY, call.seqid);
  result.write(proto.get());
  proto->writeMessageEnd();
  return out->getBufferAsString();
}

}  // namespace

// Parses the message header and the arguments into call without dispatching. It returns false for
// messages that are not calls and for any decoding error. The arguments are appended, not cleared,
// and on false call may already hold the name, the seqid and some arguments.
bool decode_call(const std::string& body, RecordedCall& call) {
  try {
    auto in = input_buffer(body);
    auto proto = protocol_on(in, body.size());
    std::string name;
    apache::thrift::protocol::TMessageType type;
    int32_t seqid = 0;
    proto->readMessageBegin(name, type, seqid);
    // Reply and exception messages are refused; only calls and one-way calls are recorded.
    if (type != apache::thrift::protocol::T_CALL && type != apache::thrift::protocol::T_ONEWAY)
      return false;
    call.name = name;
    call.seqid = seqid;
    std::string sname;
    proto->readStructBegin(sname);
    while (true) {
      TType ft;
      int16_t id;
      std::string fname;
      proto->readFieldBegin(fname, ft, id);
      if (ft == apache::thrift::protocol::T_STOP) break;
      // For the V2 login, field 1 is unpacked so that its inner fields become the arguments, named
      // from the V2 table. They are rendered from depth 1 to count the wrapper.
      if (name == "authenticateLongSessionV2" && id == 1 &&
          ft == apache::thrift::protocol::T_STRUCT) {
        // Record the inner fields, which are the call's real arguments.
        proto->readStructBegin(sname);
        while (true) {
          TType it;
          int16_t iid;
          proto->readFieldBegin(fname, it, iid);
          if (it == apache::thrift::protocol::T_STOP) break;
          call.args.push_back(
              {iid, parameter_name(name, iid), type_name(it), render(*proto, it, 1)});
          proto->readFieldEnd();
        }
        proto->readStructEnd();
      } else {
        // Other top-level fields of the V2 message stay unnamed, because the V2 table describes
        // the ids of the inner struct.
        std::string pname = name == "authenticateLongSessionV2" ? "" : parameter_name(name, id);
        call.args.push_back({id, pname, type_name(ft), render(*proto, ft, 0)});
      }
      proto->readFieldEnd();
    }
    proto->readStructEnd();
    proto->readMessageEnd();
    return true;
  } catch (const std::exception&) {
    // TException derives from std::exception, so protocol errors, size-limit breaches and depth
    // errors all end here as false.
    return false;
  }
}

std::string process_store_call(FakeServiceState& state, const std::string& path,
                               const RecordedCall& call, const std::string& body,
                               const std::optional<Fault>& pending) {
  // The generated processor reads the body again, independently of the parse done by decode_call.
  auto in = input_buffer(body);
  auto out = output_buffer();
  auto iprot = protocol_on(in, body.size());
  auto oprot = protocol_on(out, 0);
  if (path == "/edam/user") {
    // The V2 login is answered before any processor is built, because the generated UserStore
    // processor would not recognise it.
    if (call.name == "authenticateLongSessionV2") return process_login_v2(state, call, pending);
    edam::UserStoreProcessor processor(std::make_shared<UserStoreHandler>(state, call, pending));
    processor.process(iprot, oprot, nullptr);
  } else {
    // The shard is whatever follows the first 11 characters, the length of "/edam/note/"; for
    // example, /edam/note/s1 gives shard s1, which require_shard compares against.
    std::string shard = path.substr(std::string("/edam/note/").size());
    edam::NoteStoreProcessor processor(std::make_shared<NoteStoreHandler>(state, shard, pending));
    // The processor writes either the result or an application exception into out; no connection
    // context is passed.
    processor.process(iprot, oprot, nullptr);
  }
  return out->getBufferAsString();
}

}  // namespace testsupport
