// A whole sync from the fake service on loopback into a new database, at the
// application's settings (5 download threads, a budget of 256 MiB).
//
//   sync_bench [NOTES]        the many-notes case (default 2000; about 30 KB per
//                             note: ENML text, half of the notes with an
//                             image-like resource, a quarter with a text-like
//                             attachment), against the floor of a one-core
//                             store: liblzma alone compressing the same encoded
//                             notes on one thread, in a process of its own.
//                             Prints notes/s and MB/s (MB of encoded note
//                             records) of the sync and of the floor, the peak
//                             resident memory during the sync, and last the
//                             ratio of the floor's time to the sync's time
//                             (target: 3 or more on 8 cores).
//   sync_bench large [SCALE]  the large-note case: 10 notes of 14 MiB of random
//                             bytes and one of 64 MiB (times SCALE, default 1).
//                             Prints the peak resident memory during the sync
//                             against the budget (target: at most 1.5 times)
//                             and checks that every note is stored and reads
//                             back equal.
//   sync_bench disk [NOTES] [SYNC_MS]
//                             the store's use of the disk: NOTES notes
//                             (default 1000) of the many-notes account, the
//                             database's file syncs counted by a VFS over
//                             the default one, once at this disk's speed and
//                             once with every sync slowed to SYNC_MS ms
//                             (default 10, a spinning disk's). Prints for the
//                             download step alone the sync calls (fsync,
//                             fdatasync) per stored note (target: at most
//                             0.1) and the notes stored per second with the
//                             slow syncs (target: at least 200).
//   sync_bench chunks [NOTES] [GROUP_ENTRIES]
//                             the chunk phase of a large account: NOTES notes
//                             (default 50000) of the many-notes account. Prints
//                             the mean time from a chunk's reply to the next
//                             chunk request over the first and the last tenth
//                             of the chunks (target: last at most 1.5 times
//                             the first), beside it the medians and the gaps
//                             that committed a group of chunks (those with a
//                             disk sync) apart from the others, and the disk
//                             syncs per stored note of the whole run, chunk
//                             phase included (target: at most 0.05), and of
//                             the download step alone. GROUP_ENTRIES, if
//                             given, replaces the chunk groups' limits (that
//                             many entries or half as many ms).
//
//   sync_bench cpu [NOTES]    the CPU per stored note: NOTES small notes (default
//                             10000; a title and about 1 KB of ENML text, no
//                             resources). Prints this process's CPU seconds
//                             (user and system, getrusage) during the sync per
//                             stored note, against the CPU of one preset-6
//                             compression of a 1 KiB record (a fresh
//                             lzma_easy_buffer_encode, the median of 15 runs
//                             of 20) measured in the same run (target: a
//                             ratio of at most 1).
//
// The fake service runs in a child process, so that the memory figures are
// those of the syncing process alone (its own account copy and reply buffers
// would otherwise count too). The peak is the process's VmHWM, reset through
// /proc/self/clear_refs just before the sync and read right after it: the
// libraries, the client and the download step, nothing of the set-up or of
// the checks afterwards.

#include <SQLiteCpp/SQLiteCpp.h>
#include <lzma.h>
#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_account.h"
#include "bench/bench_memory.h"
#include "bench/bench_service.h"
#include "tessarch/client/evernote_client.h"
#include "tessarch/client/evernote_client_sync.h"
#include "tessarch/client/http_transport.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/core/logging.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"
#include "tessarch/sync/note_synchronizer.h"
#include "tests/support/fake_service.h"
#include "tests/support/slow_sync_vfs.h"
#include "tests/support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 5;
constexpr std::int64_t kBudgetMiB = 256;
using bench::MiB;
using bench::reset_peak;
using bench::status_bytes;

std::string encode(const evernote::edam::Note& note) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  note.write(&protocol);
  return buffer->getBufferAsString();
}

