#pragma once
// The service call layer: backends and their hosts and user agents, the
// `Store` that wraps one generated service client with the fixed request
// headers, token injection and network retries, and the service clients
// `EvernoteClientBase` (backend data only) and `EvernoteClient` (one token).
//
// Connection settings: every client is made with a ConnectionOptions value
// (connection_options.h) and keeps a copy, which its Stores and their
// transports take: the service host that replaces every backend's (when
// set), the extra TLS trust anchor, the time-outs, the reply bound and the
// pause between retries. Verification always stays on. The program reads the
// environment into one value at its start (ConnectionOptions::
// from_environment); tests and benchmarks build their own.
//
// Threads: a client and its Stores are used by one thread at a time; each
// Store has its own transport, and the transports of one thread share that
// thread's kept-alive connections (http_transport.h).

#include <thrift/protocol/TBinaryProtocol.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "edam/NoteStore.h"
#include "edam/UserStore.h"
#include "tessarch/client/connection_options.h"
#include "tessarch/client/evernote_client_classes.h"
#include "tessarch/client/evernote_client_util.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/client/reply_limits.h"

namespace tessarch {

using NoteStoreClient = evernote::edam::NoteStoreClient;

// ---- backends and settings -------------------------------------------------

// The backend keys and their service hosts, in table order.
const std::map<std::string, std::string>& backend_hosts();
// "YXScript Windows/603139;" for keys starting with "china", otherwise
// "ENScript Windows/309091;".
std::string backend_user_agent(const std::string& backend);

// "tessarch", plus " [<host name>]" when the machine's node name is not empty.
std::string device_description_for(const std::string& node_name);

// ---- Store -----------------------------------------------------------------

namespace detail {

template <typename M>
struct OperationTraits;
template <typename C, typename R, typename... P>
struct OperationTraits<void (C::*)(R&, P...)> {
  using result_type = R;
  static constexpr std::size_t arity = sizeof...(P);
};

// Position of `authenticationToken` among an operation's parameters, or -1.
template <auto Op>
inline constexpr int token_position = -1;
template <>
inline constexpr int token_position<&evernote::edam::UserStoreClient::getUser> = 0;
template <>
inline constexpr int token_position<&ClientV2::completeTwoFactorAuthentication> = 0;
template <>
inline constexpr int token_position<&NoteStoreClient::getSyncState> = 0;
template <>
inline constexpr int token_position<&NoteStoreClient::getFilteredSyncChunk> = 0;
template <>
inline constexpr int token_position<&NoteStoreClient::getLinkedNotebookSyncChunk> = 0;
template <>
inline constexpr int token_position<&NoteStoreClient::listLinkedNotebooks> = 0;
template <>
inline constexpr int token_position<&NoteStoreClient::listTags> = 0;
template <>
inline constexpr int token_position<&NoteStoreClient::listTagsByNotebook> = 0;
template <>
inline constexpr int token_position<&NoteStoreClient::authenticateToSharedNotebook> = 1;
template <>
inline constexpr int token_position<&NoteStoreClient::getNote> = 0;

template <std::size_t I, std::size_t P, typename Tuple>
decltype(auto) argument_with_token(Tuple& args, const std::string& token) {
  if constexpr (I < P) {
    return std::get<I>(args);
  } else if constexpr (I == P) {
    return (token);
  } else {
    return std::get<I - 1>(args);
  }
}

template <typename Client>
struct StoreOperations;

}  // namespace detail

// One endpoint with one generated client (`Client` is ClientV2 or
// NoteStoreClient) on its own binary protocol over its own HTTP transport.
// Operations are reachable by name (store.getNote(...)) and return their
// result. An operation called with all its parameters goes out as made; one
// called without its `authenticationToken` gets the Store's token in that
// place (the other arguments in their declared order). Every call follows
// network_retry with the Store's count and the pause of its options; the
// transport takes the options' time-outs, reply bound and trust anchor.
// Move-only.
template <typename Client>
class Store : public detail::StoreOperations<Client> {
 public:
  Store(const std::string& store_url, std::string agent, int retry_count, std::string token_text,
        const ConnectionOptions& options)
      : token(std::move(token_text)),
        user_agent(std::move(agent)),
        network_error_retry_count(retry_count),
        network_retry_pause(options.network_retry_pause) {
    _get_thrift_client(store_url, options);
  }
  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::string token;
  std::string user_agent;
  int network_error_retry_count;
  std::chrono::milliseconds network_retry_pause;
  std::shared_ptr<HttpTransport> transport;
  std::shared_ptr<Client> _client;

