// The stored form of a note: Thrift binary struct encoding inside one xz
// stream (preset 6, CRC64).
//
// Each thread keeps one liblzma encoder and one decoder and re-initialises
// them per note: liblzma then reuses the coder's allocations (the preset-6
// match finder alone is tens of MiB) instead of mapping and faulting them in
// afresh for every note. The output is the same as from a fresh coder.

#include <lzma.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include "tessarch/note_storage.h"

namespace tessarch {

namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::transport::TMemoryBuffer;

constexpr std::uint32_t kPreset = 6;
constexpr lzma_check kCheck = LZMA_CHECK_CRC64;
// A decode buffer grown past this is given back after the note, so a thread
// does not keep the memory of its largest note for good.
constexpr std::size_t kKeptBufferLimit = 16u << 20;

// Thrift's default message limit (100 MB) is below the service's largest
// notes; the stored note is bounded only by what fits a 32-bit length.
std::shared_ptr<TConfiguration> thrift_config() {
  static const auto config = std::make_shared<TConfiguration>(std::numeric_limits<int>::max());
  return config;
}

const char* lzma_message(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "memory limit reached";
    case LZMA_FORMAT_ERROR: return "not an xz stream";
    case LZMA_OPTIONS_ERROR: return "unsupported xz options";
    case LZMA_DATA_ERROR: return "corrupt xz data";
    case LZMA_BUF_ERROR: return "xz stream cut short";
    case LZMA_PROG_ERROR: return "liblzma usage error";
    default: return "liblzma error";
  }
}

class Coder {
 public:
  Coder() = default;
  Coder(const Coder&) = delete;
  Coder& operator=(const Coder&) = delete;
  ~Coder() { lzma_end(&strm); }
  lzma_stream strm = LZMA_STREAM_INIT;
};

lzma_stream& encoder() {
  thread_local Coder coder;
  return coder.strm;
}

lzma_stream& decoder() {
  thread_local Coder coder;
  return coder.strm;
}

std::string compress(const std::uint8_t* data, std::size_t size) {
  lzma_stream& strm = encoder();
  lzma_ret ret = lzma_easy_encoder(&strm, kPreset, kCheck);
  if (ret != LZMA_OK) throw std::runtime_error(std::string("Cannot compress note: ") + lzma_message(ret));

  std::string out;
  out.resize(lzma_stream_buffer_bound(size));
  strm.next_in = data;
  strm.avail_in = size;
  strm.next_out = reinterpret_cast<std::uint8_t*>(out.data());
  strm.avail_out = out.size();
  do {
    ret = lzma_code(&strm, LZMA_FINISH);
  } while (ret == LZMA_OK);
  if (ret != LZMA_STREAM_END)
    throw std::runtime_error(std::string("Cannot compress note: ") + lzma_message(ret));
  out.resize(out.size() - strm.avail_out);
  return out;
}

struct DecodeBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;

  // At least `at_least` bytes, keeping the first `keep` bytes.
  void grow(std::size_t at_least, std::size_t keep) {
    std::size_t n = capacity ? capacity : std::size_t{64} << 10;
    while (n < at_least) n *= 2;
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(n);
    if (keep) std::memcpy(bigger.get(), data.get(), keep);
    data = std::move(bigger);
    capacity = n;
  }
};

// Gives back a buffer that one large note grew, when the note is done.
struct TrimOnExit {
  DecodeBuffer& buf;
  ~TrimOnExit() {
    if (buf.capacity > kKeptBufferLimit) buf = DecodeBuffer{};
  }
};

// Decompresses exactly one xz stream with a CRC64 check that spans the whole
// input into the thread's buffer; returns the number of bytes produced.
std::size_t decompress(const std::uint8_t* data, std::size_t size, DecodeBuffer& buf) {
  lzma_stream& strm = decoder();
  lzma_ret ret = lzma_stream_decoder(&strm, UINT64_MAX, LZMA_TELL_ANY_CHECK);
  if (ret != LZMA_OK) throw ValueError(std::string("Cannot read stored note: ") + lzma_message(ret));

  if (buf.capacity < size * 2) buf.grow(size * 2, 0);
  strm.next_in = data;
  strm.avail_in = size;
  std::size_t produced = 0;
  for (;;) {
    if (produced == buf.capacity) buf.grow(buf.capacity * 2, produced);
    strm.next_out = buf.data.get() + produced;
    strm.avail_out = buf.capacity - produced;
    ret = lzma_code(&strm, LZMA_FINISH);
    produced = buf.capacity - strm.avail_out;
    if (ret == LZMA_GET_CHECK) {
      if (lzma_get_check(&strm) != kCheck)
        throw ValueError("Cannot read stored note: xz stream without a CRC64 check");
      continue;
    }
    if (ret == LZMA_STREAM_END) break;
    if (ret == LZMA_OK) continue;
    // LZMA_BUF_ERROR with LZMA_FINISH means the input ended inside the stream.
    throw ValueError(std::string("Cannot read stored note: ") + lzma_message(ret));
  }
  if (strm.avail_in != 0) throw ValueError("Cannot read stored note: data after the xz stream");
  return produced;
}

}  // namespace

std::string pack_note(const evernote::edam::Note& note) {
  auto transport = std::make_shared<TMemoryBuffer>(64u << 10, thrift_config());
  TBinaryProtocolT<TMemoryBuffer> protocol(transport);
  note.write(&protocol);
  std::uint8_t* encoded = nullptr;
  std::uint32_t encoded_size = 0;
  transport->getBuffer(&encoded, &encoded_size);
  return compress(encoded, encoded_size);
}

evernote::edam::Note unpack_note(const void* data, std::size_t size) {
  thread_local DecodeBuffer buf;
  TrimOnExit trim{buf};
  std::size_t produced = decompress(static_cast<const std::uint8_t*>(data), size, buf);

  evernote::edam::Note note;
  try {
    if (produced > std::numeric_limits<std::uint32_t>::max())
      throw ValueError("Cannot read stored note: record too large");
    auto transport = std::make_shared<TMemoryBuffer>(buf.data.get(), static_cast<std::uint32_t>(produced),
                                                     TMemoryBuffer::OBSERVE, thrift_config());
    TBinaryProtocolT<TMemoryBuffer> protocol(transport);
    note.read(&protocol);
  } catch (const ValueError&) {
    throw;
  } catch (const std::exception& e) {
    throw ValueError(std::string("Cannot read stored note: not a well-formed Note record (") + e.what() + ")");
  }
  return note;
}

evernote::edam::Note unpack_note(const std::string& blob) { return unpack_note(blob.data(), blob.size()); }

}  // namespace tessarch