std::string xz(const std::string& in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t pos = 0;
  if (lzma_easy_buffer_encode(
          6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
          reinterpret_cast<uint8_t*>(out.data()), &pos, out.size()) != LZMA_OK) {
    std::fprintf(stderr, "lzma failed\n");
    std::exit(1);
  }
  out.resize(pos);
  return out;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using bench::ServiceProcess;

// ---- the floor in a child process ------------------------------------------------------

// The floor runs in a process of its own, forked before the sync: the
// download step tunes the allocator for the whole process, and a fresh
// encoder for every note, as the floor makes them, pays for that tuning.
class FloorProcess {
 public:
  FloorProcess() {
    int notes[2];
    int result[2];
    if (pipe(notes) != 0 || pipe(result) != 0) fail("pipe");
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ < 0) fail("fork");
    if (pid_ == 0) {
      close(notes[1]);
      close(result[0]);
      std::vector<std::string> encoded(read_value<std::uint64_t>(notes[0]));
      for (auto& e : encoded) {
        e.resize(read_value<std::uint64_t>(notes[0]));
        read_exactly(notes[0], e.data(), e.size());
      }
      std::uint64_t compressed = 0;
      auto t0 = Clock::now();
      for (const auto& e : encoded) compressed += xz(e).size();
      const double floor_s = seconds(Clock::now() - t0);
      write_exactly(result[1], &floor_s, sizeof floor_s);
      write_exactly(result[1], &compressed, sizeof compressed);
      _exit(0);
    }
    close(notes[0]);
    close(result[1]);
    notes_fd_ = notes[1];
    result_fd_ = result[0];
  }
  ~FloorProcess() {
    close(notes_fd_);
    close(result_fd_);
    waitpid(pid_, nullptr, 0);
  }
  FloorProcess(const FloorProcess&) = delete;
  FloorProcess& operator=(const FloorProcess&) = delete;

  // The floor's time in seconds and the bytes it produced.
  std::pair<double, std::uint64_t> run(const std::vector<std::string>& encoded) {
    const std::uint64_t count = encoded.size();
    write_exactly(notes_fd_, &count, sizeof count);
    for (const auto& e : encoded) {
      const std::uint64_t size = e.size();
      write_exactly(notes_fd_, &size, sizeof size);
      write_exactly(notes_fd_, e.data(), e.size());
    }
    const auto floor_s = read_value<double>(result_fd_);
    const auto compressed = read_value<std::uint64_t>(result_fd_);
    return {floor_s, compressed};
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::exit(1);
  }
  static void read_exactly(int fd, void* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = read(fd, static_cast<char*>(data) + done, size - done);
      if (n <= 0) fail("the floor's pipe");
      done += static_cast<std::size_t>(n);
    }
  }
  static void write_exactly(int fd, const void* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
      const ssize_t n = write(fd, static_cast<const char*>(data) + done, size - done);
      if (n <= 0) fail("the floor's pipe");
      done += static_cast<std::size_t>(n);
    }
  }
  template <typename T>
  static T read_value(int fd) {
    T value{};
    read_exactly(fd, &value, sizeof value);
    return value;
  }
  pid_t pid_ = -1;
  int notes_fd_ = -1;
  int result_fd_ = -1;
};

// ---- one sync ------------------------------------------------------------------------

struct SyncFigures {
  double seconds = 0;
  std::int64_t resident_before = 0;  // bytes
  std::int64_t peak = 0;             // bytes, during the sync
  std::int64_t budget_peak = 0;      // the most the budget counted, sampled
  bool peak_reset = false;
};

SyncFigures run_sync(const ServiceProcess& service, const std::filesystem::path& db,
                     const std::function<void(tessarch::NoteSynchronizer&)>& prepare = {}) {
  tessarch::ConnectionOptions connection;
  connection.service_host = service.host;
  connection.extra_ca_file = service.ca_file;
  bench::make_sync_database(db, service.token, service.username);
  tessarch::RunContext run(false, true);
  SyncFigures figures;
  tessarch::SqliteStorage storage(db);

  tessarch::EvernoteClientSync client("china", service.token, 50, 200, connection);
  client.verify_token();
  client.user();
  tessarch::NoteSynchronizer sync(client, storage, kWorkers, kBudgetMiB);
  if (prepare) prepare(sync);
  figures.peak_reset = reset_peak();
  figures.resident_before = status_bytes("VmRSS");
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done) {
      figures.budget_peak = std::max(figures.budget_peak, sync.note_worker.memory_manager.memory());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = Clock::now();
  try {
    sync.sync();
  } catch (...) {
    done = true;
    sampler.join();
    throw;
  }
  figures.seconds = seconds(Clock::now() - t0);
  figures.peak = status_bytes("VmHWM");
  done = true;
  sampler.join();
  return figures;
}