  // The generic call: Op is a member of the generated client, `name` its
  // name for failure texts.
  template <auto Op, typename... Args>
  auto call(const char* name, Args&&... args) {
    using Traits = detail::OperationTraits<decltype(Op)>;
    using Result = typename Traits::result_type;
    constexpr int token_pos = detail::token_position<Op>;
    constexpr bool complete = sizeof...(Args) == Traits::arity;
    static_assert(complete || (token_pos >= 0 && sizeof...(Args) + 1 == Traits::arity),
                  "wrong number of arguments for this operation");
    auto refs = std::forward_as_tuple(args...);
    if constexpr (!complete) {
      if (token.empty()) {
        throw std::invalid_argument(std::string(name) +
                                    "() is missing its argument 'authenticationToken'");
      }
    }
    return network_retry(network_error_retry_count, network_retry_pause).run([&]() -> Result {
      transport->discard();
      Result result{};
      if constexpr (complete) {
        std::apply([&](auto&... a) { ((*_client).*Op)(result, a...); }, refs);
      } else {
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          ((*_client).*Op)(
              result,
              detail::argument_with_token<I, static_cast<std::size_t>(token_pos)>(refs, token)...);
        }
        (std::make_index_sequence<Traits::arity>{});
      }
      return result;
    });
  }

 private:
  void _get_thrift_client(const std::string& store_url, const ConnectionOptions& options) {
    transport =
        std::make_shared<HttpTransport>(store_url,
                                        HttpTransport::Headers{{"User-Agent", user_agent},
                                                               {"x-feature-version", "3"},
                                                               {"accept", "application/x-thrift"},
                                                               {"cache-control", "no-cache"}},
                                        options);
    auto protocol = std::make_shared<LimitedBinaryProtocol>(transport);
    _client = std::make_shared<Client>(protocol);
  }
};

namespace detail {

#define TESSARCH_STORE_OPERATION(client, op)                                                    \
  template <typename... Args, typename S = Store<client>>                                       \
  auto op(Args&&... args) {                                                                     \
    return static_cast<S*>(this)->template call<&client::op>(#op, std::forward<Args>(args)...); \
  }

template <>
struct StoreOperations<ClientV2> {
  TESSARCH_STORE_OPERATION(ClientV2, getUser)
  TESSARCH_STORE_OPERATION(ClientV2, completeTwoFactorAuthentication)
  TESSARCH_STORE_OPERATION(ClientV2, authenticateLongSession)
  TESSARCH_STORE_OPERATION(ClientV2, authenticateLongSessionV2)
};

template <>
struct StoreOperations<NoteStoreClient> {
  TESSARCH_STORE_OPERATION(NoteStoreClient, getSyncState)
  TESSARCH_STORE_OPERATION(NoteStoreClient, getFilteredSyncChunk)
  TESSARCH_STORE_OPERATION(NoteStoreClient, getLinkedNotebookSyncChunk)
  TESSARCH_STORE_OPERATION(NoteStoreClient, listLinkedNotebooks)
  TESSARCH_STORE_OPERATION(NoteStoreClient, listTags)
  TESSARCH_STORE_OPERATION(NoteStoreClient, listTagsByNotebook)
  TESSARCH_STORE_OPERATION(NoteStoreClient, authenticateToSharedNotebook)
  TESSARCH_STORE_OPERATION(NoteStoreClient, getNote)
};

#undef TESSARCH_STORE_OPERATION

}  // namespace detail

// ---- clients ---------------------------------------------------------------

// Backend data only. Fails with std::out_of_range for a backend key outside
// the table. The service host is the options' service_host when set,
// otherwise the backend's.
class EvernoteClientBase {
 public:
  EvernoteClientBase(std::string backend, ConnectionOptions options);
  virtual ~EvernoteClientBase() = default;
  EvernoteClientBase(const EvernoteClientBase&) = default;
  EvernoteClientBase(EvernoteClientBase&&) = default;
  EvernoteClientBase& operator=(const EvernoteClientBase&) = default;
  EvernoteClientBase& operator=(EvernoteClientBase&&) = default;

  std::string backend;
  std::string service_host;
  std::string user_agent;
  std::string device_description;
  // How this client's Stores reach the service, read by each Store as it is
  // made; `service_host` above was taken from it at construction.
  ConnectionOptions options;

  // "https://<service_host>/<path>".
  std::string _get_endpoint(const std::string& path = "") const;
};

// A client for one token. Makes no call at construction; fails there with
// std::invalid_argument for a non-empty token without ":".
class EvernoteClient : public EvernoteClientBase {
 public:
  EvernoteClient(std::string backend, std::string token, int network_error_retry_count,
                 ConnectionOptions options);

  std::string token;
  std::string shard;
  int network_error_retry_count;
  std::optional<std::string> _user;

  // One getUser; the service's authentication errors become
  // EvernoteAuthError, everything else passes unchanged.
  void verify_token();
  // The account's user name: one getUser at the first read, cached after.
  const std::string& user();

  // A new Store at every call.
  Store<ClientV2> user_store() const;
  Store<NoteStoreClient> get_note_store(
      const std::optional<std::string>& shard_id = std::nullopt) const;
  Store<NoteStoreClient> note_store() const;
};

}  // namespace tessarch
