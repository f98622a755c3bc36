/*
 * Builds a fake account for the sync benchmarks that comes out the same on every run. text and
 * noise make note bodies and resource bytes from a generator the caller passes in.
 * fill_sync_account draws everything from one generator seeded at 42. make_sync_database writes
 * the settings rows a new database needs for that account.
 */
#include "bench/bench_account.h"

#include <cstdint>
#include <vector>

#include "tessarch/storage/note_storage.h"

namespace bench {
namespace {

const char* const kWords[] = {
    "meeting", "project", "notes",    "the",      "and",     "of",      "budget", "review",
    "draft",   "client",  "schedule", "deadline", "summary", "action",  "items",  "follow",
    "up",      "with",    "team",     "design",   "report",  "archive", "travel", "receipt",
    "recipe",  "idea",    "list",     "paper",    "reading", "chapter", "a",      "to",
    "for",     "in",      "on",       "is",       "was",     "will",    "be",     "this",
    "that",    "next",    "week",     "Monday",   "Friday"};

}  // namespace

// Appends whole <div>s until the size is reached, so the result can overshoot by up to one div;
// each div holds 5 to 34 words, and after about one word in 29 a number below 100000 follows.
std::string text(std::mt19937_64& rng, std::size_t size) {
  std::string s;
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  while (s.size() < size) {
    s += "<div>";
    for (int i = 0, n = 5 + static_cast<int>(rng() % 30); i < n; ++i) {
      if (i) s += ' ';
      s += kWords[word(rng)];
      if (rng() % 29 == 0) s += ' ' + std::to_string(rng() % 100000);
    }
    s += ".</div>";
  }
  return s;
}

std::string noise(std::mt19937_64& rng, std::size_t size) {
  std::string s(size, '\0');
  // Each 64-bit draw yields eight bytes, lowest first; when size is no multiple of 8, only part of
  // the last draw is used.
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

void fill_sync_account(testsupport::FakeAccount& account, int notes) {
  std::mt19937_64 rng(42);
  std::vector<std::string> notebooks;
  for (int i = 0; i < 8; ++i)
    notebooks.push_back(account.add_notebook("Notebook " + std::to_string(i)));
  for (int i = 0; i < notes; ++i) {
    std::vector<testsupport::FakeResource> resources;
    // The index picks the resources: note 0 gets an image, 1 an attachment, 2 an image, 3 none,
    // repeating every four notes.
    if (i % 2 == 0) {
      testsupport::FakeResource image;
      image.data = noise(rng, 30000 + rng() % 20000);
      image.mime = "image/jpeg";
      resources.push_back(std::move(image));
    }
    if (i % 4 == 1) {
      testsupport::FakeResource attachment;
      attachment.data = text(rng, 8000 + rng() % 8000);
      attachment.mime = "text/plain";
      resources.push_back(std::move(attachment));
    }
    // Notes are dealt to the 8 notebooks in turn.
    account.add_note(notebooks[static_cast<std::size_t>(i) % notebooks.size()],
                     "Note " + std::to_string(i),
                     "<en-note>" + text(rng, 4000 + rng() % 8000) + "</en-note>", resources);
  }
}

void make_sync_database(const std::filesystem::path& db, const std::string& token,
                        const std::string& user) {
  tessarch::initialize_db(db);
  tessarch::SqliteStorage storage(db);
  auto config = storage.config();
  config.set_config_value("DB_VERSION", "5");
  config.set_config_value("USN", "0");
  config.set_config_value("auth_token", token);
  config.set_config_value("user", user);
  config.set_config_value("backend", "china");
}

}  // namespace bench
