// Export of stored notes in notebook mode against bare xz decompression of
// the same stored blobs. Usage: export_bench [NOTES] (default 2000, about
// 60 MB of note data: text-like content and resources, image-like resources).
// Prints MB/s of both and, last, the ratio of the export's time to the
// decompression's.

#include <lzma.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/Statement.h>

#include "tessarch/core/cli_app_util.h"
#include "tessarch/export/note_exporter.h"
#include "tessarch/storage/note_storage.h"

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
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) out[i + k] = static_cast<char>(r >> (8 * k));
  }
  return out;
}

edam::Note make_note(int i) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(i) * 7919 + 1);
  edam::Note note;
  note.__set_guid("note-" + std::to_string(i));
  note.__set_title("Note " + std::to_string(i));
  note.__set_notebookGuid("nb-" + std::to_string(i % kNotebooks));
  note.__set_active(true);
  note.__set_created(1609459200000 + i * 1000LL);
  note.__set_updated(1609459200000 + i * 2000LL);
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

// Packs on every core (the slow part of setting up), stores on this thread.
void fill(tessarch::SqliteStorage& storage, int count) {
  std::vector<edam::Notebook> notebooks;
  for (int k = 0; k < kNotebooks; ++k) {
    edam::Notebook nb;
    nb.__set_guid("nb-" + std::to_string(k));
    nb.__set_name("Notebook " + std::to_string(k));
    if (k % 3 == 0) nb.__set_stack("Stack " + std::to_string(k % 2));
    notebooks.push_back(nb);
  }
  storage.notebooks().add_notebooks(notebooks);

  std::vector<edam::Note> notes(static_cast<std::size_t>(count));
  std::vector<std::string> packed(notes.size());
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (std::size_t i = w; i < notes.size(); i += workers) {
        notes[i] = make_note(static_cast<int>(i));
        packed[i] = tessarch::pack_note(notes[i]);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < notes.size(); ++i) storage.notes().add_packed_note(notes[i], packed[i]);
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

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: export_bench [NOTES]\n");
    return 2;
  }
  const fs::path work = fs::temp_directory_path() / ("zettlox-export-bench-" + std::to_string(::getpid()));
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
        blobs.emplace_back(static_cast<const char*>(col.getBlob()), static_cast<std::size_t>(col.getBytes()));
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
