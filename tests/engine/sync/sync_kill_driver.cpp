// One sync run in a process of its own, for tests that kill it part-way:
//
//   sync_kill_driver DB HOST CA_FILE TOKEN SYNC_DELAY_US [CHUNK_SIZE GROUP_ENTRIES]
//
// Syncs the database at DB from the service at HOST (trusting CA_FILE) with
// TOKEN, 3 download threads, every sync of the disk slowed by SYNC_DELAY_US
// microseconds, chunks of CHUNK_SIZE entries (default 200) committed in
// groups of GROUP_ENTRIES entries (default: the synchroniser's). The note database's DEBUG lines go
// to standard output as they are written, one per line and unbuffered, so that the test knows which
// notes are written into the open group ("Adding/updating note ...") and
// which are committed ("Added note [...]"). Exit code 0 when the sync
// completes, 1 when it fails.

#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "tessarch/client/evernote_client.h"
#include "tessarch/client/evernote_client_sync.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/logging.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/sync/note_synchronizer.h"
#include "tests/support/slow_sync_vfs.h"

namespace {

class StorageLines : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (std::string_view(msg.logger_name.data(), msg.logger_name.size()) != "tessarch.note_storage")
      return;
    std::string line(msg.payload.data(), msg.payload.size());
    line += '\n';
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void flush_() override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 8) {
    std::fprintf(stderr,
                 "usage: sync_kill_driver DB HOST CA_FILE TOKEN SYNC_DELAY_US [CHUNK_SIZE "
                 "GROUP_ENTRIES]\n");
    return 2;
  }
  try {
    testsupport::SlowSyncVfs vfs(std::chrono::microseconds(std::atoll(argv[5])));
    tessarch::http_global_init();
    tessarch::ConnectionOptions connection;
    connection.service_host = std::string(argv[2]);
    connection.extra_ca_file = std::string(argv[3]);
    tessarch::logging::add_sink(std::make_shared<StorageLines>());
    tessarch::logging::set_level(spdlog::level::debug);

    tessarch::SqliteStorage storage{std::filesystem::path(argv[1])};
    tessarch::EvernoteClientSync client("china", argv[4], 3, argc == 8 ? std::atoi(argv[6]) : 200,
                                        connection);
    client.user();
    tessarch::NoteSynchronizer sync(client, storage, 3, 256);
    if (argc == 8) {
      sync.chunk_group_limits.notes = static_cast<std::size_t>(std::atoll(argv[7]));
      sync.chunk_group_limits.age = std::chrono::hours(1);
    }
    sync.progress_output = [] { return std::make_unique<std::ostringstream>(); };
    sync.sync();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sync_kill_driver: %s\n", e.what());
    return 1;
  }
  return 0;
}
