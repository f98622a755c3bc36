#pragma once
// The fake note service that the system is tested against.
//
// It speaks the real wire protocol: HTTPS on 127.0.0.1 (a certificate made for the
// run), one Thrift binary message per POST, the user store at "/edam/user" and the
// note store of each shard at "/edam/note/<shard>", answered by the generated
// UserStore/NoteStore processors over handlers of our own. Behind them is an
// in-memory service: accounts with notebooks, stacks, tags, notes with resources,
// the trash, expunges, linked notebooks on other shards, update sequence numbers
// and sync chunks as the service hands them out, tokens in the service's text form.
//
// Contract:
// - The constructor starts serving on a background thread; the destructor stops it
//   and joins every connection thread. Not copyable or movable.
// - Every public member is thread-safe and may be called while requests are being
//   served (tests change the account in the middle of a sync).
// - References to accounts stay valid for the life of the service.
// - Scripted faults are consumed per call name, in the order they were added.
// - Nothing it receives (passwords, consumer secrets, tokens) is logged.
//
// The HTTP side is a small HTTP/1.1 server of its own over OpenSSL (keep-alive,
// Content-Length bodies) because cpp-httplib cannot keep the arrival order of
// request headers nor drop a connection without a reply; the handler hook still
// takes httplib's Request/Response types.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "edam/Types_types.h"
#include "tessarch/client/connection_options.h"

namespace testsupport {

class FakeService;
struct FakeServiceState;

// One argument of a recorded call, decoded generically from the Thrift message.
struct RecordedArg {
  int16_t id = 0;     // field id in the argument struct (= position, counted from 1)
  std::string name;   // the parameter name ("authenticationToken", "guid", ...); "" if unknown
  std::string type;   // "string", "bool", "i32", "i64", "struct", "list", ...
  std::string value;  // strings as received, bools "true"/"false", numbers in decimal,
                      // structs as "{id:value,...}", lists as "[v,...]"
};

struct RecordedCall {
  std::string method;   // "POST", "GET", ...
  std::string path;     // path without the query, e.g. "/edam/note/s1"
  std::string target;   // request target as received, with the query
  std::string service;  // "UserStore", "NoteStore", or "http" for plain endpoints
  std::string name;     // Thrift call name ("getNote"); for plain endpoints the path
  int32_t seqid = 0;
  // Request headers in arrival order, names as sent (case kept).
  std::vector<std::pair<std::string, std::string>> headers;
  // Thrift calls: the top-level arguments in message order. For
  // authenticateLongSessionV2 the fields of its inner auth_args struct
  // (usernameOrEmail 1, password 2, ... supportsBusinessOnlyAccounts 9).
  // Plain endpoints: query and form parameters, id 0.
  std::vector<RecordedArg> args;
  std::string body;   // raw request body
  std::string fault;  // the scripted fault applied to this call, "" for none

  // First header of that name, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
  const RecordedArg* arg(std::string_view name) const;
  // Value of the named argument, "" when absent.
  std::string arg_value(std::string_view name) const;
  // Field id of the named argument, 0 when absent.
  int arg_position(std::string_view name) const;
  bool has_arg(std::string_view wanted) const { return arg(wanted) != nullptr; }
};

// A scripted failure of one call.
struct Fault {
  enum class Kind {
    none,                  // only the delay, then the call is served normally
    rate_limit,            // EDAMSystemException RATE_LIMIT_REACHED (+ rateLimitDuration)
    connection_reset,      // TCP reset, no reply at all
    closed_without_reply,  // orderly TLS close, no reply at all
    cut_short,             // valid status and headers, body ends early, then close
    bad_data,              // 200 application/x-thrift with a body that is no Thrift message
    http_status,           // an HTTP error status (500 by default) with a text body
    refused_token,         // EDAMUserException INVALID_AUTH "authenticationToken"
    expired_token,         // EDAMUserException AUTH_EXPIRED "authenticationToken"
    not_found,             // EDAMNotFoundException (for calls that declare it)
    system_error,          // EDAMSystemException with error_code and message below
    user_error,            // EDAMUserException with error_code, message as its parameter
    stuck_chunk,           // sync chunks: the chunk as built, its chunkHighUSN set back to
                           // the afterUSN asked for (a chunk that does not advance)
    stream,                // 200 application/x-thrift, body made as it is sent (below)
    edited_note,           // getNote: the note as found, changed by edit_note
    oversized,             // the reply as made, padded with zero bytes to reply_size
  };
  Kind kind = Kind::none;
  std::optional<int32_t> rate_limit_duration;  // seconds; unset -> field not sent
  int http_status = 500;
  std::optional<size_t> cut_at;           // body bytes sent before the cut (default half)
  std::chrono::milliseconds delay{0};     // waited before the fault / the reply; a
                                          // service being destroyed ends the wait
  int error_code = 4;                     // system/user_error: EDAMErrorCode (INTERNAL_ERROR)
  std::string message;                    // system_error message / user_error parameter /
                                          // not_found identifier
  std::optional<std::string> reply_body;  // bad_data: the body to send instead of the default
  // stream: `reply_body` (the head of the body), then `stream_fill` repeated
  // for `stream_fill_bytes` bytes, then `stream_tail`; with a Content-Length
  // of the whole. Without `stream_fill_bytes` the fill never ends and no
  // length is sent (the body would end with the connection). Sent at
  // `stream_rate` bytes a second when set, otherwise as fast as it goes;
  // the stream ends when the client goes or the service stops.
  std::string stream_fill;
  std::optional<std::uint64_t> stream_fill_bytes;
  std::string stream_tail;
  std::optional<std::size_t> stream_rate;
  std::function<void(evernote::edam::Note&)> edit_note;  // edited_note
  size_t reply_size = 0;                                 // oversized: bytes of the reply body