void print_memory(const SyncFigures& f) {
  std::printf(
      "resident memory of this process: %.1f MiB before the sync, peak %.1f MiB during it%s\n",
      static_cast<double>(f.resident_before) / MiB, static_cast<double>(f.peak) / MiB,
      f.peak_reset ? "" : " (VmHWM could not be reset: the peak since start)");
  std::printf("the budget's own count peaked at %.1f MiB\n",
              static_cast<double>(f.budget_peak) / MiB);
}

// ---- the many-notes case ---------------------------------------------------------------

int many_notes(int n) {
  FloorProcess floor;
  ServiceProcess service(
      [n](testsupport::FakeService& s) { bench::fill_sync_account(s.account(), n); },
      /*report_peak=*/true);
  tessarch::http_global_init();

  testsupport::TempDir dir;
  const auto db = dir / "evernote.db";
  const SyncFigures sync = run_sync(service, db);

  // The floor: the same encoded notes, compressed one after another.
  std::vector<std::string> encoded;
  std::vector<std::string> stored;
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(conn, "select raw_note from notes where raw_note is not null");
    while (q.executeStep()) {
      const auto& col = q.getColumn(0);
      stored.emplace_back(static_cast<const char*>(col.getBlob()),
                          static_cast<std::size_t>(col.getBytes()));
      encoded.push_back(encode(tessarch::unpack_note(stored.back())));
    }
  }
  if (static_cast<int>(encoded.size()) != n) {
    std::fprintf(stderr, "stored %zu notes of %d\n", encoded.size(), n);
    return 1;
  }
  std::size_t bytes = 0;
  for (const auto& e : encoded) bytes += e.size();
  const auto [floor_s, compressed] = floor.run(encoded);
  std::size_t stored_bytes = 0;
  for (const auto& s : stored) stored_bytes += s.size();

  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("notes: %d, encoded: %.1f MB\n", n, mb);
  std::printf("sync (%d download threads, budget %lld MiB): %.2f s, %.0f notes/s, %.1f MB/s\n",
              kWorkers, static_cast<long long>(kBudgetMiB), sync.seconds, n / sync.seconds,
              mb / sync.seconds);
  std::printf("one-core floor (xz preset 6): %.2f s, %.0f notes/s, %.1f MB/s\n", floor_s,
              n / floor_s, mb / floor_s);
  std::printf("compressed: %.1f MB stored, %.1f MB by the floor\n",
              static_cast<double>(stored_bytes) / 1e6, static_cast<double>(compressed) / 1e6);
  print_memory(sync);
  std::printf("floor time / sync time: %.2f\n", floor_s / sync.seconds);
  return 0;
}

// ---- the large-note case -----------------------------------------------------------------

struct LargeNote {
  std::string title;
  std::size_t size;
  std::uint64_t seed;
};

std::vector<LargeNote> large_notes(double scale) {
  std::vector<LargeNote> notes;
  for (int i = 0; i < 10; ++i) {
    notes.push_back({"scan " + std::to_string(i), static_cast<std::size_t>(14 * MiB * scale),
                     static_cast<std::uint64_t>(i + 1)});
  }
  notes.push_back({"archive", static_cast<std::size_t>(64 * MiB * scale), 100});
  return notes;
}

std::string large_body(const LargeNote& note) {
  std::mt19937_64 rng(note.seed);
  return bench::noise(rng, note.size);
}

