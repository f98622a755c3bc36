// The fake service's account model, tokens, fault scripts, call records and the
// routing of each HTTP request.

#include "tests/support/fake_service.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "tests/support/fake_service_state.h"

namespace testsupport {

// Milliseconds since the Unix epoch on the system clock, used for note times and token expiry.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

namespace {

// Case-insensitive ASCII comparison, used for header names; the lengths are compared first.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Lowercase hex with no leading zeros: 255 gives "ff". A negative value goes through unsigned and
// prints 16 digits.
std::string hex(int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Returns the raw 16-byte digest, not hex text.
std::string md5(const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// Recomputes hash and size from the body and marks the body as set.
void fill_data(edam::Data& d) {
  d.__set_bodyHash(md5(d.body));
  d.__set_size(static_cast<int32_t>(d.body.size()));
  d.__isset.body = true;
}

// Helpers report misuse by test code with invalid_argument.
[[noreturn]] void bad_argument(const std::string& what) {
  throw std::invalid_argument("fake service: " + what);
}

edam::Note& note_of(AccountData& a, const std::string& guid) {
  auto it = a.notes.find(guid);
  if (it == a.notes.end()) bad_argument("no note " + guid);
  return it->second;
}

// Linear search by guid. It returns an iterator so callers can erase the record.
std::vector<LinkedRecord>::iterator linked_of(AccountData& a, const std::string& guid) {
  auto it = std::find_if(a.linked.begin(), a.linked.end(),
                         [&](const LinkedRecord& l) { return l.record.guid == guid; });
  if (it == a.linked.end()) bad_argument("no linked notebook " + guid);
  return it;
}

// UserStore is one exact path; NoteStore paths carry a shard after the prefix.
bool is_thrift_path(const std::string& path) {
  return path == "/edam/user" || path.rfind("/edam/note/", 0) == 0;
}

// A default bad reply: its first four bytes name no Thrift protocol version, so a
// reader fails at once rather than trusting a length field.
const char kBadReply[] =
    "\x80\x03\x00\x02<html><body>Service temporarily unavailable</body></html>";

}  // namespace

// ---- records -------------------------------------------------------------------------

std::optional<std::string> RecordedCall::header(std::string_view wanted) const {
  // The first header whose name matches case-insensitively, or nullopt.
  for (const auto& [n, v] : headers)
    if (iequals(n, wanted)) return v;
  return std::nullopt;
}

const RecordedArg* RecordedCall::arg(std::string_view wanted) const {
  for (const auto& a : args)
    if (a.name == wanted) return &a;
  return nullptr;
}

// An absent argument gives "", the same as an empty value; arg() tells the two apart.
std::string RecordedCall::arg_value(std::string_view wanted) const {
  const RecordedArg* a = arg(wanted);
  return a ? a->value : std::string();
}

// 0 when the argument is absent, which is also the id of every argument of a plain HTTP call.
int RecordedCall::arg_position(std::string_view wanted) const {
  const RecordedArg* a = arg(wanted);
  return a ? a->id : 0;
}

// ---- faults --------------------------------------------------------------------------

namespace {
// A default Fault with only its kind set.
Fault make(Fault::Kind k) {
  Fault f;
  f.kind = k;
  return f;
}
}  // namespace

Fault Fault::rate_limit(int32_t seconds) {
  Fault f = make(Kind::rate_limit);
  f.rate_limit_duration = seconds;
  return f;
}
Fault Fault::rate_limit_without_duration() { return make(Kind::rate_limit); }
Fault Fault::connection_reset() { return make(Kind::connection_reset); }
Fault Fault::closed_without_reply() { return make(Kind::closed_without_reply); }
// A nullopt cut point means half the body, decided when the reply is built.
Fault Fault::cut_short(std::optional<size_t> bytes) {
  Fault f = make(Kind::cut_short);
  f.cut_at = bytes;
  return f;
}
Fault Fault::bad_data() { return make(Kind::bad_data); }
Fault Fault::http_error(int status) {
  Fault f = make(Kind::http_status);
  f.http_status = status;
  return f;
}
Fault Fault::refused_token() { return make(Kind::refused_token); }
Fault Fault::expired_token() { return make(Kind::expired_token); }
Fault Fault::not_found(std::string identifier) {
  Fault f = make(Kind::not_found);
  f.message = std::move(identifier);
  return f;
}
Fault Fault::system_error(int error_code, std::string message) {
  Fault f = make(Kind::system_error);
  f.error_code = error_code;
  f.message = std::move(message);
  return f;
}
Fault Fault::user_error(int error_code, std::string parameter) {
  Fault f = make(Kind::user_error);
  f.error_code = error_code;
  f.message = std::move(parameter);
  return f;
}
Fault Fault::stuck_chunk() { return make(Kind::stuck_chunk); }
// An empty fill becomes one zero byte, so the refill in send_stream never takes a modulo by zero.
// A nullopt fill_bytes means the fill never ends and no Content-Length is sent.
Fault Fault::stream(std::string head, std::string fill, std::optional<std::uint64_t> fill_bytes,
                    std::string tail, std::optional<std::size_t> bytes_per_second) {
  Fault f = make(Kind::stream);
  f.reply_body = std::move(head);
  f.stream_fill = fill.empty() ? std::string(1, '\0') : std::move(fill);
  f.stream_fill_bytes = fill_bytes;
  f.stream_tail = std::move(tail);
  f.stream_rate = bytes_per_second;
  return f;
}
Fault Fault::edited_note(std::function<void(evernote::edam::Note&)> edit) {
  Fault f = make(Kind::edited_note);
  f.edit_note = std::move(edit);
  return f;
}
Fault Fault::oversized(size_t reply_bytes) {
  Fault f = make(Kind::oversized);
  f.reply_size = reply_bytes;
  return f;
}
// Kind none only waits, then the call is answered normally.
Fault Fault::delay_only(std::chrono::milliseconds d) {
  Fault f = make(Kind::none);
  f.delay = d;
  return f;
}
// A copy with a new delay; everything else is kept.
Fault Fault::with_delay(std::chrono::milliseconds d) const {
  Fault f = *this;
  f.delay = d;
  return f;
}

// A short label kept in the call record, such as rate_limit(30)+delay. "+delay" is added only to
// real faults that have a delay.
std::string Fault::describe() const {
  std::string s;
  switch (kind) {
    case Kind::none:
      s = "delay";
      break;
    case Kind::rate_limit:
      s = rate_limit_duration ? "rate_limit(" + std::to_string(*rate_limit_duration) + ")"
                              : "rate_limit";
      break;
    case Kind::connection_reset:
      s = "connection_reset";
      break;
    case Kind::closed_without_reply:
      s = "closed_without_reply";
      break;
    case Kind::cut_short:
      s = "cut_short";
      break;
    case Kind::bad_data:
      s = "bad_data";
      break;
    case Kind::http_status:
      s = "http_status(" + std::to_string(http_status) + ")";
      break;
    case Kind::refused_token:
      s = "refused_token";
      break;
    case Kind::expired_token:
      s = "expired_token";
      break;
    case Kind::not_found:
      s = "not_found";
      break;
    case Kind::system_error:
      s = "system_error(" + std::to_string(error_code) + ")";
      break;
    case Kind::user_error:
      s = "user_error(" + std::to_string(error_code) + ")";
      break;
    case Kind::stuck_chunk:
      s = "stuck_chunk";
      break;
    case Kind::stream:
      s = "stream";
      break;
    case Kind::edited_note:
      s = "edited_note";
      break;
    case Kind::oversized:
      s = "oversized(" + std::to_string(reply_size) + ")";
      break;
  }
  if (delay.count() > 0 && kind != Kind::none) s += "+delay";
  return s;
}

// ---- state helpers ---------------------------------------------------------------------

AccountData* FakeServiceState::find_account(const std::string& username) {
  // Matches the plain username or the username with "@example.com" added.
  for (auto& a : accounts)
    if (a.username == username || a.username + "@example.com" == username) return &a;
  return nullptr;
}

// Takes 16 hex digits from each 64-bit draw, low nibble first, so 32 digits take two draws.
std::string FakeServiceState::random_hex(size_t digits) {
  static const char* kDigits = "0123456789abcdef";
  std::string s;
  while (s.size() < digits) {
    uint64_t v = rng();
    for (int i = 0; i < 16 && s.size() < digits; ++i, v >>= 4) s += kDigits[v & 0xf];
  }
  return s;
}

// Shapes random hex like a version-4 UUID: digit 12 becomes 4, digit 16 becomes one of 8, 9, a, b
// chosen by its character code modulo 4, and the groups are 8-4-4-4-12.
std::string FakeServiceState::new_guid() {
  std::string h = random_hex(32);
  h[12] = '4';
  h[16] = "89ab"[h[16] % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20, 12);
}

// The string carries shard, user id, expiry and creation time in hex, a permission code and an app
// name by kind, and a random tail. The token table keyed by it holds owner, expiry, kind, notebook
// and revoked = false.
std::string FakeServiceState::make_token(const AccountData& a, int64_t expires_ms, TokenKind kind,
                                         const std::string& notebook_guid) {
  const char* perms = kind == TokenKind::full              ? "1cd"
                      : kind == TokenKind::shared_notebook ? "11"
                                                           : "0";
  const char* app = kind == TokenKind::full              ? "zettlox-fake"
                    : kind == TokenKind::shared_notebook ? "zettlox-fake-share"
                                                         : "zettlox-fake-2fa";
  std::string token = "S=" + a.shard + ":U=" + hex(a.id) + ":E=" + hex(expires_ms) +
                      ":C=" + hex(now_ms()) + ":P=" + perms + ":A=" + app +
                      ":V=2:H=" + random_hex(32);
  tokens[token] = TokenRecord{a.id, expires_ms, kind, notebook_guid, false};
  return token;
}

// Both URLs use the listening port, which the constructor stores after the server starts.
std::string FakeServiceState::web_api_prefix(const std::string& shard) const {
  return "https://127.0.0.1:" + std::to_string(port) + "/shard/" + shard + "/";
}

std::string FakeServiceState::note_store_url(const std::string& shard) const {
  return "https://127.0.0.1:" + std::to_string(port) + "/edam/note/" + shard;
}

// Tries the call's own key, then "*" when any_call. The first non-empty queue decides: its front
// entry first uses up its skip count, one call at a time, giving no fault, then yields its fault
// times times before it is popped. With skip 2 and times 1, calls 1 and 2 pass and call 3 gets the
// fault. Callers hold mu.
std::optional<Fault> FakeServiceState::take_fault(const std::string& call, bool any_call) {
  for (const std::string& key : {call, std::string(any_call ? "*" : "")}) {
    if (key.empty()) continue;
    auto it = faults.find(key);
    if (it == faults.end() || it->second.empty()) continue;
    FaultEntry& e = it->second.front();
    if (e.skip > 0) {
      --e.skip;
      return std::nullopt;
    }
    Fault f = e.fault;
    if (--e.times <= 0) it->second.pop_front();
    return f;
  }
  return std::nullopt;
}

// ---- serving ---------------------------------------------------------------------------

void FakeServiceState::serve(const fake_http::Request& req, fake_http::Connection& conn) {
  // The record is built before locking; only appending it needs mu.
  RecordedCall call;
  call.method = req.method;
  call.path = req.path;
  call.target = req.target;
  call.headers = req.headers;
  call.body = req.body;
  const bool thrift = is_thrift_path(req.path);
  FakeService::Handler handler;
  bool decoded = false;
  if (thrift) {
    call.service = req.path == "/edam/user" ? "UserStore" : "NoteStore";
    // Only a POST body is decoded; decode_call fills the call's name and arguments.
    decoded = req.method == "POST" && decode_call(req.body, call);
  } else {
    call.service = "http";
    call.name = req.path;
    httplib::Params params;
    if (!req.query.empty()) httplib::detail::parse_query_text(req.query, params);
    const std::string* ct = req.header("Content-Type");
    if (ct && ct->rfind("application/x-www-form-urlencoded", 0) == 0)
      httplib::detail::parse_query_text(req.body, params);
    // Plain HTTP arguments come from the query, then the form body, each typed string with id 0.
    for (const auto& [k, v] : params) call.args.push_back({0, k, "string", v});
  }

  size_t index;
  std::function<void(const std::string&)> call_hook;
  {
    // The record is appended, and the hook and handler are copied, under the lock. Both are
    // invoked later without mu held.
    std::lock_guard lock(mu);
    index = calls.size();
    calls.push_back(call);
    call_hook = hook;
    if (!thrift) {
      auto it = handlers.find({req.method, req.path});
      if (it != handlers.end()) handler = it->second;
    }
  }
  // An undecodable Thrift request is still recorded. It gets 400 as a POST and 405 under any other
  // method.
  if (thrift && !decoded) {
    conn.respond(req.method == "POST" ? 400 : 405, {{"Content-Type", "text/plain"}},
                 "expected one Thrift call message in a POST body");
    return;
  }
  if (!thrift && !handler) {
    conn.respond(404, {{"Content-Type", "text/plain"}}, "not found");
    return;
  }
  // The hook sees the name of every call that got this far, before any fault applies.
  if (call_hook) call_hook(call.name);

  std::optional<Fault> fault;
  {
    std::lock_guard lock(mu);
    // A note's own faults first, then those of the call's name.
    if (call.has_arg("guid")) fault = take_fault(call.name + "/" + call.arg_value("guid"), false);
    if (!fault) fault = take_fault(call.name);
    // The label goes into the stored record by index, because the local call is only a copy.
    if (fault) calls[index].fault = fault->describe();
  }
  if (fault && fault->delay.count() > 0) {
    std::unique_lock lock(mu);
    // A service that is being stopped answers nothing more.
    if (delays.wait_for(lock, fault->delay, [&] { return stopping; })) return;
  }

  std::optional<Fault> pending;
  if (fault) {
    // Faults that replace the reply end here. none, cut_short and oversized let the normal reply
    // be built and changed afterwards; all other kinds go to process_store_call as pending.
    switch (fault->kind) {
      case Fault::Kind::connection_reset:
        conn.reset();
        return;
      case Fault::Kind::closed_without_reply:
        conn.close_clean();
        return;
      case Fault::Kind::http_status:
        conn.respond(fault->http_status, {{"Content-Type", "text/plain"}},
                     "fake failure " + std::to_string(fault->http_status));
        return;
      case Fault::Kind::bad_data:
        // A custom body wins over kBadReply; sizeof minus one leaves out the terminating NUL.
        conn.respond(
            200, {{"Content-Type", "application/x-thrift"}},
            fault->reply_body ? *fault->reply_body : std::string(kBadReply, sizeof kBadReply - 1));
        return;
      case Fault::Kind::stream:
        send_stream(conn, *fault);
        return;
      case Fault::Kind::none:
      case Fault::Kind::cut_short:
      case Fault::Kind::oversized:
        break;
      default:
        pending = fault;
    }
  }

  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  if (thrift) {
    body = process_store_call(*this, req.path, call, req.body, pending);
    headers.emplace_back("Content-Type", "application/x-thrift");
  } else {
    // The handler gets an httplib request rebuilt from the raw one, with params taken from the
    // recorded arguments.
    httplib::Request hreq;
    hreq.method = req.method;
    hreq.path = req.path;
    hreq.target = req.target;
    hreq.version = req.version;
    hreq.body = req.body;
    hreq.remote_addr = "127.0.0.1";
    for (const auto& [n, v] : req.headers) hreq.headers.emplace(n, v);
    for (const auto& a : call.args) hreq.params.emplace(a.name, a.value);
    httplib::Response hres;
    handler(hreq, hres);
    // A handler that sets no positive status yields 200.
    status = hres.status > 0 ? hres.status : 200;
    // The handler's Content-Length is dropped; the cut_short path below writes its own from the
    // final body.
    for (const auto& [n, v] : hres.headers)
      if (!iequals(n, "Content-Length")) headers.emplace_back(n, v);
    body = hres.body;
  }

  // Pads with zero bytes up to reply_size and never shrinks a longer body.
  if (fault && fault->kind == Fault::Kind::oversized && body.size() < fault->reply_size)
    body.resize(fault->reply_size, '\0');
  // Sends a header claiming the full length with only a prefix of the body, then closes. The cut
  // is at most size - 1: a 10-byte body gives 5 by default and 9 for cut_at 20, and an empty body
  // gives 0.
  if (fault && fault->kind == Fault::Kind::cut_short) {
    size_t cut =
        std::min(fault->cut_at.value_or(body.size() / 2), body.size() ? body.size() - 1 : 0);
    std::string out =
        "HTTP/1.1 " + std::to_string(status) + " " + fake_http::status_text(status) + "\r\n";
    for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body.substr(0, cut);
    conn.write(out);
    conn.close_clean();
    return;
  }
  conn.respond(status, headers, body);
}

void FakeServiceState::send_stream(fake_http::Connection& conn, const Fault& fault) {
  const std::string& head = fault.reply_body ? *fault.reply_body : std::string();
  std::string out = "HTTP/1.1 200 OK\r\nContent-Type: application/x-thrift\r\n";
  // Content-Length is sent only when the fill size is known; otherwise only closing the connection
  // ends the body.
  if (fault.stream_fill_bytes) {
    out += "Content-Length: " +
           std::to_string(head.size() + *fault.stream_fill_bytes + fault.stream_tail.size()) +
           "\r\n";
  }
  out += "\r\n";
  // Pieces of a tenth of a second at the rate, of 64 KiB without one.
  const std::size_t piece =
      fault.stream_rate ? std::max<std::size_t>(1, *fault.stream_rate / 10) : 64 * 1024;
  const auto pause = fault.stream_rate
                         ? std::chrono::microseconds(1'000'000 * piece / *fault.stream_rate)
                         : std::chrono::microseconds(0);
  std::string body = head;
  // Without a fill byte count, fill_left cannot run out within any practical stream, so the tail
  // is never sent and streaming goes on until a write fails or the service stops.
  std::uint64_t fill_left = fault.stream_fill_bytes.value_or(UINT64_MAX);
  bool tail_sent = false;
  const std::string& fill = fault.stream_fill;
  std::size_t fill_at = 0;  // where in `fill` the next byte comes from
  // Tops body up to one piece from fill, wrapping at its end. Once fill_left reaches zero it
  // appends the tail once, which may go past a piece and leave over later rounds.
  auto refill = [&] {
    while (body.size() < piece && !tail_sent) {
      if (fill_left == 0) {
        body += fault.stream_tail;
        tail_sent = true;
        break;
      }
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>({fill_left, piece - body.size(), fill.size() - fill_at}));
      body.append(fill, fill_at, n);
      fill_at = (fill_at + n) % fill.size();
      fill_left -= n;
    }
  };
  if (!conn.write(out)) return;
  for (;;) {
    refill();
    // Empty only after the tail went out and every byte was written.
    if (body.empty()) break;
    const std::size_t n = std::min(piece, body.size());
    if (!conn.write(body.substr(0, n))) return;
    // Counts body bytes only, not the header.
    stream_bytes += n;
    body.erase(0, n);
    // Waiting on delays lets shutdown cut a pause short. Without a pause, stopping is still
    // checked after each piece.
    if (pause.count() > 0) {
      std::unique_lock lock(mu);
      if (delays.wait_for(lock, pause, [&] { return stopping; })) return;
    } else {
      std::lock_guard lock(mu);
      if (stopping) return;
    }
  }
  // A clean close after the last byte ends a reply that has no Content-Length.
  conn.close_clean();
}

// ---- accounts ---------------------------------------------------------------------------

#define LOCKED_ACCOUNT              \
  std::lock_guard lock(state_->mu); \
  AccountData& a = state_->account(id_)

// LOCKED_ACCOUNT locks the service mutex for the rest of the method and binds a to this account's
// data.
std::string FakeAccount::username() const {
  LOCKED_ACCOUNT;
  return a.username;
}
std::string FakeAccount::shard() const {
  LOCKED_ACCOUNT;
  return a.shard;
}
void FakeAccount::set_password(const std::string& password) {
  LOCKED_ACCOUNT;
  a.password = password;
}
void FakeAccount::set_second_factor(const std::string& code, const std::string& delivery_hint) {
  LOCKED_ACCOUNT;
  a.one_time_code = code;
  a.delivery_hint = delivery_hint;
}
void FakeAccount::clear_second_factor() {
  LOCKED_ACCOUNT;
  a.one_time_code.reset();
  a.delivery_hint.clear();
}
void FakeAccount::set_password_login_disabled(bool disabled) {
  LOCKED_ACCOUNT;
  a.password_login_disabled = disabled;
}
int32_t FakeAccount::update_count() const {
  LOCKED_ACCOUNT;
  return a.update_count;
}

// An explicit guid must be new, otherwise a new one is made. The notebook takes a fresh USN.
std::string FakeAccount::add_notebook(const std::string& name, const std::string& stack,
                                      const std::string& guid) {
  LOCKED_ACCOUNT;
  if (!guid.empty() && a.notebooks.count(guid)) bad_argument("notebook exists: " + guid);
  edam::Notebook nb;
  nb.__set_guid(guid.empty() ? state_->new_guid() : guid);
  nb.__set_name(name);
  if (!stack.empty()) nb.__set_stack(stack);
  nb.__set_updateSequenceNum(a.next_usn());
  a.notebooks[nb.guid] = nb;
  return nb.guid;
}

// An empty stack clears the stack.
void FakeAccount::update_notebook(const std::string& guid, const std::string& name,
                                  const std::string& stack) {
  LOCKED_ACCOUNT;
  auto it = a.notebooks.find(guid);
  if (it == a.notebooks.end()) bad_argument("no notebook " + guid);
  it->second.__set_name(name);
  it->second.stack = stack;
  it->second.__isset.stack = !stack.empty();
  it->second.__set_updateSequenceNum(a.next_usn());
}

// With list_notes, each removed note gets its own expunge record and USN before the notebook's;
// without it, the notes vanish with no record. The notebook's record comes last with the highest
// USN.
void FakeAccount::expunge_notebook(const std::string& guid, bool list_notes) {
  LOCKED_ACCOUNT;
  if (!a.notebooks.count(guid)) bad_argument("no notebook " + guid);
  for (auto it = a.notes.begin(); it != a.notes.end();) {
    if (it->second.notebookGuid == guid) {
      if (list_notes)
        a.expunged.push_back({ExpungeRecord::Kind::note, it->first, a.next_usn(), guid});
      it = a.notes.erase(it);
    } else {
      ++it;
    }
  }
  a.notebooks.erase(guid);
  a.expunged.push_back({ExpungeRecord::Kind::notebook, guid, a.next_usn(), guid});
}

std::string FakeAccount::add_tag(const std::string& name, const std::string& parent_guid) {
  LOCKED_ACCOUNT;
  edam::Tag t;
  t.__set_guid(state_->new_guid());
  t.__set_name(name);
  if (!parent_guid.empty()) t.__set_parentGuid(parent_guid);
  t.__set_updateSequenceNum(a.next_usn());
  a.tags[t.guid] = t;
  a.tag_order.push_back(t.guid);
  return t.guid;
}

// Each note that held the tag takes a new USN, and the tag's expunge record comes after them.
void FakeAccount::expunge_tag(const std::string& guid) {
  LOCKED_ACCOUNT;
  if (!a.tags.count(guid)) bad_argument("no tag " + guid);
  // Notes lose the tag, which is a change of each such note.
  for (auto& [g, n] : a.notes) {
    auto pos = std::find(n.tagGuids.begin(), n.tagGuids.end(), guid);
    if (pos == n.tagGuids.end()) continue;
    n.tagGuids.erase(pos);
    n.__set_updateSequenceNum(a.next_usn());
  }
  a.tags.erase(guid);
  a.tag_order.erase(std::find(a.tag_order.begin(), a.tag_order.end(), guid));
  a.expunged.push_back({ExpungeRecord::Kind::tag, guid, a.next_usn(), ""});
}

namespace {

// Fills what the service computes for a stored note and gives it a USN.
void complete_note(FakeServiceState& s, AccountData& a, edam::Note& n, int32_t usn) {
  // Throws on an unknown notebook or tag before anything is stored.
  if (!a.notebooks.count(n.notebookGuid)) bad_argument("no notebook " + n.notebookGuid);
  for (const auto& t : n.tagGuids)
    if (!a.tags.count(t)) bad_argument("no tag " + t);
  // Marks tagGuids as set whenever it is not empty.
  if (!n.__isset.tagGuids && !n.tagGuids.empty()) n.__isset.tagGuids = true;
  n.__isset.notebookGuid = true;
  n.__isset.guid = true;
  n.__isset.title = true;
  n.__isset.content = true;
  // Hash and length are recomputed from the content on every store.
  n.__set_contentHash(md5(n.content));
  n.__set_contentLength(static_cast<int32_t>(n.content.size()));
  int64_t now = now_ms();
  // Created and updated are filled in only when they are absent.
  if (!n.__isset.created) n.__set_created(now);
  if (!n.__isset.updated) n.__set_updated(now);
  if (!n.__isset.active) n.__set_active(true);
  n.__set_updateSequenceNum(usn);
  // Each resource gets a guid if it lacks one, the note's guid, fresh hashes and sizes, and the
  // note's USN.
  for (auto& r : n.resources) {
    if (!r.__isset.guid || r.guid.empty()) r.__set_guid(s.new_guid());
    r.__set_noteGuid(n.guid);
    fill_data(r.data);
    r.__isset.data = true;
    if (r.__isset.recognition) fill_data(r.recognition);
    if (r.__isset.alternateData) fill_data(r.alternateData);
    if (!r.__isset.active) r.__set_active(true);
    r.__set_updateSequenceNum(usn);
  }
  if (!n.resources.empty()) n.__isset.resources = true;
}

}  // namespace

// Builds the note from test resources; a width or height of 0 is left unset.
std::string FakeAccount::add_note(const std::string& notebook_guid, const std::string& title,
                                  const std::string& content,
                                  const std::vector<FakeResource>& resources,
                                  const std::vector<std::string>& tag_guids) {
  edam::Note n;
  n.__set_notebookGuid(notebook_guid);
  n.__set_title(title);
  n.__set_content(content);
  if (!tag_guids.empty()) n.__set_tagGuids(tag_guids);
  for (const auto& fr : resources) {
    edam::Resource r;
    r.data.body = fr.data;
    r.__set_mime(fr.mime);
    if (fr.recognition) {
      r.recognition.body = *fr.recognition;
      r.__isset.recognition = true;
    }
    if (fr.alternate_data) {
      r.alternateData.body = *fr.alternate_data;
      r.__isset.alternateData = true;
    }
    if (fr.width) r.__set_width(fr.width);
    if (fr.height) r.__set_height(fr.height);
    if (!fr.file_name.empty()) {
      edam::ResourceAttributes attrs;
      attrs.__set_fileName(fr.file_name);
      r.__set_attributes(attrs);
    }
    n.resources.push_back(r);
  }
  return add_note(std::move(n));
}

// The note and its resources are stamped with update_count + 1, and then next_usn() is called. A
// duplicate guid or a failed check throws before the note is stored.
std::string FakeAccount::add_note(evernote::edam::Note note) {
  LOCKED_ACCOUNT;
  if (!note.__isset.guid || note.guid.empty()) note.__set_guid(state_->new_guid());
  if (a.notes.count(note.guid)) bad_argument("note exists: " + note.guid);
  complete_note(*state_, a, note, a.update_count + 1);
  a.next_usn();
  a.notes[note.guid] = note;
  return note.guid;
}

// Edits a copy, so an exception from edit or complete_note leaves the stored note as it was. The
// guid is restored after edit, and updated moves at least 1 ms past its old value: an old value
// equal to now becomes now + 1.
void FakeAccount::update_note(const std::string& guid,
                              const std::function<void(evernote::edam::Note&)>& edit) {
  LOCKED_ACCOUNT;
  edam::Note n = note_of(a, guid);
  edit(n);
  n.guid = guid;
  n.__set_updated(std::max(now_ms(), n.updated + 1));
  complete_note(*state_, a, n, a.update_count + 1);
  a.next_usn();
  a.notes[guid] = n;
}

// A trashed note stays stored, inactive, with a deletion time and a new USN.
void FakeAccount::move_to_trash(const std::string& note_guid) {
  LOCKED_ACCOUNT;
  edam::Note& n = note_of(a, note_guid);
  n.__set_active(false);
  n.__set_deleted(now_ms());
  n.__set_updateSequenceNum(a.next_usn());
}

// The expunge record keeps the guid of the notebook the note was in.
void FakeAccount::expunge_note(const std::string& note_guid) {
  LOCKED_ACCOUNT;
  edam::Note& n = note_of(a, note_guid);
  std::string nb = n.notebookGuid;
  a.notes.erase(note_guid);
  a.expunged.push_back({ExpungeRecord::Kind::note, note_guid, a.next_usn(), nb});
}

// Returns a copy, or nullopt for an unknown guid.
std::optional<evernote::edam::Note> FakeAccount::note(const std::string& guid) const {
  LOCKED_ACCOUNT;
  auto it = a.notes.find(guid);
  if (it == a.notes.end()) return std::nullopt;
  return it->second;
}

namespace {
// Public access clears the share key and sets the uri from the first 8 characters of the owner's
// notebook guid. Other access keeps an existing share key or makes a random one, and clears the
// uri.
void apply_access(FakeServiceState& s, LinkedRecord& l, LinkAccess access) {
  l.access = access;
  if (access == LinkAccess::public_notebook) {
    l.record.shareKey.clear();
    l.record.__isset.shareKey = false;
    l.record.__set_uri("pub-" + l.owner_notebook_guid.substr(0, 8));
  } else {
    if (!l.record.__isset.shareKey)
      l.record.__set_shareKey(s.random_hex(8) + "-s" + s.random_hex(4));
    l.record.uri.clear();
    l.record.__isset.uri = false;
  }
}
}  // namespace

// The owner's data is read under the lock already held, not through owner's own methods, which
// would lock again.
std::string FakeAccount::add_linked_notebook(FakeAccount& owner,
                                             const std::string& owner_notebook_guid,
                                             LinkAccess access, const std::string& share_name,
                                             const std::string& stack) {
  LOCKED_ACCOUNT;
  AccountData& o = state_->account(owner.id_);
  auto nb = o.notebooks.find(owner_notebook_guid);
  if (nb == o.notebooks.end())
    bad_argument("no notebook " + owner_notebook_guid + " in " + o.username);
  LinkedRecord l;
  l.owner_id = o.id;
  l.owner_notebook_guid = owner_notebook_guid;
  edam::LinkedNotebook& r = l.record;
  // The share name defaults to the owner's notebook name.
  r.__set_shareName(share_name.empty() ? nb->second.name : share_name);
  r.__set_username(o.username);
  r.__set_shardId(o.shard);
  r.__set_guid(state_->new_guid());
  r.__set_noteStoreUrl(state_->note_store_url(o.shard));
  r.__set_webApiUrlPrefix(state_->web_api_prefix(o.shard));
  if (!stack.empty()) r.__set_stack(stack);
  apply_access(*state_, l, access);
  r.__set_updateSequenceNum(a.next_usn());
  a.linked.push_back(l);
  return r.guid;
}

void FakeAccount::set_linked_notebook_access(const std::string& linked_guid, LinkAccess access) {
  LOCKED_ACCOUNT;
  LinkedRecord& l = *linked_of(a, linked_guid);
  // not_accessible changes no field of the record and takes no USN, so a sync sees no change.
  if (access == LinkAccess::not_accessible) {
    l.access = access;  // withdrawn by the owner: the record itself does not change
  } else {
    apply_access(*state_, l, access);
    l.record.__set_updateSequenceNum(a.next_usn());
  }
}

// Takes no new USN.
void FakeAccount::clear_linked_notebook_shard_id(const std::string& linked_guid) {
  LOCKED_ACCOUNT;
  LinkedRecord& l = *linked_of(a, linked_guid);
  l.record.shardId.clear();
  l.record.__isset.shardId = false;
}

void FakeAccount::expunge_linked_notebook(const std::string& linked_guid) {
  LOCKED_ACCOUNT;
  a.linked.erase(linked_of(a, linked_guid));
  a.expunged.push_back({ExpungeRecord::Kind::linked_notebook, linked_guid, a.next_usn(), ""});
}

#undef LOCKED_ACCOUNT

// ---- the service ------------------------------------------------------------------------

FakeAccount& FakeServiceState::add_account(const std::string& username, const std::string& shard) {
  // Ids start at 1 and equal position + 1, which find_account relies on to index handles.
  if (find_account(username)) bad_argument("account exists: " + username);
  AccountData a;
  a.id = static_cast<int32_t>(accounts.size()) + 1;
  a.username = username;
  a.shard = shard;
  accounts.push_back(std::move(a));
  handles.push_back(FakeAccount(this, accounts.back().id));
  return handles.back();
}

// Creates a certificate, the default account "tester" on shard s1 and a developer token valid for
// 365 days, then starts the server and stores its port under the lock.
FakeService::FakeService(int port) : state_(std::make_unique<FakeServiceState>()) {
  FakeServiceState& s = *state_;
  s.cert = make_test_certificate(s.dir.path());
  {
    std::lock_guard lock(s.mu);
    s.add_account("tester", "s1");
    s.developer_token =
        s.make_token(s.accounts.front(), now_ms() + 365LL * 24 * 3600 * 1000, TokenKind::full);
  }
  s.server = std::make_unique<fake_http::Server>(
      s.cert.cert_file, s.cert.key_file, port,
      [&s](const fake_http::Request& req, fake_http::Connection& conn) { s.serve(req, conn); });
  std::lock_guard lock(s.mu);
  s.port = s.server->port();
}

// Setting stopping and waking delays ends fault delays and streams. The server is reset while the
// state it captures still exists.
FakeService::~FakeService() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
  }
  state_->delays.notify_all();
  // Stop serving before the state goes.
  state_->server.reset();
}

