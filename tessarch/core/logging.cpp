/*
 * Keeps one process-wide registry of named spdlog loggers that all write through a single
 * distributing sink, which passes each line to the sinks the application attaches. get creates a
 * logger on its first request at the registry's current level. set_level changes the stored level
 * and every existing logger under the registry mutex. log_failure and log_current_failure append a
 * traceback taken from the failure itself or from the logging call.
 */
#include "tessarch/core/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <typeinfo>

#include "tessarch/core/stack_trace.h"

namespace tessarch::logging {
namespace {

class LineFormatter final : public spdlog::formatter {
 public:
  // Writes the level name, logger name and message separated by colons and ends with a newline;
  // time, thread and source location are not written.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const char* lvl = level_name(msg.level);
    dest.append(lvl, lvl + std::char_traits<char>::length(lvl));
    dest.push_back(':');
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.push_back(':');
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> destination =
      std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
  spdlog::level::level_enum level = spdlog::level::warn;
};

Registry& registry() {
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

// The chain of calls of a failure: where it was made for our own kinds, and
// where it is logged (the caller of the logging call) for any other and for
// one of ours that was made without a trace.
std::string traceback_of(const std::exception* e) {
  auto* traced = dynamic_cast<const TracedFailure*>(e);
  // A traced failure with an empty trace falls back to capturing here, and typeid(*e) gives the
  // failure's dynamic type rather than std::exception.
  if (traced != nullptr && !traced->stack_trace().empty())
    return format_traceback(traced->stack_trace(), &typeid(*e));
  return format_traceback(StackTrace::capture(), nullptr,
                          "tessarch::logging::", /*caught_here=*/true);
}

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.loggers.find(name);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(name, r.destination);
  logger->set_level(r.level);
  // Flushes after every message whatever its level, so nothing waits in a buffer.
  logger->flush_on(spdlog::level::trace);
  r.loggers.emplace(name, logger);
  return logger;
}

void add_sink(const spdlog::sink_ptr& sink) {
  // The formatter is set before the sink joins the destination, so its first line already has the
  // colon-separated form.
  sink->set_formatter(std::make_unique<LineFormatter>());
  registry().destination->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) { registry().destination->remove_sink(sink); }

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

spdlog::level::level_enum level() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.level;
}

const char* level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return "DEBUG";
    case spdlog::level::info:
      return "INFO";
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    case spdlog::level::critical:
      return "CRITICAL";
    default:
      // spdlog's off level and any other value end up here.
      return "NOTSET";
  }
}

std::string failure_kind(const std::exception& e) { return demangle(typeid(e).name()); }

void log_failure(spdlog::logger& logger, spdlog::level::level_enum level,
                 const std::string& message, const std::exception& e) {
  // Checked first, so no stack is captured or formatted for a level that would be dropped.
  if (!logger.should_log(level)) return;
  logger.log(level, "{}\n{}{}: {}", message, traceback_of(&e), failure_kind(e), e.what());
}

void log_current_failure(spdlog::logger& logger, spdlog::level::level_enum level,
                         const std::string& message) {
  try {
    // Rethrows the failure being handled; outside a catch block there is none, and std::terminate
    // is called.
    throw;
  } catch (const std::exception& e) {
    log_failure(logger, level, message, e);
  } catch (...) {
    if (!logger.should_log(level)) return;
    logger.log(level, "{}\n{}unknown failure", message, traceback_of(nullptr));
  }
}

}  // namespace tessarch::logging
