// A whole sync from the fake service on loopback into a new database, against
// the floor of a one-core store: liblzma alone compressing the same encoded
// notes on one thread.
//
//   sync_bench [NOTES]     (default 2000; about 30 KB per note: ENML text,
//                           half of the notes with an image-like resource,
//                           a quarter with a text-like attachment)
//
// The sync runs with 5 download threads and a budget of 256 MiB. Prints
// notes/s and MB/s (MB of encoded note records) of the sync and of the floor,
// the peak resident memory of the process, and last the ratio of the floor's
// time to the sync's time.

#include <lzma.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "bench/bench_account.h"
#include "tessarch/cli_app_util.h"
#include "tessarch/evernote_client.h"
#include "tessarch/evernote_client_sync.h"
#include "tessarch/http_transport.h"
#include "tessarch/note_storage.h"
#include "tessarch/note_synchronizer.h"
#include "tests/support/fake_service.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string encode(const evernote::edam::Note& note) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  note.write(&protocol);
  return buffer->getBufferAsString();
}

std::string xz(const std::string& in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()),
                              in.size(), reinterpret_cast<uint8_t*>(out.data()), &pos,
                              out.size()) != LZMA_OK) {
    std::fprintf(stderr, "lzma failed\n");
    std::exit(1);
  }
  out.resize(pos);
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n < 1) {
    std::fprintf(stderr, "usage: sync_bench [NOTES]\n");
    return 2;
  }
  tessarch::http_global_init();

  testsupport::FakeService service;
  auto& account = service.account();
  bench::fill_sync_account(account, n);

  tessarch::set_service_host_override(service.host());
  tessarch::set_extra_ca_file(service.ca_file());
  const std::string token = service.developer_token();

  testsupport::TempDir dir;
  const auto db = dir / "evernote.db";
  bench::make_sync_database(db, token, account.username());
  tessarch::RunContext run(false, true);
  double sync_s = 0;
  {
    tessarch::SqliteStorage storage(db);

    tessarch::EvernoteClientSync client("china", token, 50, 200);
    client.verify_token();
    client.user();
    tessarch::NoteSynchronizer sync(client, storage, 5, 256);
    auto t0 = Clock::now();
    sync.sync();
    sync_s = seconds(Clock::now() - t0);
  }
  rusage after_sync{};
  getrusage(RUSAGE_SELF, &after_sync);

  // The floor: the same encoded notes, compressed one after another.
  std::vector<std::string> encoded;
  std::vector<std::string> stored;
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(conn, "select raw_note from notes where raw_note is not null");
    while (q.executeStep()) {
      const auto& col = q.getColumn(0);
      stored.emplace_back(static_cast<const char*>(col.getBlob()), static_cast<std::size_t>(col.getBytes()));
      encoded.push_back(encode(tessarch::unpack_note(stored.back())));
    }
  }
  if (static_cast<int>(encoded.size()) != n) {
    std::fprintf(stderr, "stored %zu notes of %d\n", encoded.size(), n);
    return 1;
  }
  std::size_t bytes = 0;
  for (const auto& e : encoded) bytes += e.size();
  std::size_t compressed = 0;
  auto t0 = Clock::now();
  for (const auto& e : encoded) compressed += xz(e).size();
  const double floor_s = seconds(Clock::now() - t0);
  std::size_t stored_bytes = 0;
  for (const auto& s : stored) stored_bytes += s.size();

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("notes: %d, encoded: %.1f MB\n", n, mb);
  std::printf("sync (5 download threads): %.2f s, %.0f notes/s, %.1f MB/s\n", sync_s, n / sync_s, mb / sync_s);
  std::printf("one-core floor (xz preset 6): %.2f s, %.0f notes/s, %.1f MB/s\n", floor_s, n / floor_s,
              mb / floor_s);
  std::printf("compressed: %.1f MB stored, %.1f MB by the floor\n", static_cast<double>(stored_bytes) / 1e6,
              static_cast<double>(compressed) / 1e6);
  // Taken right after the sync; it includes the fake service's own copy of
  // the account.
  std::printf("peak resident memory (process, through the sync): %.1f MB\n",
              static_cast<double>(after_sync.ru_maxrss) / 1024.0);
  std::printf("floor time / sync time: %.2f\n", floor_s / sync_s);
  return 0;
}