int large(double scale) {
  const std::vector<LargeNote> notes = large_notes(scale);
  ServiceProcess service(
      [&notes](testsupport::FakeService& s) {
        testsupport::FakeAccount& account = s.account();
        const std::string notebook = account.add_notebook("Scans");
        for (const LargeNote& note : notes) {
          testsupport::FakeResource resource;
          resource.data = large_body(note);
          resource.mime = "application/pdf";
          account.add_note(notebook, note.title, "<en-note>" + note.title + "</en-note>",
                           {resource});
        }
      },
      /*report_peak=*/true);
  tessarch::http_global_init();

  testsupport::TempDir dir;
  const auto db = dir / "evernote.db";
  const SyncFigures sync = run_sync(service, db);

  // Every note stored, and its bytes as they were sent.
  std::size_t equal = 0;
  std::size_t rows = 0;
  {
    SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
    SQLite::Statement q(conn, "select title, raw_note from notes where raw_note is not null");
    while (q.executeStep()) {
      ++rows;
      const std::string title = q.getColumn(0).getString();
      const auto& col = q.getColumn(1);
      const evernote::edam::Note note =
          tessarch::unpack_note(col.getBlob(), static_cast<std::size_t>(col.getBytes()));
      for (const LargeNote& expected : notes) {
        if (expected.title != title) continue;
        if (note.title == title && note.content == "<en-note>" + title + "</en-note>" &&
            note.resources.size() == 1 && note.resources[0].data.body == large_body(expected)) {
          ++equal;
        }
      }
    }
  }

  double total = 0;
  for (const LargeNote& note : notes) total += static_cast<double>(note.size);
  const double budget = static_cast<double>(kBudgetMiB) * MiB;
  std::printf("large notes: 10 x %.1f MiB and 1 x %.1f MiB of random bytes (%.1f MiB)\n",
              static_cast<double>(notes[0].size) / MiB,
              static_cast<double>(notes.back().size) / MiB, total / MiB);
  std::printf("sync (%d download threads, budget %lld MiB): %.2f s\n", kWorkers,
              static_cast<long long>(kBudgetMiB), sync.seconds);
  print_memory(sync);
  std::printf("peak during the sync / budget: %.2f (target: at most 1.5)\n",
              static_cast<double>(sync.peak) / budget);
  std::printf("stored and read back equal: %zu of %zu notes (%zu rows)\n", equal, notes.size(),
              rows);
  return equal == notes.size() && rows == notes.size() ? 0 : 1;
}

// ---- the disk case ------------------------------------------------------------------

// Notes when the download step begins and ends (its first and its closing
// INFO lines), with the sync calls made by then.
class DownloadStepMarks : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit DownloadStepMarks(const testsupport::SlowSyncVfs& vfs) : vfs_(vfs) {}

  Clock::time_point began, ended;
  std::uint64_t syncs_began = 0, syncs_ended = 0;
  bool seen_begin = false, seen_end = false;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    if (!seen_begin && text.starts_with("Downloading ")) {
      seen_begin = true;
      began = Clock::now();
      syncs_began = vfs_.syncs();
    } else if (seen_begin && !seen_end && text.starts_with("Updated or added notebooks")) {
      seen_end = true;
      ended = Clock::now();
      syncs_ended = vfs_.syncs();
    }
  }
  void flush_() override {}

 private:
  const testsupport::SlowSyncVfs& vfs_;
};

// Listens to the sync's INFO lines through `marks` while it lives, and gives
// back the log level and the sinks as they were, however the run ends.
class MarksListening {
 public:
  explicit MarksListening(std::shared_ptr<DownloadStepMarks> marks)
      : marks_(std::move(marks)), level_(tessarch::logging::level()) {
    tessarch::logging::add_sink(marks_);
    tessarch::logging::set_level(spdlog::level::info);
  }
  ~MarksListening() {
    tessarch::logging::set_level(level_);
    tessarch::logging::remove_sink(marks_);
  }
  MarksListening(const MarksListening&) = delete;
  MarksListening& operator=(const MarksListening&) = delete;

 private:
  std::shared_ptr<DownloadStepMarks> marks_;
  spdlog::level::level_enum level_;
};

struct DiskFigures {
  double step_seconds = 0;
  std::uint64_t step_syncs = 0;
  std::uint64_t run_syncs = 0;
  std::int64_t stored = 0;
};

DiskFigures disk_run(const ServiceProcess& service, const std::filesystem::path& db,
                     std::chrono::microseconds delay) {
  testsupport::SlowSyncVfs vfs(delay);
  auto marks = std::make_shared<DownloadStepMarks>(vfs);
  {
    MarksListening listening(marks);
    run_sync(service, db);
  }
  if (!marks->seen_begin || !marks->seen_end) {
    std::fprintf(stderr, "the download step's lines were not seen\n");
    std::exit(1);
  }
  DiskFigures figures;
  figures.step_seconds = seconds(marks->ended - marks->began);
  figures.step_syncs = marks->syncs_ended - marks->syncs_began;
  figures.run_syncs = vfs.syncs();
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  figures.stored =
      conn.execAndGet("select count(*) from notes where raw_note is not null").getInt64();
  return figures;
}