  static Fault rate_limit(int32_t seconds);
  static Fault rate_limit_without_duration();
  static Fault connection_reset();
  static Fault closed_without_reply();
  static Fault cut_short(std::optional<size_t> bytes = std::nullopt);
  static Fault bad_data();  // default body fails at the first bytes (bad protocol version)
  static Fault http_error(int status = 500);
  static Fault refused_token();
  static Fault expired_token();
  static Fault not_found(std::string identifier = "guid");
  static Fault system_error(int error_code, std::string message);
  static Fault user_error(int error_code, std::string parameter);
  static Fault stuck_chunk();
  static Fault stream(std::string head, std::string fill, std::optional<std::uint64_t> fill_bytes,
                      std::string tail = "",
                      std::optional<std::size_t> bytes_per_second = std::nullopt);
  static Fault edited_note(std::function<void(evernote::edam::Note&)> edit);
  static Fault oversized(size_t reply_bytes);
  static Fault delay_only(std::chrono::milliseconds d);
  Fault with_delay(std::chrono::milliseconds d) const;
  std::string describe() const;  // "rate_limit(3)", "connection_reset", ...
};

// A resource to attach to a note; hashes and sizes are computed by the fake.
struct FakeResource {
  std::string data;
  std::string mime = "image/png";
  std::optional<std::string> recognition;
  std::optional<std::string> alternate_data;
  std::string file_name;  // empty -> attribute not set
  int16_t width = 0;      // 0 -> not set
  int16_t height = 0;
};

enum class LinkAccess {
  public_notebook,  // uri set, no shareKey: read with the account's own token
  shared_notebook,  // shareKey set: read with a token from authenticateToSharedNotebook
  not_accessible,   // listed, but the owner withdrew it: EDAMNotFoundException
};

// One account of the service. All members lock the service's state.
class FakeAccount {
 public:
  int32_t id() const { return id_; }
  std::string username() const;
  std::string shard() const;

  // Sign-in.
  void set_password(const std::string& password);
  // Requires a second factor at password sign-in; code is the one-time code that
  // completeTwoFactorAuthentication accepts; hint goes into secondFactorDeliveryHint.
  // As the service does, that call refuses a deviceIdentifier sent as an empty
  // text (BAD_DATA_FORMAT "deviceIdentifier"); one not sent at all is fine.
  void set_second_factor(const std::string& code, const std::string& delivery_hint = "");
  void clear_second_factor();
  // Password sign-in refused with AUTH_EXPIRED "password" (accounts of other sign-in kinds).
  void set_password_login_disabled(bool disabled);

