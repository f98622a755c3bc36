/*
 * Tests the logging layer through a capture that stores each line as LEVEL:logger:message: the
 * level names, filtering by level, and the traceback text that log_failure and log_current_failure
 * append. Exceptions the engine raises itself carry the chain of calls recorded where they were
 * thrown, even when they are logged on another thread. Any other exception gets the chain of the
 * frame that caught it. call_line finds a frame by its "  at " prefix, and the noinline helpers
 * give fixed frames to search for.
 */
#include "tessarch/core/logging.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "tessarch/core/log_util.h"
#include "tessarch/core/stop_signal.h"
#include "tests/support/log_capture.h"

namespace {

// spdlog's warn and critical levels print as WARNING and CRITICAL. Format arguments are expanded
// before capture, so "i {}" with 1 gives "i 1".
TEST(Logging, LineFormAndLevelNames) {
  testsupport::LogCapture capture(spdlog::level::debug);
  auto log = tessarch::logging::get("tessarch.test");
  log->debug("d");
  log->info("i {}", 1);
  log->warn("w");
  log->error("e");
  log->critical("c");
  EXPECT_EQ(capture.records(),
            (std::vector<std::string>{"DEBUG:tessarch.test:d", "INFO:tessarch.test:i 1",
                                      "WARNING:tessarch.test:w", "ERROR:tessarch.test:e",
                                      "CRITICAL:tessarch.test:c"}));
}

// Splits a record on newlines; getline stops at the end of input, so a trailing newline adds no
// empty last line.
std::vector<std::string> lines_of(const std::string& record) {
  std::vector<std::string> lines;
  std::istringstream in(record);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the first line that names `function` as a call, or -1.
long call_line(const std::vector<std::string>& lines, const std::string& function) {
  // rfind from position 0 only tests for a prefix. A frame matches when its line starts with "  at
  // " followed by the given text, so "tessarch::logging::" matches any frame in that namespace.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("  at " + function, 0) == 0) return static_cast<long>(i);
  }
  return -1;
}

// noinline keeps this function as its own frame so traces can be searched for it. throw_if_stopped
// throws OperationStopped at once, because the stop was requested just before.
[[gnu::noinline]] void stop_the_run(tessarch::StopSignal& signal) {
  signal.request_stop();
  signal.throw_if_stopped();
  asm volatile("");  // keeps the call above from becoming a tail call
}

// A plain standard exception thrown from its own frame, carrying no chain recorded by the engine.
[[gnu::noinline]] void fail_in_a_library() { throw std::runtime_error("boom"); }

// The capture starts at info, so the debug line is dropped and the only record is the error. For
// this foreign exception the chain ends at TestBody, the frame that caught it, which sits
// second-last, just above the exception line. No frame of the logging code itself may appear.
TEST(Logging, LevelFiltersAndFailureTrace) {
  testsupport::LogCapture capture(spdlog::level::info);
  auto log = tessarch::logging::get("syncer");
  log->debug("hidden");
  try {
    fail_in_a_library();
  } catch (...) {
    tessarch::logging::log_current_failure(*log, spdlog::level::err, "failed");
  }
  ASSERT_EQ(capture.records().size(), 1u);
  // A foreign failure has no chain of its own: it is the one of the catch.
  const auto lines = lines_of(capture.records()[0]);
  ASSERT_GE(lines.size(), 4u) << capture.records()[0];
  EXPECT_EQ(lines.front(), "ERROR:syncer:failed");
  EXPECT_EQ(lines[1], "Traceback (most recent call last, up to where it was caught):");
  EXPECT_EQ(lines.back(), "std::runtime_error: boom");
  const std::string test_body =
      "(anonymous namespace)::Logging_LevelFiltersAndFailureTrace_Test::TestBody()";
  EXPECT_EQ(call_line(lines, test_body), static_cast<long>(lines.size()) - 2)
      << capture.records()[0];
  EXPECT_EQ(call_line(lines, "tessarch::logging::"), -1);
  // Every line between the header and the final exception line must be a frame line.
  for (std::size_t i = 2; i + 1 < lines.size(); ++i)
    EXPECT_EQ(lines[i].rfind("  at ", 0), 0u) << lines[i];
}

// Our own failure carries the chain of calls where it was raised, outermost
// first, down to the engine function that raised it; the calls of the tracing
// and of the failure's constructors are left out.
TEST(Logging, OwnFailureCarriesTheChainWhereItWasRaised) {
  // Frames run outermost first: TestBody must come after the header, the helper after TestBody,
  // and throw_if_stopped last. Each frame carries its source file and line in parentheses.
  testsupport::LogCapture capture(spdlog::level::info);
  auto log = tessarch::logging::get("tessarch.test");
  tessarch::StopSignal signal;
  try {
    stop_the_run(signal);
  } catch (const tessarch::OperationStopped& e) {
    tessarch::logging::log_failure(*log, spdlog::level::err, "stopped", e);
  }
  ASSERT_EQ(capture.records().size(), 1u);
  const std::string record = capture.records()[0];
  const auto lines = lines_of(record);
  ASSERT_GE(lines.size(), 5u) << record;
  EXPECT_EQ(lines.front(), "ERROR:tessarch.test:stopped");
  EXPECT_EQ(lines[1], "Traceback (most recent call last):");
  EXPECT_EQ(lines.back(), "tessarch::OperationStopped: The operation was stopped");

  const long test_body = call_line(
      lines,
      "(anonymous namespace)::Logging_OwnFailureCarriesTheChainWhereItWasRaised_Test::TestBody()");
  const long helper =
      call_line(lines, "(anonymous namespace)::stop_the_run(tessarch::StopSignal&)");
  const long raiser = call_line(lines, "tessarch::StopSignal::throw_if_stopped() const");
  EXPECT_GT(test_body, 1) << record;
  EXPECT_GT(helper, test_body) << record;
  EXPECT_EQ(raiser, static_cast<long>(lines.size()) - 2) << record;  // the innermost call
  EXPECT_NE(lines[raiser].find("(tessarch/core/stop_signal.cpp:"), std::string::npos) << record;
  EXPECT_NE(lines[helper].find("(tests/engine/core/logging_test.cpp:"), std::string::npos)
      << record;
  // The code that records the chain, a type named TracedFailure and OperationStopped's own
  // members, must leave no trace in the text.
  EXPECT_EQ(record.find("TracedFailure"), std::string::npos) << record;
  EXPECT_EQ(record.find("OperationStopped::"), std::string::npos) << record;
  // main appears at index 2, directly under the two header lines, so no start-up frame precedes
  // it.
  EXPECT_EQ(call_line(lines, "main"), 2) << record;  // nothing outside main
}

// A failure that is not logged is never looked up, and the lookup does not
// depend on the thread that made the failure.
TEST(Logging, FailureFromAnotherThreadKeepsItsChain) {
  // The worker logs at info while the capture starts at warn. Exactly one record is expected: the
  // error logged on the main thread.
  testsupport::LogCapture capture(spdlog::level::warn);
  auto log = tessarch::logging::get("tessarch.test");
  std::exception_ptr failure;
  std::thread([&] {
    tessarch::StopSignal signal;
    try {
      stop_the_run(signal);
    } catch (...) {
      // Kept so the main thread can rethrow the worker's exception after the join.
      failure = std::current_exception();
      tessarch::logging::log_current_failure(*log, spdlog::level::info, "not written");
    }
  }).join();
  try {
    std::rethrow_exception(failure);
  } catch (...) {
    tessarch::logging::log_current_failure(*log, spdlog::level::err, "from a worker");
  }
  ASSERT_EQ(capture.records().size(), 1u);
  const auto lines = lines_of(capture.records()[0]);
  EXPECT_EQ(lines[1], "Traceback (most recent call last):");
  EXPECT_GE(call_line(lines, "(anonymous namespace)::stop_the_run(tessarch::StopSignal&)"), 2)
      << capture.records()[0];
  // This test's TestBody frame never ran on the worker, so its absence shows the chain printed is
  // the one recorded at the throw, not one taken at the rethrow.
  EXPECT_EQ(
      call_line(
          lines,
          "(anonymous namespace)::Logging_FailureFromAnotherThreadKeepsItsChain_Test::TestBody()"),
      -1)
      << capture.records()[0];  // the worker's chain, not the one of the rethrow
}

// A note is marked DELETED both when active is unset and when it is false. Titles are quoted
// without escaping, so quotes and brackets inside them pass through unchanged. A notebook shows
// its stack only when the stack is set and non-empty.
TEST(LogUtil, NoteAndNotebookTexts) {
  evernote::edam::Note note;
  note.__set_title("Plan");
  note.__set_guid("g1");
  note.__set_notebookGuid("k9");
  EXPECT_EQ(tessarch::log_format_note(note), "'Plan' [g1], notebook_id [k9], DELETED");
  note.__set_active(false);
  EXPECT_EQ(tessarch::log_format_note(note), "'Plan' [g1], notebook_id [k9], DELETED");
  note.__set_active(true);
  EXPECT_EQ(tessarch::log_format_note(note), "'Plan' [g1], notebook_id [k9]");
  note.__set_title("it's [x]");
  EXPECT_EQ(tessarch::log_format_note(note), "'it's [x]' [g1], notebook_id [k9]");

  evernote::edam::Notebook nb;
  nb.__set_name("Work");
  nb.__set_guid("b7");
  EXPECT_EQ(tessarch::log_format_notebook(nb), "'Work' [b7]");
  nb.__set_stack("");
  EXPECT_EQ(tessarch::log_format_notebook(nb), "'Work' [b7]");
  nb.__set_stack("Office");
  EXPECT_EQ(tessarch::log_format_notebook(nb), "'Work' [b7], stack 'Office'");
}

}  // namespace
