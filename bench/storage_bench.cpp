// Storing and reading back notes through the note database, against liblzma
// alone on the same encoded bytes.
//
//   storage_bench [NOTES]     (default 2000; each note ~20 KB ENML + ~50 KB
//                              of resources, text-like and image-like mixed)
//
// Prints notes/s and MB/s (MB of encoded note records) for bare compression,
// add_note, the database's share alone (the packed notes stored through a
// NoteWriteGroup, as the download stores them), bare decompression and
// iter_notes, then the two ratios:
// add_note time / bare compression time and iter_notes time / bare
// decompression time. The bare runs use liblzma's one-shot buffer calls at
// preset 6 with a CRC64 check, the way one would compress a note record
// without any of our code around it.

#include <lzma.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "tessarch/storage/note_storage.h"
#include "tests/support/temp_dir.h"

namespace {

using evernote::edam::Note;
using Clock = std::chrono::steady_clock;

const char* const kWords[] = {
    "meeting", "project", "notes",    "the",      "and",       "of",      "budget",  "review",
    "draft",   "client",  "schedule", "deadline", "quarterly", "summary", "action",  "items",
    "follow",  "up",      "with",     "team",     "design",    "report",  "Zettlox", "archive",
    "travel",  "receipt", "recipe",   "idea",     "list",      "paper",   "reading", "chapter",
    "a",       "to",      "for",      "in",       "on",        "is",      "was",     "will",
    "be",      "this",    "that",     "next",     "week",      "Monday",  "Friday"};

// ENML of about `size` bytes: paragraphs of words with some markup.
std::string enml(std::mt19937_64& rng, std::size_t size) {
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><!DOCTYPE en-note SYSTEM "
      "\"http://xml.evernote.com/pub/enml2.dtd\"><en-note>";
  std::uniform_int_distribution<std::size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> len(5, 40);
  while (s.size() < size) {
    s += "<div>";
    int n = len(rng);
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      if (rng() % 23 == 0) s += "<b>";
      s += kWords[word(rng)];
      if (rng() % 31 == 0) s += ' ' + std::to_string(rng() % 100000);
    }
    s += ".</div>";
  }
  s += "</en-note>";
  return s;
}

// Like compressed image data: nearly incompressible, a little structure.
std::string image_like(std::mt19937_64& rng, std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t r = rng();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k) s[i + k] = static_cast<char>(r >> (8 * k));
    if (i % 512 == 0 && i + 4 <= size) std::memcpy(&s[i], "\xff\xd8\xff\xe0", 4);
  }
  return s;
}

Note make_note(std::mt19937_64& rng, int i) {
  Note n;
  char guid[40];
  std::snprintf(guid, sizeof guid, "%08x-0000-4000-8000-%012d", i, i);
  n.__set_guid(guid);
  n.__set_title(std::string(kWords[i % std::size(kWords)]) + " " + std::to_string(i));
  n.__set_content(enml(rng, 20000));
  n.__set_contentLength(static_cast<int32_t>(n.content.size()));
  n.__set_created(1600000000000 + i);
  n.__set_updated(1700000000000 + i);
  n.__set_active(true);
  n.__set_notebookGuid("bench-notebook");
  n.__set_tagNames({"work", "bench"});

  std::vector<evernote::edam::Resource> resources;
  // A text-like attachment (~15 KB) and an image (~35 KB).
  for (int k = 0; k < 2; ++k) {
    evernote::edam::Resource r;
    evernote::edam::Data d;
    d.__set_body(k == 0 ? enml(rng, 15000) : image_like(rng, 35000));
    d.__set_size(static_cast<int32_t>(d.body.size()));
    d.__set_bodyHash(std::string(16, static_cast<char>(k)));
    r.__set_data(d);
    r.__set_mime(k == 0 ? "text/html" : "image/jpeg");
    if (k == 1) {
      r.__set_width(640);
      r.__set_height(480);
    }
    resources.push_back(std::move(r));
  }
  n.__set_resources(std::move(resources));
  return n;
}

std::string encode(const Note& n) {
  auto buf = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol proto(buf);
  n.write(&proto);
  return buf->getBufferAsString();
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, std::size_t notes, double bytes, double secs) {
  std::printf("%-22s %9.1f notes/s %8.2f MB/s  (%.3f s)\n", what, notes / secs, bytes / 1e6 / secs,
              secs);
}

std::string bare_compress(const std::string& in) {
  std::string out(lzma_stream_buffer_bound(in.size()), '\0');
  std::size_t out_pos = 0;
  if (lzma_easy_buffer_encode(
          6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
          reinterpret_cast<uint8_t*>(out.data()), &out_pos, out.size()) != LZMA_OK)
    throw std::runtime_error("lzma_easy_buffer_encode failed");
  out.resize(out_pos);
  return out;
}

