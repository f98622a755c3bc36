// A whole sync from the fake service through a link with a round-trip time,
// as a user far from the service meets it: the fake on loopback behind a
// relay that holds every piece of data for half the round trip in each
// direction (handshakes pay it as on a real link).
//
//   sync_latency_bench [NOTES] [ONE_WAY_DELAY_MS]   (defaults 2000 and 25;
//                       the account of sync_bench)
//
// The sync runs as the sync job runs it: token check and user name, then the
// synchroniser with 5 download threads and a budget of 256 MiB. Prints
// notes/s, the TCP connections the fake service accepted over the whole run,
// and the ratio of notes/s to the one-round-trip-per-note limit
// (threads / RTT), each with its target.

#include <SQLiteCpp/SQLiteCpp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int delay_ms = argc > 2 ? std::atoi(argv[2]) : 25;
  if (n < 1 || delay_ms < 0) {
    std::fprintf(stderr, "usage: sync_latency_bench [NOTES] [ONE_WAY_DELAY_MS]\n");
    return 2;
  }
  tessarch::http_global_init();

  testsupport::FakeService service;
  auto& account = service.account();
  bench::fill_sync_account(account, n);
  const std::string token = service.developer_token();

  testsupport::DelayRelay relay(service.port(), std::chrono::milliseconds(delay_ms));
  tessarch::set_service_host_override("127.0.0.1:" + std::to_string(relay.port()));
  tessarch::set_extra_ca_file(service.ca_file());

  testsupport::TempDir dir;
  const auto db = dir / "evernote.db";
  bench::make_sync_database(db, token, account.username());
  tessarch::RunContext run(false, true);
  double sync_s = 0;
  {
    tessarch::SqliteStorage storage(db);

    auto t0 = Clock::now();
    tessarch::EvernoteClientSync client("china", token, 50, 200);
    client.verify_token();
    client.user();
    tessarch::NoteSynchronizer sync(client, storage, kThreads, 256);
    sync.sync();
    sync_s = std::chrono::duration<double>(Clock::now() - t0).count();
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
  }
  return 0;
}
