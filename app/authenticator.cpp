#include "app/authenticator.h"

#include <QList>
#include <QString>
#include <filesystem>
#include <system_error>

#include "app/config.h"
#include "tessarch/core/config_defaults.h"
#include "tessarch/core/errors.h"
#include "tessarch/core/logging.h"
#include "tessarch/ops/cli_app.h"

namespace zettlox {

Authenticator::Authenticator(const std::string& typed, tessarch::ConnectionOptions connection_)
    : token(check_token(typed)), connection(std::move(connection_)) {}

std::string Authenticator::check_token(const std::string& token) {
  // Characters are counted as code points, not as UTF-16 units.
  if (QString::fromStdString(token).trimmed().toUcs4().size() > 1) return token;
  throw tessarch::ValueError("Invalid token");
}

namespace {

// The arguments both engine operations take, from the settings; the token is
// never empty here, so the sign-in values are never used.
template <typename Options>
Options sign_in_options(const std::string& token) {
  const auto& settings = tessarch::config_defaults();
  Options options;
  options.database = settings.get_str(config::DATABASE_NAME);
  options.auth_user = std::string();
  options.auth_password = std::string();
  options.auth_is_oauth = false;
  options.auth_oauth_port = static_cast<int>(settings.get_int("OAUTH_LOCAL_PORT"));
  options.auth_oauth_host = settings.get_str("OAUTH_HOST");
  options.auth_token = token;
  options.network_retry_count = static_cast<int>(settings.get_int("NETWORK_ERROR_RETRY_COUNT"));
  return options;
}

}  // namespace

void Authenticator::init_db() const {
  auto options = sign_in_options<tessarch::cli_app::InitDbOptions>(token);
  options.force = false;
  options.backend = tessarch::config_defaults().get_str(config::BACKEND);
  tessarch::cli_app::init_db(options, connection);
}

void Authenticator::reauth() const {
  tessarch::cli_app::reauth(sign_in_options<tessarch::cli_app::ReauthOptions>(token), connection);
}

AuthenticatorWorker::AuthenticatorWorker(std::string typed, std::shared_ptr<spdlog::logger> log,
                                         tessarch::ConnectionOptions connection_)
    : StoppableJob(std::move(log)), token(std::move(typed)), connection(std::move(connection_)) {}

AuthenticatorWorker::~AuthenticatorWorker() = default;

bool AuthenticatorWorker::sign_in() {
  try {
    tessarch::StopScope scope(stop_signal);
    // Stopped before the pool picked it up: not even the token check.
    stop_signal->throw_if_stopped();
    Authenticator authenticator(token, connection);
    // Whether anything is at the path when the sign-in starts decides between
    // creating and refreshing.
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(config::get_str(config::DATABASE_NAME), ec);
    if (status.type() == std::filesystem::file_type::not_found) {
      authenticator.init_db();
    } else {
      authenticator.reauth();
    }
    return true;
  } catch (const tessarch::OperationStopped&) {
    throw;
  } catch (const std::exception& e) {
    tessarch::logging::log_failure(*logger, spdlog::level::err, e.what(), e);
  } catch (...) {
    tessarch::logging::log_current_failure(*logger, spdlog::level::err, "Sign-in failed");
  }
  return false;
}

void AuthenticatorWorker::run() {
  bool succeeded = false;
  try {
    succeeded = sign_in();
  } catch (const tessarch::OperationStopped&) {
    logger->info("Sign-in stopped on request");
    Q_EMIT signals->stopped();
    return;
  }
  Q_EMIT signals->finished(succeeded);
}

}  // namespace zettlox
