/*
 * Implements the sync test fixture: a progress sink whose text outlives each stream handed to the
 * synchroniser, a scan of that text for position marks, and helpers that build a seeded database,
 * a client that has already read its user, and a synchroniser wired to that sink. SetUp must run
 * first, since it initialises HTTP and takes the token that make_database and make_client put to
 * use. The read helpers open the database read-only on a connection of their own, apart from any
 * storage the test holds.
 */
#include "tests/engine/sync/sync_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <cctype>

#include "tessarch/client/evernote_client.h"
#include "tessarch/client/evernote_client_util.h"
#include "tessarch/client/http_transport.h"

namespace synctest {

namespace {

// Has no buffer of its own, so every character goes through overflow or xsputn straight into the
// shared string and nothing is left pending when a stream is destroyed.
class AppendBuf : public std::streambuf {
 public:
  explicit AppendBuf(std::shared_ptr<std::string> text) : text_(std::move(text)) {}

 protected:
  // An eof argument appends nothing; returning a non-eof character tells the stream the write
  // succeeded.
  int_type overflow(int_type ch) override {
    if (ch != traits_type::eof()) text_->push_back(static_cast<char>(ch));
    return ch;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    text_->append(s, static_cast<std::size_t>(n));
    return n;
  }

 private:
  std::shared_ptr<std::string> text_;
};

class AppendStream : public std::ostream {
 public:
  // The base is built with a null buffer because buf_ is constructed only after the base; rdbuf
  // attaches it once it exists.
  explicit AppendStream(std::shared_ptr<std::string> text)
      : std::ostream(nullptr), buf_(std::move(text)) {
    rdbuf(&buf_);
  }

 private:
  AppendBuf buf_;
};

}  // namespace

// Each call gives a new stream appending to the same text_, so text() keeps what every earlier
// stream wrote.
std::unique_ptr<std::ostream> SharedText::stream() { return std::make_unique<AppendStream>(text_); }

std::vector<std::string> SharedText::positions() const {
  // Every "<digits>/<digits>" in the rendered text.
  std::vector<std::string> out;
  const std::string& t = *text_;
  auto digit = [&](std::size_t i) {
    return i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]));
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    // A digit preceded by a digit continues a run, so a match starts only at a number's first
    // digit; for "12/345 done", i=0 gives j=2 at '/', k=5, and "12/345" is pushed.
    if (!digit(i) || (i > 0 && digit(i - 1))) continue;
    std::size_t j = i;
    while (digit(j)) ++j;
    // The slash must be followed by a digit, so "7/" and "7/x" are skipped.
    if (j >= t.size() || t[j] != '/' || !digit(j + 1)) continue;
    std::size_t k = j + 1;
    while (digit(k)) ++k;
    out.push_back(t.substr(i, k - i));
    // Resumes after the match (the loop's ++ lands on k), so the digits after the slash are not
    // scanned again as a new start.
    i = k - 1;
  }
  return out;
}

tessarch::ConnectionOptions SyncTest::options_for(const testsupport::FakeService& fake) {
  tessarch::ConnectionOptions o = fake.client_options();
  // A short pause keeps tests that provoke retries fast.
  o.network_retry_pause = std::chrono::milliseconds(5);
  return o;
}

void SyncTest::SetUp() {
  tessarch::http_global_init();
  token = service.developer_token();
}

std::filesystem::path SyncTest::make_database(const std::string& name) {
  auto path = dir / name;
  tessarch::initialize_db(path);
  tessarch::SqliteStorage storage(path);
  auto config = storage.config();
  // Written through the storage's config after initialize_db; the auth token is the one SetUp
  // took.
  config.set_config_value("DB_VERSION", "5");
  config.set_config_value("USN", "0");
  config.set_config_value("auth_token", token);
  config.set_config_value("user", account.username());
  config.set_config_value("backend", "china");
  return path;
}

std::unique_ptr<tessarch::EvernoteClientSync> SyncTest::make_client(int max_chunk_results) {
  return make_client_for(token, max_chunk_results);
}

