#pragma once
// A sync run's surroundings for tests: the fake service on 127.0.0.1, a new
// note database for its primary account, a verified-style client, and a
// progress sink the test can read.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "tessarch/client/evernote_client_sync.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/sync/note_synchronizer.h"
#include "tests/support/fake_service.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace synctest {

// An output stream whose text stays readable after the stream is gone.
class SharedText {
 public:
  std::unique_ptr<std::ostream> stream();
  std::string text() const { return *text_; }
  void clear() { text_->clear(); }
  // The "position/length" marks the displays have rendered, in order.
  std::vector<std::string> positions() const;

 private:
  std::shared_ptr<std::string> text_ = std::make_shared<std::string>();
};

// A resource of the given bytes (an image type).
inline testsupport::FakeResource resource(std::string data, std::string mime = "image/png") {
  testsupport::FakeResource r;
  r.data = std::move(data);
  r.mime = std::move(mime);
  return r;
}

// The captured records that start with `prefix`.
std::size_t count_prefix(const testsupport::LogCapture& log, const std::string& prefix);

// The record the note database writes once a note is stored.
inline const std::string kNoteStored = "DEBUG:tessarch.note_storage:Added note [";

// One row of `notes` as stored.
struct NoteRow {
  std::string guid;
  std::string title;
  std::string notebook_guid;
  std::optional<int> is_active;
  std::optional<std::string> raw_note;
  bool operator==(const NoteRow&) const = default;
};

// Everything a sync writes, for comparing two databases.
struct DatabaseContents {
  std::vector<std::vector<std::string>> notebooks;         // guid, name, stack|"<null>"
  std::vector<std::vector<std::string>> notebooks_linked;  // guid, notebook_guid, usn
  std::vector<NoteRow> notes;                              // by guid
  std::vector<std::vector<std::string>> config;            // name, value
  bool operator==(const DatabaseContents&) const = default;
};

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A new database for the primary account, at `name` in the temp dir, with
  // the settings rows of a freshly created one (USN "0").
  std::filesystem::path make_database(const std::string& name = "evernote.db");
  // A client for the primary account (its user already read, as the
  // clients that are opened for a run have), 3 network attempts, reaching
  // the service with `options`.
  std::unique_ptr<tessarch::EvernoteClientSync> make_client(int max_chunk_results = 200);
  std::unique_ptr<tessarch::EvernoteClientSync> make_client_for(const std::string& token,
                                                                int max_chunk_results = 200);
  // A synchroniser writing its displays to `progress`.
  std::unique_ptr<tessarch::NoteSynchronizer> make_synchronizer(
      tessarch::EvernoteClientSync& client, tessarch::SqliteStorage& storage, int workers = 5,
      std::int64_t budget_mb = 256);

  // One whole run with a new client (as each run of the application has)
  // and a new synchroniser.
  void run_sync(tessarch::SqliteStorage& storage, int max_chunk_results = 200);

  static DatabaseContents read_contents(const std::filesystem::path& db);
  static std::int64_t stored_count(const std::filesystem::path& db);     // raw_note not null
  static std::int64_t scheduled_count(const std::filesystem::path& db);  // raw_note null
  static std::string config_value(const std::filesystem::path& db, const std::string& name);

  // The fake's options, with 5 ms between retried calls.
  static tessarch::ConnectionOptions options_for(const testsupport::FakeService& fake);

  testsupport::FakeService service;
  // Made anew for every test; a test changes it before it makes its clients.
  tessarch::ConnectionOptions options = options_for(service);
  testsupport::FakeAccount& account = service.account();
  std::string token;
  testsupport::TempDir dir;
  SharedText progress;
};

}  // namespace synctest
