// A whole sync from the fake service through a link with a round-trip time,
// as a user far from the service meets it: the fake on loopback behind a
// relay that holds every piece of data for half the round trip in each
// direction (handshakes pay it as on a real link).
//
//   sync_latency_bench [NOTES] [ONE_WAY_DELAY_MS]   (defaults 2000 and 25;
//                       the account of sync_bench)
//   sync_latency_bench attachments [NOTES] [ONE_WAY_DELAY_MS]
//                       (defaults 1000 and 25) NOTES notes of a short text
//                       and a 64 KiB attachment of random bytes each, the
//                       notes most accounts are made of: their packing
//                       (xz over incompressible bytes) must not hold the
//                       link. Prints the getNote rate of the download step
//                       against the link's limit (threads / RTT).
//
// The sync runs as the sync job runs it: token check and user name, then the
// synchroniser with 5 download threads and a budget of 256 MiB. Prints
// notes/s, the TCP connections the fake service accepted over the whole run,
// and the ratio of notes/s to the one-round-trip-per-note limit
// (threads / RTT), each with its target.

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "bench/bench_account.h"
#include "tessarch/client/evernote_client.h"
#include "tessarch/client/evernote_client_sync.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/sync/note_synchronizer.h"
#include "tests/support/delay_relay.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 5;

// NOTES notes, each with a 64 KiB attachment of random bytes.
void fill_attachment_account(testsupport::FakeAccount& account, int n) {
  const std::string notebook = account.add_notebook("Photos");
  std::mt19937_64 rng(42);
  for (int i = 0; i < n; ++i) {
    testsupport::FakeResource image;
    image.data.resize(64 * 1024);
    for (auto& c : image.data) c = static_cast<char>(rng());
    image.mime = "image/jpeg";
    account.add_note(notebook, "photo " + std::to_string(i),
                     "<en-note>photo " + std::to_string(i) + "</en-note>", {image});
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool attachments = argc > 1 && std::strcmp(argv[1], "attachments") == 0;
  const int first = attachments ? 2 : 1;
  const int n = argc > first ? std::atoi(argv[first]) : attachments ? 1000 : 2000;
  const int delay_ms = argc > first + 1 ? std::atoi(argv[first + 1]) : 25;
  if (n < 1 || delay_ms < 0) {
    std::fprintf(stderr,
                 "usage: sync_latency_bench [NOTES] [ONE_WAY_DELAY_MS] | sync_latency_bench "
                 "attachments [NOTES] [ONE_WAY_DELAY_MS]\n");
    return 2;
  }
  tessarch::http_global_init();

  testsupport::FakeService service;
  auto& account = service.account();
  if (attachments) {
    fill_attachment_account(account, n);
  } else {
    bench::fill_sync_account(account, n);
  }
  const std::string token = service.developer_token();

  testsupport::DelayRelay relay(service.port(), std::chrono::milliseconds(delay_ms));
  tessarch::ConnectionOptions connection = service.client_options();
  connection.service_host = "127.0.0.1:" + std::to_string(relay.port());

  testsupport::TempDir dir;
  const auto db = dir / "evernote.db";
  bench::make_sync_database(db, token, account.username());
  tessarch::RunContext run(false, true);
  double sync_s = 0;
  double download_s = 0;
  Clock::time_point download_start{};
  {
    tessarch::SqliteStorage storage(db);

    auto t0 = Clock::now();
    tessarch::EvernoteClientSync client("china", token, 50, 200, connection);
    client.verify_token();
    client.user();
    tessarch::NoteSynchronizer sync(client, storage, kThreads, 256);
    // The download step: from the first getNote to the end of the run.
    std::atomic<bool> seen{false};
    service.on_call([&](const std::string& name) {
      if (name == "getNote" && !seen.exchange(true)) download_start = Clock::now();
    });
    sync.sync();
    const auto t1 = Clock::now();
    service.on_call(nullptr);
    sync_s = std::chrono::duration<double>(t1 - t0).count();
    download_s = std::chrono::duration<double>(t1 - download_start).count();
  }

  long stored = 0;
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    stored = conn.execAndGet("select count(*) from notes where raw_note is not null").getInt();
  }
  if (stored != n) {
    std::fprintf(stderr, "stored %ld notes of %d\n", stored, n);
    return 1;
  }

  const double rtt_s = 2.0 * delay_ms / 1000.0;
  const double rate = n / sync_s;
  const int connections = service.connections_accepted();
  std::printf("notes: %d, download threads: %d, round trip: %.0f ms\n", n, kThreads, rtt_s * 1000);
  std::printf("sync (token check, user, chunks, download): %.2f s, %.1f notes/s\n", sync_s, rate);
  std::printf("TCP connections accepted by the service: %d (relay: %d), target <= %d\n",
              connections, relay.connections(), kThreads + 4);
  if (rtt_s > 0) {
    const double limit = kThreads / rtt_s;
    std::printf("one round trip per note limit (threads / RTT): %.0f notes/s\n", limit);
    std::printf("notes/s / limit: %.2f, target >= 0.70\n", rate / limit);
    std::printf("download step: %.2f s, getNote rate %.1f/s, / limit: %.2f\n", download_s,
                n / download_s, n / download_s / limit);
  }
  return 0;
}