std::unique_ptr<tessarch::EvernoteClientSync> SyncTest::make_client_for(const std::string& tok,
                                                                        int max_chunk_results) {
  auto client =
      std::make_unique<tessarch::EvernoteClientSync>("china", tok, 3, max_chunk_results, options);
  client->user();
  return client;
}

std::unique_ptr<tessarch::NoteSynchronizer> SyncTest::make_synchronizer(
    tessarch::EvernoteClientSync& client, tessarch::SqliteStorage& storage, int workers,
    std::int64_t budget_mb) {
  auto sync = std::make_unique<tessarch::NoteSynchronizer>(client, storage, workers, budget_mb);
  // A factory: each display asks for a new stream, all appending to the fixture's progress text.
  sync->progress_output = [this] { return progress.stream(); };
  return sync;
}

void SyncTest::run_sync(tessarch::SqliteStorage& storage, int max_chunk_results) {
  auto client = make_client(max_chunk_results);
  // The client lives only for this call, so each run uses a new one.
  make_synchronizer(*client, storage)->sync();
}

DatabaseContents SyncTest::read_contents(const std::filesystem::path& db) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  DatabaseContents c;
  {
    SQLite::Statement q(conn, "select guid, name, stack from notebooks order by guid");
    while (q.executeStep()) {
      c.notebooks.push_back({q.getColumn(0).getString(), q.getColumn(1).getString(),
                             q.getColumn(2).isNull() ? "<null>" : q.getColumn(2).getString()});
    }
  }
  {
    SQLite::Statement q(conn,
                        "select guid, notebook_guid, usn from notebooks_linked order by guid");
    while (q.executeStep()) {
      c.notebooks_linked.push_back(
          {q.getColumn(0).getString(), q.getColumn(1).getString(), q.getColumn(2).getString()});
    }
  }
  {
    SQLite::Statement q(
        conn, "select guid, title, notebook_guid, is_active, raw_note from notes order by guid");
    while (q.executeStep()) {
      NoteRow row;
      row.guid = q.getColumn(0).getString();
      row.title = q.getColumn(1).getString();
      row.notebook_guid = q.getColumn(2).getString();
      // NULL columns leave is_active and raw_note empty; an empty raw_note is what scheduled_count
      // counts.
      if (!q.getColumn(3).isNull()) row.is_active = q.getColumn(3).getInt();
      if (!q.getColumn(4).isNull()) {
        const auto& col = q.getColumn(4);
        // The blob is copied with its byte count, so zero bytes inside it are kept.
        row.raw_note = std::string(static_cast<const char*>(col.getBlob()),
                                   static_cast<std::size_t>(col.getBytes()));
      }
      c.notes.push_back(std::move(row));
    }
  }
  {
    SQLite::Statement q(conn, "select name, value from config order by name");
    while (q.executeStep())
      c.config.push_back({q.getColumn(0).getString(), q.getColumn(1).getString()});
  }
  return c;
}

std::size_t count_prefix(const testsupport::LogCapture& log, const std::string& prefix) {
  const std::vector<std::string> records = log.records();
  return static_cast<std::size_t>(
      std::count_if(records.begin(), records.end(),
                    [&](const std::string& r) { return r.rfind(prefix, 0) == 0; }));
}

std::int64_t SyncTest::stored_count(const std::filesystem::path& db) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  return conn.execAndGet("select count(*) from notes where raw_note is not null").getInt64();
}

std::int64_t SyncTest::scheduled_count(const std::filesystem::path& db) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  return conn.execAndGet("select count(*) from notes where raw_note is null").getInt64();
}

std::string SyncTest::config_value(const std::filesystem::path& db, const std::string& name) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(conn, "select value from config where name=?");
  q.bind(1, name);
  // "<missing>" tells an absent row apart from an empty value.
  return q.executeStep() ? q.getColumn(0).getString() : "<missing>";
}

}  // namespace synctest