int disk(int n, double sync_ms) {
  ServiceProcess service(
      [n](testsupport::FakeService& s) { bench::fill_sync_account(s.account(), n); },
      /*report_peak=*/true);
  tessarch::http_global_init();
  testsupport::TempDir dir;
  const DiskFigures as_is = disk_run(service, dir / "as-is.db", std::chrono::microseconds{0});
  const DiskFigures slow =
      disk_run(service, dir / "slow.db",
               std::chrono::microseconds(static_cast<std::int64_t>(sync_ms * 1000)));
  if (as_is.stored != n || slow.stored != n) {
    std::fprintf(stderr, "stored %lld and %lld notes of %d\n", static_cast<long long>(as_is.stored),
                 static_cast<long long>(slow.stored), n);
    return 1;
  }
  std::printf("notes: %d, %d download threads, budget %lld MiB\n", n, kWorkers,
              static_cast<long long>(kBudgetMiB));
  std::printf("this disk: download step %.2f s, %.0f notes/s, %llu sync calls (%llu in the run)\n",
              as_is.step_seconds, n / as_is.step_seconds,
              static_cast<unsigned long long>(as_is.step_syncs),
              static_cast<unsigned long long>(as_is.run_syncs));
  std::printf("syncs slowed to %.1f ms: download step %.2f s, %llu sync calls (%llu in the run)\n",
              sync_ms, slow.step_seconds, static_cast<unsigned long long>(slow.step_syncs),
              static_cast<unsigned long long>(slow.run_syncs));
  std::printf("sync calls per stored note in the download step: %.3f (target: at most 0.1)\n",
              static_cast<double>(as_is.step_syncs) / n);
  std::printf("notes stored per second with syncs of %.1f ms: %.0f (target: at least 200)\n",
              sync_ms, n / slow.step_seconds);
  return 0;
}

// ---- the CPU per stored note ---------------------------------------------------------------

double cpu_seconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// The CPU seconds of one preset-6 compression of a 1 KiB record, on this
// thread: the median of 15 runs of 20 compressions.
double preset_six_of_one_kib() {
  std::mt19937_64 rng(7);
  evernote::edam::Note note;
  note.__set_guid("00000000-0000-0000-0000-000000000000");
  note.__set_title("Note 0");
  note.__set_content("<en-note>" + bench::text(rng, 1024) + "</en-note>");
  std::string record = encode(note);
  record.resize(1024);
  std::vector<double> runs;
  for (int run = 0; run < 15; ++run) {
    const double t0 = cpu_seconds(RUSAGE_THREAD);
    for (int i = 0; i < 20; ++i) (void)xz(record);
    runs.push_back((cpu_seconds(RUSAGE_THREAD) - t0) / 20);
  }
  std::sort(runs.begin(), runs.end());
  return runs[runs.size() / 2];
}

int cpu_per_note(int n) {
  const double reference = preset_six_of_one_kib();
  ServiceProcess service(
      [n](testsupport::FakeService& s) {
        std::mt19937_64 rng(11);
        const std::string notebook = s.account().add_notebook("Notebook");
        for (int i = 0; i < n; ++i) {
          s.account().add_note(notebook, "Note " + std::to_string(i),
                               "<en-note>" + bench::text(rng, 800 + rng() % 400) + "</en-note>",
                               {});
        }
      },
      /*report_peak=*/false);
  tessarch::http_global_init();
  testsupport::TempDir dir;
  const auto db = dir / "evernote.db";
  const double before = cpu_seconds(RUSAGE_SELF);
  const SyncFigures sync = run_sync(service, db);
  const double cpu = cpu_seconds(RUSAGE_SELF) - before;
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  const auto stored =
      conn.execAndGet("select count(*) from notes where raw_note is not null").getInt64();
  if (stored != n) {
    std::fprintf(stderr, "stored %lld notes of %d\n", static_cast<long long>(stored), n);
    return 1;
  }
  std::printf("notes: %d small ones (about 1 KB of text each), %d download threads\n", n, kWorkers);
  std::printf("sync: %.2f s, %.0f notes/s, %.3f s of CPU, %.3f ms of CPU per stored note\n",
              sync.seconds, n / sync.seconds, cpu, 1e3 * cpu / n);
  std::printf("one preset-6 compression of a 1 KiB record: %.3f ms of CPU\n", 1e3 * reference);
  std::printf("CPU per stored note / one preset-6 compression of 1 KiB: %.2f (target: at most 1)\n",
              cpu / n / reference);
  return 0;
}

