// One large note packed as the synchroniser packs it, against one core.
//
//   pack_bench [MIB] [ROUNDS]
//
// A note with one attachment of MIB MiB of random bytes (default 40) is
// packed by pack_note with the default allowance (the multithreaded encoder
// for a record above 8 MiB), and its encoded record by liblzma's
// single-threaded preset 6 (lzma_easy_encoder, what `xz -6 -T1` does), in
// the same run, ROUNDS times (default 3) with the order alternating. Prints
// each round's two times, the median of pack time / preset-6 time (target:
// at most 0.4 on 8 cores; on a 2-core machine, run under `taskset -c 0,1`,
// at most 1), and the peak resident memory while packing against 1.5 times
// the download budget (256 MiB) plus the idle program. Every stream is
// checked to read back to the note.

#include <lzma.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_memory.h"
#include "tessarch/storage/note_storage_codec.h"

namespace {

using Clock = std::chrono::steady_clock;
using bench::MiB;

constexpr double kBudgetMiB = 256;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::string encode(const evernote::edam::Note& note) {
  auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
  apache::thrift::protocol::TBinaryProtocol protocol(buffer);
  note.write(&protocol);
  return buffer->getBufferAsString();
}

// `size` bytes that do not compress.
std::string noise(std::size_t size) {
  std::mt19937_64 rng(40);
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < size; ++j) s[i + j] = static_cast<char>(v >> (8 * j));
  }
  return s;
}

// Preset 6 on one thread, streamed like the xz tool streams a file; returns
// the stream's size.
std::size_t preset_six(const std::string& record) {
  lzma_stream strm = LZMA_STREAM_INIT;
  if (lzma_easy_encoder(&strm, 6, LZMA_CHECK_CRC64) != LZMA_OK) {
    std::fprintf(stderr, "lzma_easy_encoder failed\n");
    std::exit(1);
  }
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t total = 0;
  strm.next_in = reinterpret_cast<const std::uint8_t*>(record.data());
  strm.avail_in = record.size();
  lzma_ret ret;
  do {
    strm.next_out = out.data();
    strm.avail_out = out.size();
    ret = lzma_code(&strm, LZMA_FINISH);
    total += out.size() - strm.avail_out;
  } while (ret == LZMA_OK);
  lzma_end(&strm);
  if (ret != LZMA_STREAM_END) {
    std::fprintf(stderr, "preset 6 failed\n");
    std::exit(1);
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const double mib = argc > 1 ? std::atof(argv[1]) : 40.0;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mib <= 0 || rounds < 1) {
    std::fprintf(stderr, "usage: pack_bench [MIB] [ROUNDS]\n");
    return 2;
  }
  const std::int64_t idle = bench::status_bytes("VmRSS");

  evernote::edam::Note note;
  note.__set_guid("large");
  note.__set_title("archive");
  {
    evernote::edam::Data data;
    data.__set_body(noise(static_cast<std::size_t>(mib * MiB)));
    data.__set_size(static_cast<std::int32_t>(data.body.size()));
    evernote::edam::Resource resource;
    resource.__set_data(std::move(data));
    note.__set_resources({std::move(resource)});
  }
  const std::uint64_t size = tessarch::encoded_note_size(note);
  std::printf("note: %.1f MiB record of random bytes; %u processor threads\n",
              static_cast<double>(size) / MiB, lzma_cputhreads());
  std::printf("pack_note, default allowance: %u threads, encoder %.1f MiB\n",
              tessarch::pack_threads(size), static_cast<double>(tessarch::pack_memory(size)) / MiB);

  std::vector<double> ratios;
  std::int64_t peak = 0;
  bool peak_reset = true;
  for (int round = 0; round < rounds; ++round) {
    double pack_s = 0;
    double single_s = 0;
    std::size_t packed_size = 0;
    std::size_t single_size = 0;
    auto pack = [&] {
      tessarch::NoteEncoder encoder;
      peak_reset = bench::reset_peak() && peak_reset;
      const auto t0 = Clock::now();
      std::string packed = tessarch::pack_note(note, encoder);
      pack_s = seconds_since(t0);
      peak = std::max(peak, bench::status_bytes("VmHWM"));
      packed_size = packed.size();
      if (!(tessarch::unpack_note(packed) == note)) {
        std::fprintf(stderr, "the packed note does not read back\n");
        std::exit(1);
      }
    };
    auto single = [&] {
      const std::string record = encode(note);
      const auto t0 = Clock::now();
      single_size = preset_six(record);
      single_s = seconds_since(t0);
    };
    if (round % 2 == 0) {
      pack();
      single();
    } else {
      single();
      pack();
    }
    ratios.push_back(pack_s / single_s);
    std::printf(
        "round %d: pack_note %.2f s (%.2f MB/s, %zu bytes), preset 6 on one thread %.2f s "
        "(%.2f MB/s, %zu bytes): %.3f\n",
        round + 1, pack_s, static_cast<double>(size) / 1e6 / pack_s, packed_size, single_s,
        static_cast<double>(size) / 1e6 / single_s, single_size, ratios.back());
  }
  std::sort(ratios.begin(), ratios.end());
  const double limit = 1.5 * kBudgetMiB * MiB + static_cast<double>(idle);
  std::printf("resident memory: idle %.1f MiB, peak while packing %.1f MiB%s (limit %.1f MiB)\n",
              static_cast<double>(idle) / MiB, static_cast<double>(peak) / MiB,
              peak_reset ? "" : " (VmHWM could not be reset: the peak since start)", limit / MiB);
  std::printf("pack time / preset-6 time, median of %d: %.3f (target: at most 0.4 on 8 cores)\n",
              rounds, ratios[ratios.size() / 2]);
  return 0;
}