  // Content. Every change takes the account's next update sequence number.
  // guid empty -> a new one.
  std::string add_notebook(const std::string& name, const std::string& stack = "",
                           const std::string& guid = "");
  void update_notebook(const std::string& guid, const std::string& name, const std::string& stack);
  // Its notes are expunged first, each listed in the chunks; with
  // `list_notes` false only the notebook is listed, as the service does, and
  // its notes go with it unlisted.
  void expunge_notebook(const std::string& guid, bool list_notes = true);
  std::string add_tag(const std::string& name, const std::string& parent_guid = "");
  void expunge_tag(const std::string& guid);
  std::string add_note(const std::string& notebook_guid, const std::string& title,
                       const std::string& content = "<en-note>text</en-note>",
                       const std::vector<FakeResource>& resources = {},
                       const std::vector<std::string>& tag_guids = {});
  // A complete note as given (guid, dates, hashes and USNs filled when unset).
  std::string add_note(evernote::edam::Note note);
  // Changes a note through edit (content hash, length and updated time are
  // recomputed; resource hashes too) and gives it the next USN.
  void update_note(const std::string& guid, const std::function<void(evernote::edam::Note&)>& edit);
  void move_to_trash(const std::string& note_guid);  // active=false, deleted set
  void expunge_note(const std::string& note_guid);
  std::optional<evernote::edam::Note> note(const std::string& guid) const;  // full copy

  // Links owner's notebook into this account; the owner normally lives on another
  // shard. Returns the guid of the LinkedNotebook record in this account.
  // share_name empty -> the notebook's name; stack empty -> no stack on the record.
  std::string add_linked_notebook(FakeAccount& owner, const std::string& owner_notebook_guid,
                                  LinkAccess access, const std::string& share_name = "",
                                  const std::string& stack = "");
  void set_linked_notebook_access(const std::string& linked_guid, LinkAccess access);
  // The record is listed without shardId from then on (the owner's notebook
  // stays on the owner's shard).
  void clear_linked_notebook_shard_id(const std::string& linked_guid);
  void expunge_linked_notebook(const std::string& linked_guid);

  int32_t update_count() const;

 private:
  friend class FakeService;
  friend struct FakeServiceState;
  FakeAccount(FakeServiceState* state, int32_t id) : state_(state), id_(id) {}
  FakeServiceState* state_;
  int32_t id_;
};

class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // port 0 picks a free port. The primary account is "tester" on shard "s1".
  explicit FakeService(int port = 0);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  std::string host() const;                                    // "127.0.0.1:<port>"
  std::filesystem::path ca_file() const;                       // PEM of the server certificate
  std::string note_store_url(const std::string& shard) const;  // https://host/edam/note/<shard>
  // How a client reaches this service: its host in place of every backend's
  // and its certificate as the extra trust anchor; the rest the defaults.
  tessarch::ConnectionOptions client_options() const;

  // Accounts.
  FakeAccount& account();  // the primary account
  FakeAccount& add_account(const std::string& username, const std::string& shard);
  FakeAccount* find_account(const std::string& username);

  // Tokens, in the service's text form
  // "S=<shard>:U=<user id hex>:E=<expiry ms hex>:C=<issued ms hex>:P=1cd:A=<app>:V=2:H=<hex>".
  std::string developer_token();  // a valid token of the primary account (a year)
  std::string issue_token(const FakeAccount& account,
                          std::chrono::seconds valid_for = std::chrono::hours(24 * 365));
  // Well-formed, known to the service, expiry in the past -> AUTH_EXPIRED.
  std::string expired_token(const FakeAccount& account);
  void revoke_token(const std::string& token);  // -> AUTH_EXPIRED from then on

  // Faults. call is a Thrift call name ("getNote"), a plain endpoint's path, or
  // "*" for any call. add_fault_after lets `successes` calls of that name succeed
  // (counted from now) and then fails the next `times` calls.
  void add_fault(const std::string& call, Fault f, int times = 1);
  void add_fault_after(const std::string& call, int successes, Fault f, int times = 1);
  // A fault of the calls that name this note (getNote of its guid); it comes
  // before the faults of the call's name.
  void add_note_fault(const std::string& note_guid, Fault f, int times = 1);
  void clear_faults();

  // Recorded calls, in order of arrival (recorded before any fault or delay).
  std::vector<RecordedCall> calls() const;
  std::vector<RecordedCall> calls(const std::string& name) const;
  size_t call_count(const std::string& name) const;
  void clear_calls();

  // Called on the serving thread with each call's name before the call is served
  // (after recording, before faults); lets a test change the account mid-run.
  void on_call(std::function<void(const std::string& name)> hook);

  // TCP connections the server has accepted since it started.
  int connections_accepted() const;
  // Body bytes that stream faults have written since the start.
  std::uint64_t stream_bytes_sent() const;
  // Close every connection right after its reply, without saying so in the
  // reply (a server that drops kept-alive connections).
  void set_close_after_each_reply(bool close);

  // Plain HTTP endpoint on the same server (exact path match, query ignored).
  void add_handler(const std::string& method, const std::string& path, Handler handler);

 private:
  std::unique_ptr<FakeServiceState> state_;
};

}  // namespace testsupport