// ---- the chunk phase -----------------------------------------------------------------

// Times, on the sync thread, the gap from each chunk's reply to the next
// chunk request: the reply's last piece is seen through a reply scope of
// this thread, and the request follows right after the progress display
// (flushed once per applied chunk). The display's line end closes the phase.
class ChunkGaps : public std::streambuf {
 public:
  std::vector<double> gaps;           // seconds, one per chunk
  std::vector<std::uint64_t> synced;  // disk syncs within each gap (a group's commit)
  Clock::time_point last_piece;
  std::uint64_t syncs_at_piece = 0;
  bool replied = false, closed = false;
  std::uint64_t syncs_at_close = 0;
  const testsupport::SlowSyncVfs* vfs = nullptr;

 protected:
  int overflow(int c) override {
    if (c == '\n' && !closed) {
      closed = true;
      syncs_at_close = vfs->syncs();
    }
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    for (std::streamsize i = 0; i < n; ++i) overflow(s[i]);
    return n;
  }
  int sync() override {
    // The first render follows the update count's reply, not a chunk's.
    if (replied && !closed && !first_) {
      gaps.push_back(seconds(Clock::now() - last_piece));
      synced.push_back(vfs->syncs() - syncs_at_piece);
    }
    first_ = false;
    replied = false;
    return 0;
  }

 private:
  bool first_ = true;
};

// The gaps of one tenth of the chunks: their mean (the figure of the
// target), their median, and the mean of the gaps that committed a group
// and of those that did not, to show where the commits' cost lands.
struct TenthFigures {
  double mean_ms = 0, median_ms = 0, commit_mean_ms = 0, rest_mean_ms = 0;
  std::size_t commits = 0;
};

TenthFigures tenth_figures(const ChunkGaps& g, std::size_t from, std::size_t count) {
  TenthFigures f;
  std::vector<double> sorted;
  double sum = 0, commit_sum = 0, rest_sum = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    sum += g.gaps[i];
    sorted.push_back(g.gaps[i]);
    if (g.synced[i] > 0) {
      ++f.commits;
      commit_sum += g.gaps[i];
    } else {
      rest_sum += g.gaps[i];
    }
  }
  std::sort(sorted.begin(), sorted.end());
  const std::size_t k = sorted.size();
  f.mean_ms = 1000 * sum / static_cast<double>(k);
  f.median_ms = 1000 * (k % 2 ? sorted[k / 2] : (sorted[k / 2 - 1] + sorted[k / 2]) / 2);
  if (f.commits) f.commit_mean_ms = 1000 * commit_sum / static_cast<double>(f.commits);
  if (f.commits < k) f.rest_mean_ms = 1000 * rest_sum / static_cast<double>(k - f.commits);
  return f;
}