std::size_t bare_decompress(const std::string& in, std::size_t size) {
  std::string out(size, '\0');
  uint64_t memlimit = UINT64_MAX;
  std::size_t in_pos = 0, out_pos = 0;
  if (lzma_stream_buffer_decode(&memlimit, 0, nullptr, reinterpret_cast<const uint8_t*>(in.data()),
                                &in_pos, in.size(), reinterpret_cast<uint8_t*>(out.data()),
                                &out_pos, out.size()) != LZMA_OK)
    throw std::runtime_error("lzma_stream_buffer_decode failed");
  return out_pos;
}

// Runs both, the one or the other first by the parity of `i`.
template <typename A, typename B>
void in_turn(std::size_t i, A a, B b) {
  if (i % 2) {
    b();
    a();
  } else {
    a();
    b();
  }
}

template <typename F>
double timed(F&& f) {
  auto start = Clock::now();
  f();
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 2000;
  if (count <= 0) {
    std::fprintf(stderr, "usage: storage_bench [NOTES]\n");
    return 2;
  }

  std::mt19937_64 rng(20261216);
  std::vector<Note> notes;
  std::vector<std::string> encoded;
  std::map<std::string, std::size_t> index_of;
  double total = 0;
  for (int i = 0; i < count; ++i) {
    notes.push_back(make_note(rng, i));
    encoded.push_back(encode(notes.back()));
    index_of[notes.back().guid] = notes.size() - 1;
    total += static_cast<double>(encoded.back().size());
  }
  std::printf("%d notes, %.1f KB encoded each on average\n", count, total / count / 1024);

  testsupport::TempDir dir;
  tessarch::initialize_db(dir / "evernote.db");
  tessarch::SqliteStorage storage(dir / "evernote.db");

  // Each note is stored and compressed bare in turn (alternating which goes
  // first), so that load on the machine weighs on both alike.
  std::vector<std::string> compressed(notes.size());
  double t_bare_c = 0, t_add = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    auto bare = [&] { t_bare_c += timed([&] { compressed[i] = bare_compress(encoded[i]); }); };
    auto add = [&] { t_add += timed([&] { storage.notes().add_note(notes[i]); }); };
    in_turn(i, bare, add);
  }
  double packed_total = 0;
  for (auto& c : compressed) packed_total += static_cast<double>(c.size());

  // The database's share, on the path the download takes: the same rows from
  // blobs packed already, stored in groups with the download's limits.
  double t_write = 0;
  {
    testsupport::TempDir dir2;
    tessarch::initialize_db(dir2 / "evernote.db");
    tessarch::SqliteStorage other(dir2 / "evernote.db");
    tessarch::NoteWriteGroup group(other.notes());
    for (std::size_t i = 0; i < notes.size(); ++i)
      t_write += timed([&] { group.add_packed_note(notes[i], compressed[i]); });
    t_write += timed([&] { group.commit(); });
  }

  // Reading back, each note's step interleaved with its bare decompression.
  std::vector<std::string> order = storage.notes()._get_notes_by_notebook("bench-notebook");
  double t_bare_d = 0, t_iter = 0;
  std::size_t read = 0;
  bool same = true;
  {
    auto seq = storage.notes().iter_notes("bench-notebook");
    tessarch::NoteSequence::iterator it;
    for (std::size_t k = 0; k <= order.size(); ++k) {
      auto bare = [&] {
        if (k == order.size()) return;
        std::size_t i = index_of.at(order[k]);
        t_bare_d += timed([&] {
          same = bare_decompress(compressed[i], encoded[i].size()) == encoded[i].size() && same;
        });
      };
      auto step = [&] { t_iter += timed([&] { k == 0 ? (void)(it = seq.begin()) : (void)++it; }); };
      in_turn(k, bare, step);
      if (k < order.size()) {
        if (it == seq.end() || it->guid != order[k]) {
          same = false;
          break;
        }
        same = same && *it == notes[index_of.at(order[k])];
        ++read;
      }
    }
  }
  if (read != notes.size() || !same) {
    std::fprintf(stderr, "read back %zu of %zu notes, or not equal\n", read, notes.size());
    return 1;
  }

  std::printf("compressed to %.1f%% of the encoded size\n", 100.0 * packed_total / total);
  report("bare compression", notes.size(), total, t_bare_c);
  report("add_note", notes.size(), total, t_add);
  report("database, in groups", notes.size(), total, t_write);
  report("bare decompression", notes.size(), total, t_bare_d);
  report("iter_notes", notes.size(), total, t_iter);
  std::printf("add_note / bare compression: %.3f (target 1.25)\n", t_add / t_bare_c);
  std::printf("iter_notes / bare decompression: %.3f (target 1.15)\n", t_iter / t_bare_d);
  return 0;
}
