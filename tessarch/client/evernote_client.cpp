/*
 * Builds the service clients from a backend key. The base constructor resolves the key to its
 * host, user agent and device description, and EvernoteClient adds a token, its shard and a retry
 * count. Each store accessor makes a fresh Store on an endpoint from _get_endpoint, carrying the
 * client's token, agent, retry count and options. verify_token and user both go through getUser on
 * such a new user store.
 */
#include "tessarch/client/evernote_client.h"

#include <sys/utsname.h>

#include "tessarch/client/token_util.h"

namespace tessarch {
namespace {

// Returns the empty text when uname fails, so device_description_for then leaves off the bracketed
// host part.
std::string node_name() {
  struct utsname info {};
  if (uname(&info) != 0) return "";
  return info.nodename;
}

}  // namespace

const std::map<std::string, std::string>& backend_hosts() {
  static const std::map<std::string, std::string> hosts = {
      {"evernote", "www.evernote.com"},
      {"evernote:sandbox", "sandbox.evernote.com"},
      {"china", "app.yinxiang.com"},
      {"china:sandbox", "sandbox.yinxiang.com"},
  };
  return hosts;
}

std::string backend_user_agent(const std::string& backend) {
  // rfind from position 0 only tests a prefix: "china" and "china:sandbox" match, while a key with
  // "china" elsewhere does not.
  return backend.rfind("china", 0) == 0 ? "YXScript Windows/603139;" : "ENScript Windows/309091;";
}

std::string device_description_for(const std::string& node) {
  std::string description = "tessarch";
  if (!node.empty()) description += " [" + node + "]";
  return description;
}

EvernoteClientBase::EvernoteClientBase(std::string backend_key, ConnectionOptions connection)
    : backend(std::move(backend_key)), options(std::move(connection)) {
  const auto& hosts = backend_hosts();
  auto it = hosts.find(backend);
  // The key is looked up even when options.service_host replaces the host, so an unknown key fails
  // either way.
  if (it == hosts.end()) throw std::out_of_range("Unknown backend '" + backend + "'");
  service_host = options.service_host.value_or(it->second);
  user_agent = backend_user_agent(backend);
  device_description = device_description_for(node_name());
}

std::string EvernoteClientBase::_get_endpoint(const std::string& path) const {
  return "https://" + service_host + "/" + path;
}

EvernoteClient::EvernoteClient(std::string backend_name, std::string token_text, int retry_count,
                               ConnectionOptions connection)
    : EvernoteClientBase(std::move(backend_name), std::move(connection)),
      token(std::move(token_text)),
      shard(get_token_shard(token)),
      network_error_retry_count(retry_count) {}

void EvernoteClient::verify_token() {
  try {
    // When raise_auth_error returns without throwing, the bare throw below rethrows the original
    // service exception unchanged.
    user_store().getUser();
  } catch (const evernote::edam::EDAMUserException& e) {
    raise_auth_error(e);
    throw;
  } catch (const evernote::edam::EDAMSystemException& e) {
    raise_auth_error(e);
    throw;
  }
}

const std::string& EvernoteClient::user() {
  // The cache is filled only on success: if getUser throws, _user stays empty and the next call
  // asks again.
  if (!_user) _user = user_store().getUser().username;
  return *_user;
}

Store<ClientV2> EvernoteClient::user_store() const {
  return Store<ClientV2>(_get_endpoint("edam/user"), user_agent, network_error_retry_count, token,
                         options);
}

Store<NoteStoreClient> EvernoteClient::get_note_store(
    const std::optional<std::string>& shard_id) const {
  return Store<NoteStoreClient>(_get_endpoint("edam/note/" + shard_id.value_or(shard)), user_agent,
                                network_error_retry_count, token, options);
}

Store<NoteStoreClient> EvernoteClient::note_store() const { return get_note_store(); }

}  // namespace tessarch