int chunks(int n, std::size_t group_entries) {
  ServiceProcess service(
      [n](testsupport::FakeService& s) { bench::fill_sync_account(s.account(), n); });
  tessarch::http_global_init();
  testsupport::TempDir dir;
  const auto db = dir / "evernote.db";
  testsupport::SlowSyncVfs vfs;
  ChunkGaps gaps;
  gaps.vfs = &vfs;
  auto marks = std::make_shared<DownloadStepMarks>(vfs);
  std::uint64_t syncs_at_start = 0;
  {
    MarksListening listening(marks);
    tessarch::ReplyLimitScope pieces(SIZE_MAX, [&gaps, &vfs](std::size_t) {
      gaps.last_piece = Clock::now();
      gaps.syncs_at_piece = vfs.syncs();
      gaps.replied = true;
    });
    run_sync(service, db, [&](tessarch::NoteSynchronizer& sync) {
      sync.progress_output = [&gaps] { return std::make_unique<std::ostream>(&gaps); };
      if (group_entries > 0) {
        sync.chunk_group_limits = {group_entries, std::chrono::milliseconds(group_entries / 2)};
      }
      std::printf("chunk groups: up to %zu entries or %lld ms\n", sync.chunk_group_limits.notes,
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             sync.chunk_group_limits.age)
                                             .count()));
      syncs_at_start = vfs.syncs();
    });
  }
  const std::uint64_t syncs = vfs.syncs() - syncs_at_start;
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  const std::int64_t stored =
      conn.execAndGet("select count(*) from notes where raw_note is not null").getInt64();
  const std::size_t tenth = std::max<std::size_t>(gaps.gaps.size() / 10, 1);
  if (stored != n || gaps.gaps.empty()) {
    std::fprintf(stderr, "stored %lld notes of %d, %zu chunks timed\n",
                 static_cast<long long>(stored), n, gaps.gaps.size());
    return 1;
  }
  const TenthFigures first = tenth_figures(gaps, 0, tenth);
  const TenthFigures last = tenth_figures(gaps, gaps.gaps.size() - tenth, tenth);
  std::printf("notes: %d, chunks: %zu\n", n, gaps.gaps.size());
  std::printf(
      "chunk reply to next request: first tenth %.1f ms, last tenth %.1f ms, "
      "last / first %.2f (target: at most 1.5)\n",
      first.mean_ms, last.mean_ms, last.mean_ms / first.mean_ms);
  std::printf("  medians: first tenth %.1f ms, last tenth %.1f ms, last / first %.2f\n",
              first.median_ms, last.median_ms, last.median_ms / first.median_ms);
  std::printf(
      "  commits of a group: %zu in the first tenth (%.1f ms each), %zu in the last (%.1f ms); "
      "the other chunks %.1f and %.1f ms\n",
      first.commits, first.commit_mean_ms, last.commits, last.commit_mean_ms, first.rest_mean_ms,
      last.rest_mean_ms);
  const std::uint64_t chunk_syncs = gaps.syncs_at_close - syncs_at_start;
  std::printf(
      "disk syncs: %llu in the chunk phase, %llu in the whole run; per stored note "
      "%.4f and %.4f (target for the whole run: at most 0.05)\n",
      static_cast<unsigned long long>(chunk_syncs), static_cast<unsigned long long>(syncs),
      static_cast<double>(chunk_syncs) / n, static_cast<double>(syncs) / n);
  if (marks->seen_begin && marks->seen_end) {
    const std::uint64_t step = marks->syncs_ended - marks->syncs_began;
    std::printf("  the download step: %llu syncs (%.4f per stored note) in %.1f s, %.0f notes/s\n",
                static_cast<unsigned long long>(step), static_cast<double>(step) / n,
                seconds(marks->ended - marks->began), n / seconds(marks->ended - marks->began));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "cpu") == 0) {
    const int n = argc > 2 ? std::atoi(argv[2]) : 10000;
    if (n < 1) {
      std::fprintf(stderr, "usage: sync_bench cpu [NOTES]\n");
      return 2;
    }
    return cpu_per_note(n);
  }
  if (argc > 1 && std::strcmp(argv[1], "chunks") == 0) {
    const int n = argc > 2 ? std::atoi(argv[2]) : 50000;
    const int group = argc > 3 ? std::atoi(argv[3]) : 0;
    if (n < 1 || group < 0) {
      std::fprintf(stderr, "usage: sync_bench chunks [NOTES] [GROUP_ENTRIES]\n");
      return 2;
    }
    return chunks(n, static_cast<std::size_t>(group));
  }
  if (argc > 1 && std::strcmp(argv[1], "disk") == 0) {
    const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
    const double sync_ms = argc > 3 ? std::atof(argv[3]) : 10.0;
    if (n < 1 || sync_ms < 0) {
      std::fprintf(stderr, "usage: sync_bench disk [NOTES] [SYNC_MS]\n");
      return 2;
    }
    return disk(n, sync_ms);
  }
  if (argc > 1 && std::strcmp(argv[1], "large") == 0) {
    const double scale = argc > 2 ? std::atof(argv[2]) : 1.0;
    if (scale <= 0) {
      std::fprintf(stderr, "usage: sync_bench large [SCALE]\n");
      return 2;
    }
    return large(scale);
  }
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (n < 1) {
    std::fprintf(stderr,
                 "usage: sync_bench [NOTES] | sync_bench large [SCALE] | sync_bench disk [NOTES] "
                 "[SYNC_MS] | sync_bench chunks [NOTES] [GROUP_ENTRIES]\n");
    return 2;
  }
  return many_notes(n);
}
