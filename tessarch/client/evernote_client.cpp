#include "tessarch/client/evernote_client.h"

#include <sys/utsname.h>

#include <cstdlib>
#include <mutex>

#include "tessarch/client/token_util.h"

namespace tessarch {
namespace {

std::mutex g_settings_mutex;
std::optional<std::string> g_service_host;
std::optional<std::filesystem::path> g_extra_ca_file;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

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
  return backend.rfind("china", 0) == 0 ? "YXScript Windows/603139;" : "ENScript Windows/309091;";
}

void set_service_host_override(std::optional<std::string> host) {
  std::lock_guard lock(g_settings_mutex);
  g_service_host = std::move(host);
}

std::optional<std::string> service_host_override() {
  {
    std::lock_guard lock(g_settings_mutex);
    if (g_service_host) return g_service_host;
  }
  return env_value("TESSARCH_SERVICE_HOST");
}

void set_extra_ca_file(std::optional<std::filesystem::path> pem_file) {
  std::lock_guard lock(g_settings_mutex);
  g_extra_ca_file = std::move(pem_file);
}

std::optional<std::filesystem::path> extra_ca_file() {
  {
    std::lock_guard lock(g_settings_mutex);
    if (g_extra_ca_file) return g_extra_ca_file;
  }
  auto env = env_value("TESSARCH_EXTRA_CA_FILE");
  if (!env) return std::nullopt;
  return std::filesystem::path(*env);
}

std::string device_description_for(const std::string& node) {
  std::string description = "tessarch";
  if (!node.empty()) description += " [" + node + "]";
  return description;
}

EvernoteClientBase::EvernoteClientBase(std::string backend_key) : backend(std::move(backend_key)) {
  const auto& hosts = backend_hosts();
  auto it = hosts.find(backend);
  if (it == hosts.end()) throw std::out_of_range("Unknown backend '" + backend + "'");
  service_host = service_host_override().value_or(it->second);
  user_agent = backend_user_agent(backend);
  device_description = device_description_for(node_name());
}

std::string EvernoteClientBase::_get_endpoint(const std::string& path) const {
  return "https://" + service_host + "/" + path;
}

EvernoteClient::EvernoteClient(std::string backend_name, std::string token_text, int retry_count)
    : EvernoteClientBase(std::move(backend_name)),
      token(std::move(token_text)),
      shard(get_token_shard(token)),
      network_error_retry_count(retry_count) {}

void EvernoteClient::verify_token() {
  try {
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
  if (!_user) _user = user_store().getUser().username;
  return *_user;
}

Store<ClientV2> EvernoteClient::user_store() const {
  return Store<ClientV2>(_get_endpoint("edam/user"), user_agent, network_error_retry_count, token);
}

Store<NoteStoreClient> EvernoteClient::get_note_store(
    const std::optional<std::string>& shard_id) const {
  return Store<NoteStoreClient>(_get_endpoint("edam/note/" + shard_id.value_or(shard)), user_agent,
                                network_error_retry_count, token);
}

Store<NoteStoreClient> EvernoteClient::note_store() const { return get_note_store(); }

}  // namespace tessarch