int FakeService::port() const { return state_->server->port(); }
std::uint64_t FakeService::stream_bytes_sent() const { return state_->stream_bytes.load(); }

int FakeService::connections_accepted() const { return state_->server->connections_accepted(); }
void FakeService::set_close_after_each_reply(bool close) {
  state_->server->set_close_after_each_reply(close);
}
std::string FakeService::host() const { return "127.0.0.1:" + std::to_string(port()); }
std::filesystem::path FakeService::ca_file() const { return state_->cert.cert_file; }
tessarch::ConnectionOptions FakeService::client_options() const {
  tessarch::ConnectionOptions options;
  options.service_host = host();
  options.extra_ca_file = ca_file();
  return options;
}
std::string FakeService::note_store_url(const std::string& shard) const {
  std::lock_guard lock(state_->mu);
  return state_->note_store_url(shard);
}

FakeAccount& FakeService::account() {
  std::lock_guard lock(state_->mu);
  return state_->handles.front();
}

FakeAccount& FakeService::add_account(const std::string& username, const std::string& shard) {
  std::lock_guard lock(state_->mu);
  return state_->add_account(username, shard);
}

FakeAccount* FakeService::find_account(const std::string& username) {
  std::lock_guard lock(state_->mu);
  AccountData* a = state_->find_account(username);
  // The handle at index id - 1 belongs to that account.
  return a ? &state_->handles.at(static_cast<size_t>(a->id - 1)) : nullptr;
}

