/*
 * Helpers for the storage tests: where test data lives and how to read it, builders for notebook
 * and note objects, and scalar and schema queries run on a connection the test holds. The builders
 * use the generated __set_ calls so that each field counts as set, which the equality checks and
 * the stored encoding then see. schema_objects lists what a database holds, and the tests compare
 * that list with full_schema.
 */
#pragma once
// Small helpers shared by the note database suites.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "edam/Types_types.h"
#include "tessarch/storage/note_storage.h"

namespace storagetest {

inline std::filesystem::path data_file(const std::string& name) {
  // The environment variable wins when set; otherwise the relative path resolves against the
  // working directory the tests run in.
  const char* dir = std::getenv("ZETTLOX_TEST_DATA");
  return std::filesystem::path(dir ? dir : "tests/data") / name;
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened leaves the stream failed, so the result is an empty string rather
  // than an error.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline evernote::edam::Notebook notebook(const std::string& guid, const std::string& name) {
  evernote::edam::Notebook nb;
  nb.__set_guid(guid);
  nb.__set_name(name);
  return nb;
}

inline evernote::edam::Note note(const std::string& guid, const std::string& title,
                                 const std::string& notebook_guid, bool active = true) {
  // The content wraps the title, so notes with different titles also differ in content and in
  // their packed size.
  evernote::edam::Note n;
  n.__set_guid(guid);
  n.__set_title(title);
  n.__set_notebookGuid(notebook_guid);
  n.__set_active(active);
  n.__set_content("<en-note>" + title + "</en-note>");
  return n;
}

// The sequence is taken by value and read once, so the caller moves it in or passes a fresh one.
inline std::vector<std::string> titles(tessarch::NoteSequence seq) {
  std::vector<std::string> out;
  for (const auto& n : seq) out.push_back(n.title);
  return out;
}

// One scalar from a query on a connection of the test's own.
inline std::string query_text(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement stmt(db, sql);
  // These markers keep a missing row and a NULL apart from a real empty string.
  if (!stmt.executeStep()) return "<no row>";
  if (stmt.getColumn(0).isNull()) return "<null>";
  return stmt.getColumn(0).getString();
}

inline long long query_int(SQLite::Database& db, const std::string& sql) {
  SQLite::Statement stmt(db, sql);
  // Meant for queries such as count(*) or max() that always yield exactly one row.
  stmt.executeStep();
  return stmt.getColumn(0).getInt64();
}

// "type name" of every schema object, tables and indexes.
inline std::set<std::string> schema_objects(SQLite::Database& db) {
  std::set<std::string> out;
  // Names starting with sqlite_ are SQLite's own objects, such as autoindexes, and are left out so
  // only the schema's tables and indexes are compared.
  SQLite::Statement stmt(db, "select type, name from sqlite_master where name not like 'sqlite_%'");
  while (stmt.executeStep())
    out.insert(stmt.getColumn(0).getString() + " " + stmt.getColumn(1).getString());
  return out;
}

// The expected set is built once, on the first call, and shared by every test that checks the
// schema.
inline const std::set<std::string>& full_schema() {
  // clang-format off
  static const std::set<std::string> s{
      "table notebooks", "table notebooks_linked", "table notes", "table notes_previous",
      "table config", "index idx_notes", "index idx_notes_title", "index idx_notebooks_linked",
      "index idx_notes_raw_null"};
  // clang-format on
  return s;
}

}  // namespace storagetest
