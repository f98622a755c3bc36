#pragma once
// Process-wide logging. Every module logs under its own named logger; all of
// them write to one shared destination to which the application attaches its
// sinks. Lines read "LEVEL:logger:message" with Python-style level names.
//
// Thread-safe: loggers may be fetched and used from any thread.

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <exception>
#include <memory>
#include <string>

namespace tessarch::logging {

// The logger of that name, made on first use and attached to the shared
// destination at the current process-wide level.
std::shared_ptr<spdlog::logger> get(const std::string& name);

// Attach or detach a sink. Attached sinks get the "LEVEL:logger:message" form.
void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);

// The level of every logger, present and future. Default: WARNING.
void set_level(spdlog::level::level_enum level);
spdlog::level::level_enum level();

// "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL".
const char* level_name(spdlog::level::level_enum level);

// The kind (demangled type name) of a failure.
std::string failure_kind(const std::exception& e);

// Log a message followed by the failure's traceback: the chain of calls,
// outermost first (see format_traceback in stack_trace.h), then one line with
// the failure's kind and text. The chain is the one taken where the failure
// was made for our own kinds (TracedFailure), and the caller's for any other.
// Nothing is looked up when the level is not logged.
void log_failure(spdlog::logger& logger, spdlog::level::level_enum level,
                 const std::string& message, const std::exception& e);
// The same for the failure currently being handled (inside a catch block).
void log_current_failure(spdlog::logger& logger, spdlog::level::level_enum level,
                         const std::string& message);

}  // namespace tessarch::logging
