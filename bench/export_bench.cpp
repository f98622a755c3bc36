// Export of stored notes in notebook mode.
//
//   export_bench [NOTES]      the many-notes case (default 2000, about 60 MB of
//                             note data: text-like content and resources,
//                             image-like resources) against bare xz
//                             decompression of the same stored blobs. Prints
//                             MB/s of both and, last, the ratio of the
//                             export's time to the decompression's.
//   export_bench large [MIB] [--db PATH]
//                             the large-note case: one note with MIB
//                             (default 100) MiB of incompressible attachments
//                             in four resources. Prints the export's peak
//                             resident memory above the idle process beside
//                             the note's size (target: at most 2.5 times),
//                             and the SHA-256 of the file, to compare the
//                             bytes with those of another build. With --db,
//                             a database at PATH is made once and reused, so
//                             that a run under /usr/bin/time -v measures the
//                             export alone.
//   export_bench waiting [NOTES] [NOTEBOOKS]
//                             the waiting-notes case: NOTES small notes
//                             (default 10000) over NOTEBOOKS notebooks
//                             (default 400), exported once as stored and
//                             once with every note scheduled again, its
//                             update not downloaded yet (each read from its
//                             previous copy). Prints both times and their
//                             ratio (target: at most 1.5), and checks that
//                             both exports wrote the same bytes.
//
// The large note is made and stored in a child process, so that this process
// never held it; its peak (VmHWM, reset just before the export) is that of
// the export.

#include <SQLiteCpp/Statement.h>
#include <lzma.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_memory.h"
#include "tessarch/core/cli_app_util.h"
#include "tessarch/export/note_exporter.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"

namespace fs = std::filesystem;
namespace edam = evernote::edam;

namespace {

constexpr int kNotebooks = 20;
constexpr int kRepeats = 3;

std::string text_like(std::mt19937_64& rng, std::size_t size) {
  static const char* const words[] = {"note",  "meeting", "plan",   "the",     "and",  "budget",
                                      "draft", "review",  "idea",   "project", "call", "list",
                                      "of",    "to",      "agenda", "client",  "week", "todo"};
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    out += words[rng() % (sizeof words / sizeof *words)];
    out += (rng() % 12 == 0) ? '\n' : ' ';
  }
  out.resize(size);
  return out;
}

std::string image_like(std::mt19937_64& rng, std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      out[i + k] = static_cast<char>(r >> (8 * k));
  }
  return out;
}

// Note i's row fields and dates, in notebook nb-(i mod notebooks).
edam::Note note_head(int i, int notebooks) {
  edam::Note note;
  note.__set_guid("note-" + std::to_string(i));
  note.__set_title("Note " + std::to_string(i));
  note.__set_notebookGuid("nb-" + std::to_string(i % notebooks));
  note.__set_active(true);
  note.__set_created(1609459200000 + i * 1000LL);
  note.__set_updated(1609459200000 + i * 2000LL);
  return note;
}

edam::Note make_note(int i) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(i) * 7919 + 1);
  edam::Note note = note_head(i, kNotebooks);
  note.__set_tagNames({"work", "tag" + std::to_string(i % 7)});
  edam::NoteAttributes attrs;
  attrs.__set_latitude(52.5 + i * 1e-4);
  attrs.__set_author("bench");
  note.__set_attributes(attrs);
  note.__set_content(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE en-note SYSTEM \"http://xml.evernote.com/pub/enml2.dtd\">\n<en-note><div>" +
      text_like(rng, 2048) + "</div><br/></en-note>");

  std::vector<edam::Resource> resources;
  auto add = [&](std::string body, const char* mime) {
    edam::Data data;
    data.__set_size(static_cast<std::int32_t>(body.size()));
    data.__set_body(std::move(body));
    edam::Resource r;
    r.__set_data(data);
    r.__set_mime(mime);
    edam::ResourceAttributes ra;
    ra.__set_fileName("file.bin");
    r.__set_attributes(ra);
    resources.push_back(std::move(r));
  };
  add(text_like(rng, 8 * 1024), "text/plain");
  if (i % 2 == 0) add(image_like(rng, 40 * 1024), "image/jpeg");
  note.__set_resources(resources);
  return note;
}

// The notebooks nb-0.. of the case, every third in a stack when `stacks`.
void add_notebooks(tessarch::SqliteStorage& storage, int count, bool stacks) {
  std::vector<edam::Notebook> notebooks;
  for (int k = 0; k < count; ++k) {
    edam::Notebook nb;
    nb.__set_guid("nb-" + std::to_string(k));
    nb.__set_name("Notebook " + std::to_string(k));
    if (stacks && k % 3 == 0) nb.__set_stack("Stack " + std::to_string(k % 2));
    notebooks.push_back(nb);
  }
  storage.notebooks().add_notebooks(notebooks);
}

