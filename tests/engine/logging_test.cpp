/*
 * Checks that a logger from tessarch::logging::get writes each record as
 * LEVEL:logger-name:message, that spdlog's warn, err and critical levels are named WARNING, ERROR
 * and CRITICAL, and that the capture's level hides lower records. log_current_failure must be
 * called while an exception is being handled, and it appends that exception's type and text on a
 * second line. The last test fixes the texts that log_format_note and log_format_notebook build.
 */
#include "tessarch/logging.h"

#include <gtest/gtest.h>

#include "tessarch/log_util.h"
#include "tests/support/log_capture.h"

namespace {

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

TEST(Logging, LevelFiltersAndFailureTrace) {
  testsupport::LogCapture capture(spdlog::level::info);
  auto log = tessarch::logging::get("syncer");
  log->debug("hidden");
  try {
    throw std::runtime_error("boom");
  } catch (...) {
    tessarch::logging::log_current_failure(*log, spdlog::level::err, "failed");
  }
  EXPECT_EQ(capture.records(), (std::vector<std::string>{"ERROR:syncer:failed\nstd::runtime_error: boom"}));
}

TEST(LogUtil, NoteAndNotebookTexts) {
  evernote::edam::Note note;
  note.__set_title("Plan");
  note.__set_guid("g1");
  note.__set_notebookGuid("k9");
  // A note whose active flag was never set counts as DELETED, the same as one set to false; only
  // true drops the suffix.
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
  // An empty stack adds nothing, just like an unset one.
  nb.__set_stack("");
  EXPECT_EQ(tessarch::log_format_notebook(nb), "'Work' [b7]");
  nb.__set_stack("Office");
  EXPECT_EQ(tessarch::log_format_notebook(nb), "'Work' [b7], stack 'Office'");
}

}  // namespace
