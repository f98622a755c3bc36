#pragma once
// Shared fixtures of the application's Qt Test suites: a fresh home directory
// with the application's start-up on it and the connection options its
// windows are made with, note databases built directly, the fake service
// wired in through those options, and the lines of a job window.

#include <QApplication>
#include <QPlainTextEdit>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "edam/Types_types.h"
#include "tessarch/client/connection_options.h"
#include "tests/support/fake_service.h"

namespace apptest {

// A new temporary HOME (set in the environment) and init_process() on it.
class AppHome {
 public:
  AppHome();
  ~AppHome();
  AppHome(const AppHome&) = delete;
  AppHome& operator=(const AppHome&) = delete;

  std::filesystem::path home() const;
  std::filesystem::path datadir() const { return home() / "zettlox"; }
  std::filesystem::path database() const { return datadir() / "evernote.db"; }
  std::filesystem::path output() const { return datadir() / "output"; }
  std::filesystem::path log_file() const { return datadir() / ".log"; }
  // The whole log file as it is now.
  std::string log_text() const;

  // What the windows of a test are made with: the defaults (no environment
  // read), or the fake service's once a ServiceHome points them at it.
  tessarch::ConnectionOptions connection;

 private:
  QTemporaryDir dir_;
};

evernote::edam::Notebook notebook(const std::string& guid, const std::string& name,
                                  const std::string& stack = "");
evernote::edam::Note note(const std::string& guid, const std::string& notebook_guid,
                          const std::string& title, bool active = true,
                          const std::string& content = "<en-note>text</en-note>");

// A note database at `path` with the given rows (settings rows too).
void make_database(const std::filesystem::path& path,
                   const std::vector<evernote::edam::Notebook>& notebooks,
                   const std::vector<evernote::edam::Note>& notes = {},
                   const std::map<std::string, std::string>& settings = {});

// A running fake service and a fresh home whose connection options point at
// it (host and trust anchor).
struct ServiceHome {
  ServiceHome();
  testsupport::FakeService fake;
  AppHome home;
};

// Every line of the text box.
QStringList lines(const QPlainTextEdit* textbox);
// The lines with their time prefix "YYYY-MM-DD HH:MM:SS -> " removed; a line
// without a well-formed prefix is kept whole, so comparisons show it.
QStringList messages(const QPlainTextEdit* textbox);
// Waits until some line's message equals `message`.
bool wait_for_message(const QPlainTextEdit* textbox, const QString& message,
                      int timeout_ms = 20000);

// Files below `dir` with the extension, sorted, as paths relative to `dir`.
std::vector<std::string> files_below(const std::filesystem::path& dir, const std::string& ext);
// The names of the entries directly in `dir` (a database being made shows
// here by its temporary).
std::set<std::string> names_in(const std::filesystem::path& dir);
// The whole file's bytes; empty when it cannot be read.
std::string file_bytes(const std::filesystem::path& path);

}  // namespace apptest

// A test main that points HOME at a temporary directory before the Qt
// application (or anything else) reads it.
#define APPTEST_MAIN(TestClass)                    \
  int main(int argc, char** argv) {                \
    QTemporaryDir apptest_home;                    \
    qputenv("HOME", apptest_home.path().toUtf8()); \
    QApplication app(argc, argv);                  \
    TestClass test;                                \
    return QTest::qExec(&test, argc, argv);        \
  }