struct PackedNotes {
  std::vector<edam::Note> notes;
  std::vector<std::string> packed;
};

// Makes the notes 0..count-1 and packs them, on every core (the slow part of
// setting up).
PackedNotes make_packed(int count, const std::function<edam::Note(int)>& make) {
  PackedNotes out{std::vector<edam::Note>(static_cast<std::size_t>(count)),
                  std::vector<std::string>(static_cast<std::size_t>(count))};
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < out.notes.size(); i += workers) {
        out.notes[i] = make(static_cast<int>(i));
        out.packed[i] = tessarch::pack_note(out.notes[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  return out;
}

// Stores on this thread, in groups as the download does.
void store(tessarch::SqliteStorage& storage, const PackedNotes& made) {
  tessarch::NoteWriteGroup group(storage.notes());
  for (std::size_t i = 0; i < made.notes.size(); ++i)
    group.add_packed_note(made.notes[i], made.packed[i]);
  group.commit();
}

void fill(tessarch::SqliteStorage& storage, int count) {
  add_notebooks(storage, kNotebooks, true);
  store(storage, make_packed(count, make_note));
}

std::size_t decompress_all(const std::vector<std::string>& blobs, std::vector<std::uint8_t>& out) {
  std::size_t total = 0;
  lzma_stream strm = LZMA_STREAM_INIT;
  for (const auto& blob : blobs) {
    if (lzma_stream_decoder(&strm, UINT64_MAX, 0) != LZMA_OK) throw std::runtime_error("lzma init");
    strm.next_in = reinterpret_cast<const std::uint8_t*>(blob.data());
    strm.avail_in = blob.size();
    lzma_ret ret;
    do {
      strm.next_out = out.data();
      strm.avail_out = out.size();
      ret = lzma_code(&strm, LZMA_FINISH);
      total += out.size() - strm.avail_out;
    } while (ret == LZMA_OK);
    if (ret != LZMA_STREAM_END) throw std::runtime_error("lzma decode");
  }
  lzma_end(&strm);
  return total;
}

std::uintmax_t tree_bytes(const fs::path& dir) {
  std::uintmax_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- the large-note case ------------------------------------------------------

constexpr int kLargeResources = 4;
constexpr const char* kNoteSizeSetting = "bench_note_size";

// The note of the large case: a short text and `total` bytes of noise, in
// kLargeResources resources.
edam::Note make_large_note(std::size_t total) {
  std::mt19937_64 rng(2024);
  edam::Note note;
  note.__set_guid("large-note");
  note.__set_title("Scans");
  note.__set_notebookGuid("nb-large");
  note.__set_active(true);
  note.__set_created(1609459200000);
  note.__set_content("<en-note><div>" + text_like(rng, 4096) + "</div></en-note>");
  std::vector<edam::Resource> resources;
  for (int k = 0; k < kLargeResources; ++k) {
    // Sizes that are no multiple of a base64 line's 90 bytes.
    const std::size_t size = total / kLargeResources + (k == 0 ? total % kLargeResources : 0);
    edam::Data data;
    data.__set_size(static_cast<std::int32_t>(size));
    data.__set_body(image_like(rng, size));
    edam::Resource r;
    r.__set_data(data);
    r.__set_mime("application/pdf");
    edam::ResourceAttributes ra;
    ra.__set_fileName("scan-" + std::to_string(k) + ".pdf");
    r.__set_attributes(ra);
    resources.push_back(std::move(r));
  }
  note.__set_resources(std::move(resources));
  return note;
}

// Makes the database in a child process, which holds the note and its packed
// form; this process only waits.
void make_large_database(const fs::path& db, std::size_t total) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    int code = 0;
    try {
      tessarch::initialize_db(db);
      tessarch::SqliteStorage storage(db);
      edam::Notebook nb;
      nb.__set_guid("nb-large");
      nb.__set_name("Large");
      storage.notebooks().add_notebooks({nb});
      const edam::Note note = make_large_note(total);
      storage.notes().add_note(note);
      // Kept for the runs that reuse the database without reading the note.
      storage.config().set_config_value(kNoteSizeSetting,
                                        std::to_string(tessarch::encoded_note_size(note)));
    } catch (const std::exception& e) {
      std::fprintf(stderr, "export_bench: %s\n", e.what());
      code = 1;
    }
    std::fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("making the database failed");
}

std::string sha256_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  char two[3];
  for (unsigned int i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

int large(double mib, const std::optional<fs::path>& kept_db) {
  const auto total = static_cast<std::size_t>(mib * bench::MiB);
  const fs::path work =
      fs::temp_directory_path() / ("zettlox-export-bench-large-" + std::to_string(::getpid()));
  fs::create_directories(work);
  const fs::path db = kept_db ? *kept_db : work / "evernote.db";
  const bool made = !fs::exists(db);
  if (made) make_large_database(db, total);

  const fs::path out = work / "out";
  double seconds = 0;
  std::int64_t idle = 0;
  std::int64_t peak = 0;
  bool peak_reset = false;
  {
    tessarch::SqliteStorage storage(db);
    tessarch::RunContext context(false, true);
    tessarch::NoteExporter exporter({.storage = storage,
                                     .target_dir = out,
                                     .single_notes = false,
                                     .export_trash = false,
                                     .no_export_date = true,
                                     .overwrite = true});
    peak_reset = bench::reset_peak();
    idle = bench::status_bytes("VmRSS");
    const auto start = std::chrono::steady_clock::now();
    exporter.export_notebooks();
    seconds = seconds_since(start);
    peak = bench::status_bytes("VmHWM");
  }

  const double note_size =
      std::atof(tessarch::SqliteStorage(db).config().get_config_value(kNoteSizeSetting).c_str());
  const fs::path file = out / "Large.enex";
  const double growth = static_cast<double>(peak - idle);
  std::printf("large note: %.1f MiB (the record), %d resources of incompressible bytes%s\n",
              note_size / bench::MiB, kLargeResources, made ? "" : " (database reused)");
  std::printf("export: %.2f s, file %.1f MiB, sha256 %s\n", seconds,
              static_cast<double>(fs::file_size(file)) / bench::MiB, sha256_of(file).c_str());
  std::printf("resident memory: %.1f MiB idle before the export, peak %.1f MiB during it%s\n",
              static_cast<double>(idle) / bench::MiB, static_cast<double>(peak) / bench::MiB,
              peak_reset ? "" : " (VmHWM could not be reset: the peak since start)");
  std::printf("peak growth %.1f MiB = %.2f x the note's size (target: at most 2.5)\n",
              growth / bench::MiB, growth / note_size);
  fs::remove_all(work);
  return 0;
}

// ---- the waiting-notes case -----------------------------------------------------

// A small note: a title and about 1 KB of text, no resources.
edam::Note make_small_note(int i, int notebooks) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(i) * 104729 + 3);
  edam::Note note = note_head(i, notebooks);
  note.__set_content("<en-note><div>" + text_like(rng, 1024) + "</div></en-note>");
  return note;
}

// The export of the whole database into a new directory: the best of
// kRepeats times, and the bytes written.
std::pair<double, std::uintmax_t> time_export(tessarch::SqliteStorage& storage,
                                              const fs::path& work, const std::string& name) {
  double best = 1e300;
  std::uintmax_t written = 0;
  tessarch::RunContext context(false, true);
  for (int r = 0; r < kRepeats; ++r) {
    const fs::path out = work / (name + std::to_string(r));
    const auto start = std::chrono::steady_clock::now();
    tessarch::NoteExporter({.storage = storage,
                            .target_dir = out,
                            .single_notes = false,
                            .export_trash = false,
                            .no_export_date = true,
                            .overwrite = false})
        .export_notebooks();
    best = std::min(best, seconds_since(start));
    written = tree_bytes(out);
    fs::remove_all(out);
  }
  return {best, written};
}

int waiting(int count, int notebook_count, const fs::path& work) {
  const fs::path db = work / "evernote.db";
  tessarch::initialize_db(db);
  tessarch::SqliteStorage storage(db);
  add_notebooks(storage, notebook_count, false);
  const PackedNotes made =
      make_packed(count, [notebook_count](int i) { return make_small_note(i, notebook_count); });
  const std::vector<edam::Note>& notes = made.notes;
  store(storage, made);

  const auto [stored_s, stored_bytes] = time_export(storage, work, "stored");

  // Every note has a newer version on the service: scheduled again, each
  // read from its previous copy until the new one is stored.
  std::vector<edam::Note> metadata;
  for (const edam::Note& note : notes) {
    edam::Note row;
    row.__set_guid(note.guid);
    row.__set_title(note.title);
    row.__set_notebookGuid(note.notebookGuid);
    metadata.push_back(std::move(row));
  }
  storage.notes().add_notes_for_sync(metadata);
  const std::size_t scheduled = storage.notes().get_notes_for_sync().size();
  const auto [waiting_s, waiting_bytes] = time_export(storage, work, "waiting");

  std::printf("notes: %d over %d notebooks, %zu of them waiting for their update\n", count,
              notebook_count, scheduled);
  std::printf("export, nothing waiting: %.3f s, %.0f notes/s\n", stored_s, count / stored_s);
  std::printf("export, every note waiting: %.3f s, %.0f notes/s\n", waiting_s, count / waiting_s);
  std::printf("exported bytes: %ju and %ju (%s)\n", stored_bytes, waiting_bytes,
              stored_bytes == waiting_bytes ? "the same" : "DIFFERENT");
  std::printf("ratio every note waiting / nothing waiting: %.2f (target: at most 1.5)\n",
              waiting_s / stored_s);
  return stored_bytes == waiting_bytes && scheduled == notes.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "large") == 0) {
    double mib = 100;
    std::optional<fs::path> db;
    for (int i = 2; i < argc; ++i) {
      if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
        db = argv[++i];
      } else {
        mib = std::atof(argv[i]);
      }
    }
    if (mib <= 0) {
      std::fprintf(stderr, "usage: export_bench large [MIB] [--db PATH]\n");
      return 2;
    }
    try {
      return large(mib, db);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "export_bench: %s\n", e.what());
      return 1;
    }
  }
  if (argc > 1 && std::strcmp(argv[1], "waiting") == 0) {
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    const int notebook_count = argc > 3 ? std::atoi(argv[3]) : 400;
    if (count <= 0 || notebook_count <= 0) {
      std::fprintf(stderr, "usage: export_bench waiting [NOTES] [NOTEBOOKS]\n");
      return 2;
    }
    const fs::path work =
        fs::temp_directory_path() / ("zettlox-export-bench-waiting-" + std::to_string(::getpid()));
    fs::remove_all(work);
    fs::create_directories(work);
    int status = 1;
    try {
      status = waiting(count, notebook_count, work);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "export_bench: %s\n", e.what());
    }
    fs::remove_all(work);
    return status;
  }
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (count <= 0) {
    std::fprintf(stderr,
                 "usage: export_bench [NOTES] | export_bench large [MIB] [--db PATH] | "
                 "export_bench waiting [NOTES] [NOTEBOOKS]\n");
    return 2;
  }
  const fs::path work =
      fs::temp_directory_path() / ("zettlox-export-bench-" + std::to_string(::getpid()));
  fs::remove_all(work);
  fs::create_directories(work);
  int status = 0;
  try {
    const fs::path db = work / "evernote.db";
    tessarch::initialize_db(db);
    tessarch::SqliteStorage storage(db);
    fill(storage, count);

    std::vector<std::string> blobs;
    std::size_t stored = 0;
    {
      SQLite::Statement q(*storage.db, "select raw_note from notes where is_active=1");
      while (q.executeStep()) {
        const auto col = q.getColumn(0);
        blobs.emplace_back(static_cast<const char*>(col.getBlob()),
                           static_cast<std::size_t>(col.getBytes()));
        stored += blobs.back().size();
      }
    }

    std::vector<std::uint8_t> buffer(1 << 20);
    double decompress_time = 1e300;
    std::size_t decoded = 0;
    double export_time = 1e300;
    std::uintmax_t written = 0;
    tessarch::RunContext context(false, true);
    for (int r = 0; r < kRepeats; ++r) {
      auto start = std::chrono::steady_clock::now();
      decoded = decompress_all(blobs, buffer);
      decompress_time = std::min(decompress_time, seconds_since(start));

      const fs::path out = work / ("out" + std::to_string(r));
      start = std::chrono::steady_clock::now();
      tessarch::NoteExporter exporter({.storage = storage,
                                       .target_dir = out,
                                       .single_notes = false,
                                       .export_trash = false,
                                       .no_export_date = false,
                                       .overwrite = false});
      exporter.export_notebooks();
      export_time = std::min(export_time, seconds_since(start));
      written = tree_bytes(out);
      fs::remove_all(out);
    }

    const double mb = 1e6;
    std::printf("notes: %d, stored blobs: %.1f MB, decoded: %.1f MB, exported: %.1f MB\n", count,
                stored / mb, decoded / mb, static_cast<double>(written) / mb);
    std::printf("xz decompression: %.3f s, %.1f MB/s of decoded data\n", decompress_time,
                decoded / mb / decompress_time);
    std::printf("export: %.3f s, %.1f MB/s of decoded data, %.1f MB/s written\n", export_time,
                decoded / mb / export_time, static_cast<double>(written) / mb / export_time);
    std::printf("ratio export/decompression: %.2f\n", export_time / decompress_time);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "export_bench: %s\n", e.what());
    status = 1;
  }
  fs::remove_all(work);
  return status;
}