std::string FakeService::developer_token() {
  std::lock_guard lock(state_->mu);
  return state_->developer_token;
}

std::string FakeService::issue_token(const FakeAccount& account, std::chrono::seconds valid_for) {
  std::lock_guard lock(state_->mu);
  return state_->make_token(state_->account(account.id()), now_ms() + valid_for.count() * 1000,
                            TokenKind::full);
}

std::string FakeService::expired_token(const FakeAccount& account) {
  std::lock_guard lock(state_->mu);
  // Already expired an hour ago.
  return state_->make_token(state_->account(account.id()), now_ms() - 3600 * 1000, TokenKind::full);
}

// An unknown token is ignored.
void FakeService::revoke_token(const std::string& token) {
  std::lock_guard lock(state_->mu);
  auto it = state_->tokens.find(token);
  if (it != state_->tokens.end()) it->second.revoked = true;
}

void FakeService::add_fault(const std::string& call, Fault f, int times) {
  add_fault_after(call, 0, f, times);
}

// Counts below 1 are ignored, and negative successes count as 0. Entries under one key are queued,
// so a later entry waits until the earlier ones are used up.
void FakeService::add_fault_after(const std::string& call, int successes, Fault f, int times) {
  if (times < 1) return;
  std::lock_guard lock(state_->mu);
  state_->faults[call].push_back(FaultEntry{std::move(f), std::max(successes, 0), times});
}

// Matched only by calls named getNote whose guid argument equals note_guid.
void FakeService::add_note_fault(const std::string& note_guid, Fault f, int times) {
  add_fault("getNote/" + note_guid, std::move(f), times);
}

void FakeService::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

std::vector<RecordedCall> FakeService::calls() const {
  std::lock_guard lock(state_->mu);
  return state_->calls;
}

std::vector<RecordedCall> FakeService::calls(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  std::vector<RecordedCall> out;
  for (const auto& c : state_->calls)
    if (c.name == name) out.push_back(c);
  return out;
}

size_t FakeService::call_count(const std::string& name) const {
  std::lock_guard lock(state_->mu);
  return static_cast<size_t>(std::count_if(state_->calls.begin(), state_->calls.end(),
                                           [&](const RecordedCall& c) { return c.name == name; }));
}

void FakeService::clear_calls() {
  std::lock_guard lock(state_->mu);
  state_->calls.clear();
}

// Replaces the previous hook; only one hook is kept.
void FakeService::on_call(std::function<void(const std::string& name)> hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

// A later registration for the same method and path replaces the earlier one.
void FakeService::add_handler(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->handlers[{method, path}] = std::move(handler);
}

}  // namespace testsupport
