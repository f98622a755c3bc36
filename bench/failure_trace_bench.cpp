// What a failure's chain of calls costs where failures are made and handled
// in a loop: reading a stored note that cannot be decoded, over and over, the
// way a reader that skips bad notes would; against reading an intact one, and
// against one trace capture alone. The loop runs some calls deep, as it
// would in a job. A thread takes only a few traces per tenth of a second, so
// the failed read should cost about the same as without traces, far less
// than a failed read plus a capture.
//
//   failure_trace_bench [ROUNDS]     (default 200000)
//
// Prints microseconds per call for each case.

#include <lzma.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "tessarch/core/errors.h"
#include "tessarch/core/stack_trace.h"
#include "tessarch/storage/note_storage.h"
#include "tessarch/storage/note_storage_codec.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs `body` this many calls deeper than the caller.
[[gnu::noinline]] double at_depth(int depth, const std::function<double()>& body) {
  if (depth == 0) return body();
  double r = at_depth(depth - 1, body);
  asm volatile("");  // no tail call: each level stays a frame
  return r;
}

template <typename F>
double micros_per_call(long rounds, F f) {
  const auto start = Clock::now();
  for (long i = 0; i < rounds; ++i) f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
         static_cast<double>(rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const long rounds = argc > 1 ? std::atol(argv[1]) : 200000;
  constexpr int kDepth = 20;

  evernote::edam::Note note;
  note.__set_guid("8b9c2f4e-0000-4000-8000-000000000001");
  note.__set_title("A short note");
  note.__set_content("<en-note>text</en-note>");
  const std::string intact = tessarch::pack_note(note);
  std::string corrupt = intact;
  corrupt[corrupt.size() / 2] ^= 0x55;  // found by the stream's check

  long failures = 0;
  const double read_ok = at_depth(kDepth, [&] {
    return micros_per_call(rounds, [&] { (void)tessarch::unpack_note(intact); });
  });
  const double read_bad = at_depth(kDepth, [&] {
    return micros_per_call(rounds, [&] {
      try {
        (void)tessarch::unpack_note(corrupt);
      } catch (const tessarch::ValueError&) {
        ++failures;
      }
    });
  });
  const double capture = at_depth(kDepth, [&] {
    return micros_per_call(rounds, [&] {
      auto trace = tessarch::StackTrace::capture();
      asm volatile("" : : "r"(&trace) : "memory");
    });
  });
  if (failures != rounds) {
    std::fprintf(stderr, "the corrupt note was read %ld times\n", rounds - failures);
    return 1;
  }

  std::printf("rounds %ld, %d calls deep\n", rounds, kDepth);
  std::printf("read an intact note        %8.2f us\n", read_ok);
  std::printf("read a corrupt note        %8.2f us (fails; in a loop)\n", read_bad);
  std::printf("one trace capture          %8.2f us (a failed read with one each: %.2f us)\n",
              capture, read_bad + capture);
  return 0;
}
