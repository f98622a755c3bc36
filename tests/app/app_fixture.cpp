/*
 * Test helpers for the app. AppHome points HOME at its own directory before the process setup
 * runs. A few builders make notebook and note records, and make_database fills a fresh storage
 * file with them. The rest read back what a test checks: log text, the messages in a text box with
 * their time prefix removed, and the files below a directory.
 */
#include "tests/app/app_fixture.h"

#include <QRegularExpression>
#include <algorithm>
#include <fstream>

#include "app/main_startup.h"
#include "tessarch/storage/cli_app_storage.h"
#include "tessarch/storage/note_storage.h"
#include "tests/support/fake_service.h"

namespace apptest {

AppHome::AppHome() {
  // HOME is set before init_process, so whatever that setup reads from HOME finds this test's
  // directory.
  qputenv("HOME", dir_.path().toUtf8());
  zettlox::init_process();
}

AppHome::~AppHome() = default;

std::filesystem::path AppHome::home() const { return dir_.path().toStdString(); }

std::string AppHome::log_text() const { return file_bytes(log_file()); }

evernote::edam::Notebook notebook(const std::string& guid, const std::string& name,
                                  const std::string& stack) {
  evernote::edam::Notebook nb;
  nb.__set_guid(guid);
  nb.__set_name(name);
  // An empty stack leaves the field unset rather than setting an empty name.
  if (!stack.empty()) nb.__set_stack(stack);
  return nb;
}

evernote::edam::Note note(const std::string& guid, const std::string& notebook_guid,
                          const std::string& title, bool active, const std::string& content) {
  evernote::edam::Note n;
  n.__set_guid(guid);
  n.__set_notebookGuid(notebook_guid);
  n.__set_title(title);
  n.__set_active(active);
  n.__set_content(content);
  // Every note gets the same fixed created and updated times, so only the caller's arguments
  // differ between notes.
  n.__set_created(1600000000000);
  n.__set_updated(1600000000000);
  return n;
}

void make_database(const std::filesystem::path& path,
                   const std::vector<evernote::edam::Notebook>& notebooks,
                   const std::vector<evernote::edam::Note>& notes,
                   const std::map<std::string, std::string>& settings) {
  auto storage = tessarch::initialize_storage(path, false);
  storage.notebooks().add_notebooks(notebooks);
  for (const auto& n : notes) storage.notes().add_note(n);
  for (const auto& [name, value] : settings) storage.config().set_config_value(name, value);
}

ServiceHome::ServiceHome() { home.connection = fake.client_options(); }

QStringList lines(const QPlainTextEdit* textbox) {
  QString text = textbox->toPlainText();
  // Without this, an empty box would split into one empty line.
  if (text.isEmpty()) return {};
  return text.split(QLatin1Char('\n'));
}

QStringList messages(const QPlainTextEdit* textbox) {
  static const QRegularExpression prefix(
      QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} -> "));
  QStringList result;
  for (const auto& line : lines(textbox)) {
    auto match = prefix.match(line);
    // A line without the time prefix is kept whole.
    result << (match.hasMatch() ? line.mid(match.capturedLength()) : line);
  }
  return result;
}

bool wait_for_message(const QPlainTextEdit* textbox, const QString& message, int timeout_ms) {
  // Polls until some whole message equals the text exactly; returns false when the timeout passes
  // first.
  return QTest::qWaitFor([&] { return messages(textbox).contains(message); }, timeout_ms);
}

std::vector<std::string> files_below(const std::filesystem::path& dir, const std::string& ext) {
  std::vector<std::string> found;
  // A missing directory gives an empty list; ext must include the dot, because path::extension
  // returns it with one.
  if (!std::filesystem::exists(dir)) return found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file() && entry.path().extension() == ext) {
      found.push_back(std::filesystem::relative(entry.path(), dir).generic_string());
    }
  }
  // Sorted, so the order does not depend on the order of the directory walk.
  std::sort(found.begin(), found.end());
  return found;
}

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  // Not recursive, and unlike files_below, a missing directory throws.
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace apptest
