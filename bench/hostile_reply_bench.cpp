// A sync whose note downloads meet replies built to be expensive, at the
// application's settings (5 download threads, a budget of 256 MiB): how much
// memory the syncing process takes and how long the run takes to end.
//
//   hostile_reply_bench [NOTES] [SCALE] [WINDOW] [CASE]
//
// NOTES notes to download per case (default 10), announced by the chunks at
// 10 KB of content each; every getNote is answered with the case's reply:
//   endless       a content field that never ends (no Content-Length);
//   too large     a content of 512 MiB x SCALE, with its length;
//   resources     a note of 10^6 x SCALE empty resources (one byte each);
//   unknown field a field no record declares, of 150 MiB x SCALE;
//   silent        no answer at all;
//   1 byte/s      a small note sent at one byte a second;
//   20 KiB/s      an honest slow link: one note of 5 MiB x SCALE, announced
//                 at its size, sent at 20 KiB/s (it must come down);
//   sizes unknown the NOTES notes scheduled by an earlier pass (which met the
//                 rate limit) in rows of a release that kept no size, each
//                 getNote answered with a content of 512 MiB x SCALE;
//   40 MiB after rate limit
//                 an honest account of eight notes with an attachment of
//                 40 MiB x SCALE (a random block of 64 KiB repeated), synced
//                 by the pass after one whose first getNote met the rate
//                 limit (they must come down).
// The three before the last two run with a low-speed window of WINDOW
// seconds (default 60, the engine's; the engine needs 1 KiB/s over it). CASE
// runs that case alone.
//
// Each case runs in a process of its own, and the fake service in another,
// so that the figures are those of the syncing process alone. Printed per
// case: the time from the start of the sync to its end, how it ended, and the
// peak resident memory during the sync (VmHWM, reset just before it) against
// the target of 1.5 x the budget plus the idle process (its resident size
// just before the sync).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_account.h"
#include "bench/bench_memory.h"
#include "bench/bench_service.h"
#include "tessarch/client/evernote_client_sync.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/sync/note_synchronizer.h"
#include "tests/support/fake_service.h"
#include "tests/support/hostile_replies.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::MiB;
using testsupport::Fault;
namespace hostile = testsupport::hostile;

constexpr int kWorkers = 5;
constexpr std::int64_t kBudgetMiB = 256;

struct Case {
  const char* name;
  // The reply for the note `guid` of the notebook `notebook`; none: every
  // note as the account holds it.
  std::function<Fault(const std::string& guid, const std::string& notebook)> reply;
  bool slow;  // runs with the chosen low-speed window
  // When set: one note of this content size instead of NOTES notes of 10 KB.
  std::uint64_t content_bytes = 0;
  // When set: `attachment_count` notes with an attachment of this many random
  // bytes each instead.
  std::uint64_t attachment_bytes = 0;
  int attachment_count = 0;
  // The sync measured is the pass after one whose first getNote met the rate
  // limit; with `sizes_forgotten`, the rows that pass scheduled are made
  // those of a release that keeps no size.
  bool after_rate_limit = false;
  bool sizes_forgotten = false;
};

