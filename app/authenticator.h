#pragma once
// Sign-in with a developer token: the token check and the engine's create or
// token-refresh operation with the application's settings (Authenticator),
// and the job that runs them off the GUI thread (AuthenticatorWorker).
//
// Authenticator runs on its caller's thread and writes no log lines; its
// engine calls block while the token is verified over the network (with the
// call layer's retries and time-outs, for minutes when the service stalls).

#include <spdlog/logger.h>

#include <QObject>
#include <memory>
#include <string>

#include "app/job.h"
#include "tessarch/client/connection_options.h"

namespace zettlox {

class Authenticator {
 public:
  // Stores check_token(token); a token that fails the check fails the
  // construction. The engine operations reach the service as `connection`
  // says.
  Authenticator(const std::string& token, tessarch::ConnectionOptions connection);

  // The token unchanged when more than one character remains after trimming
  // white space from both ends; otherwise tessarch::ValueError "Invalid token".
  static std::string check_token(const std::string& token);

  // tessarch::cli_app::init_db / reauth on DATABASE_NAME with `token`; every
  // other argument comes from config_defaults() at the time of the call.
  void init_db() const;
  void reauth() const;

  std::string token;
  tessarch::ConnectionOptions connection;
};

// The outcome carrier of a sign-in job. Made by the job on the GUI thread, so
// its emissions from the job's thread arrive queued there. Exactly one of the
// two signals is emitted, as the job's last step.
class SignInSignals : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 Q_SIGNALS:
  // The sign-in ended; a failure has been logged.
  void finished(bool succeeded);
  // The sign-in gave up on a stop request; nothing was created or stored.
  void stopped();
};

// One sign-in: checks the token, then creates the database when nothing
// exists at DATABASE_NAME, else refreshes its token. A failure of any kind is
// logged at ERROR under `logger` (its text, then its trace).
//
// Threads: made on the GUI thread, run once on a pool thread; the pool must
// not own it (setAutoDelete(false)). Its stop signal is current on the job's
// thread, so a stop request ends a service call in flight, a pause between
// network retries, or a database creation before it is published: the job
// then ends within about a second with an INFO record and `stopped`.
class AuthenticatorWorker : public StoppableJob<SignInSignals> {
 public:
  AuthenticatorWorker(std::string token, std::shared_ptr<spdlog::logger> logger,
                      tessarch::ConnectionOptions connection);
  ~AuthenticatorWorker() override;

  void run() override;
  const std::string token;
  const tessarch::ConnectionOptions connection;

 private:
  bool sign_in();
};

}  // namespace zettlox