// `size` bytes: a block of 64 KiB of random bytes (the same for the same
// seed), repeated. Each note is as large to hold as random bytes would be,
// but packs in a fraction of the time.
std::string attachment(std::uint64_t size, std::uint64_t seed) {
  std::string block(64 * 1024, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : block) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  std::string out;
  out.reserve(size);
  while (out.size() < size)
    out.append(block, 0, std::min<std::uint64_t>(block.size(), size - out.size()));
  return out;
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

std::string shortened(std::string text) {
  if (text.size() > 110) text = text.substr(0, 107) + "...";
  return text;
}

// One case, in the calling (child) process.
int run_case(const Case& c, int notes, double window_s) {
  // Every getNote answered with the case's reply.
  bench::ServiceProcess service([&](testsupport::FakeService& s) {
    auto& account = s.account();
    const std::string notebook = account.add_notebook("Notes");
    std::string first;
    const int count = c.attachment_count ? c.attachment_count : c.content_bytes ? 1 : notes;
    for (int i = 0; i < count; ++i) {
      const std::string content =
          c.content_bytes
              ? std::string(c.content_bytes, 'x')
              : "<en-note>" + std::string(10'000, static_cast<char>('a' + i % 26)) + "</en-note>";
      std::vector<testsupport::FakeResource> resources;
      if (c.attachment_bytes) {
        resources.emplace_back();
        resources.back().data = attachment(c.attachment_bytes, static_cast<std::uint64_t>(i));
        resources.back().mime = "application/octet-stream";
      }
      const std::string guid =
          account.add_note(notebook, "note " + std::to_string(i), content, resources);
      if (first.empty()) first = guid;
    }
    // The earlier pass meets the rate limit at its first download.
    if (c.after_rate_limit) s.add_fault("getNote", Fault::rate_limit(2));
    if (c.reply) s.add_fault("getNote", c.reply(first, notebook), 1'000'000);
  });
  tessarch::http_global_init();
  tessarch::ConnectionOptions connection;
  connection.service_host = service.host;
  connection.extra_ca_file = service.ca_file;
  if (c.slow) {
    connection.low_speed_limit = 1024;
    connection.low_speed_window =
        std::chrono::milliseconds(static_cast<long long>(window_s * 1000));
  }
  testsupport::TempDir dir;
  const auto db = dir / "evernote.db";
  bench::make_sync_database(db, service.token, service.username);
  tessarch::RunContext run(false, true);
  tessarch::SqliteStorage storage(db);
  if (c.after_rate_limit) {
    tessarch::EvernoteClientSync first("china", service.token, 50, 200, connection);
    first.verify_token();
    first.user();
    try {
      tessarch::NoteSynchronizer(first, storage, kWorkers, kBudgetMiB).sync();
    } catch (const std::exception&) {
      // the rate limit, as expected
    }
    // A release that kept no size wrote rows without this column, if the
    // database has it at all.
    if (c.sizes_forgotten && storage.db
                                     ->execAndGet("select count(*) from "
                                                  "pragma_table_info('notes') where "
                                                  "name='expected_size'")
                                     .getInt() != 0)
      storage.db->exec("update notes set expected_size=null");
  }
  tessarch::EvernoteClientSync client("china", service.token, 50, 200, connection);
  client.verify_token();
  client.user();
  tessarch::NoteSynchronizer sync(client, storage, kWorkers, kBudgetMiB);

  const bool reset = bench::reset_peak();
  const std::int64_t idle = bench::status_bytes("VmRSS");
  std::string outcome = "completed";
  const auto t0 = Clock::now();
  try {
    sync.sync();
  } catch (const std::exception& e) {
    outcome = std::string("failed: ") + e.what();
  }
  if (c.attachment_count) {
    const auto stored =
        storage.db->execAndGet("select count(*) from notes where raw_note is not null").getInt();
    outcome +=
        ", " + std::to_string(stored) + "/" + std::to_string(c.attachment_count) + " notes stored";
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::int64_t peak = bench::status_bytes("VmHWM");
  const double target = 1.5 * static_cast<double>(kBudgetMiB) * MiB + static_cast<double>(idle);
  std::printf("%-23s %8.2f s  peak %8.1f MiB (idle %.1f MiB, target %.1f MiB%s)  %s\n", c.name,
              seconds, static_cast<double>(peak) / MiB, static_cast<double>(idle) / MiB,
              target / MiB, reset ? "" : ", peak since start", shortened(outcome).c_str());
  std::fflush(stdout);
  return static_cast<double>(peak) <= target ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int notes = argc > 1 ? std::atoi(argv[1]) : 10;
  const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
  const double window_s = argc > 3 ? std::atof(argv[3]) : 60.0;
  const char* only = argc > 4 ? argv[4] : nullptr;
  if (notes < 1 || scale <= 0 || window_s <= 0) {
    std::fprintf(stderr, "usage: hostile_reply_bench [NOTES] [SCALE] [WINDOW] [CASE]\n");
    return 2;
  }
  auto scaled = [&](double bytes) { return static_cast<std::uint64_t>(bytes * scale); };
  const std::vector<Case> cases = {
      {"endless", [](const std::string& g, const std::string&) { return hostile::endless_note(g); },
       false},
      {"too large",
       [&](const std::string& g, const std::string&) {
         return hostile::note_with_content(g, scaled(512 * MiB));
       },
       false},
      {"resources",
       [&](const std::string& g, const std::string&) {
         return hostile::note_with_empty_resources(g, static_cast<std::uint32_t>(scaled(1e6)));
       },
       false},
      {"unknown field",
       [&](const std::string& g, const std::string&) {
         return hostile::note_with_unknown_field(g, scaled(150 * MiB));
       },
       false},
      {"silent",
       [](const std::string&, const std::string&) {
         return Fault::delay_only(std::chrono::hours(1));
       },
       true},
      {"1 byte/s",
       [](const std::string& g, const std::string&) { return hostile::trickled_note(g, 1000, 1); },
       true},
      // An honest slow link: one note of 5 MiB x SCALE at 20 KiB/s comes down.
      {"20 KiB/s",
       [&](const std::string& g, const std::string& notebook) {
         return hostile::trickled_note(g, scaled(5 * MiB), 20 * 1024, notebook);
       },
       true, scaled(5 * MiB)},
      {"sizes unknown",
       [&](const std::string& g, const std::string& notebook) {
         return hostile::note_with_content(g, scaled(512 * MiB), notebook);
       },
       false, 0, 0, 0, true, true},
      {"40 MiB after rate limit", nullptr, false, 0, scaled(40 * MiB), 8, true, false},
  };
  std::printf(
      "%d notes per case announced at 10 KB, %d download threads, budget %lld MiB, "
      "size scale %g, low-speed window %g s\n",
      notes, kWorkers, static_cast<long long>(kBudgetMiB), scale, window_s);
  int failures = 0;
  for (const Case& c : cases) {
    if (only && c.name != std::string(only)) continue;
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) _exit(run_case(c, notes, window_s));
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
  }
  std::printf("cases over the memory target or failed to run: %d\n", failures);
  return failures == 0 ? 0 : 1;
}
