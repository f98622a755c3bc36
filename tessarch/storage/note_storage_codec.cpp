// The stored form of a note: Thrift binary struct encoding inside one xz
// stream (LZMA2 at preset 6's settings with a dictionary sized to the record,
// CRC64).
//
// Packing streams the struct into the encoder as the protocol writes it and
// collects the output in a string that grows as needed: there is no encoded
// copy of the note and no output buffer of a size fixed in advance (the xz
// stream of incompressible data can end up a few bytes longer than
// lzma_stream_buffer_bound, which is the bound of another encoder). The bytes
// are those of encoding the whole record in one go: the encoder's output does
// not depend on how its input is handed over.
//
// Unpacking decodes into a buffer that grows as the stream produces bytes, up
// to kLargestRecord, and reads the struct through a transport that refuses at
// once any length longer than what is left of the record.

#include "tessarch/storage/note_storage_codec.h"

#include <lzma.h>
#include <thrift/TConfiguration.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TTransportException.h>
#include <thrift/transport/TVirtualTransport.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "tessarch/core/bounded_binary_protocol.h"
#include "tessarch/core/errors.h"

namespace tessarch {

namespace {

using apache::thrift::TConfiguration;
using apache::thrift::protocol::TBinaryProtocolT;
using apache::thrift::transport::TTransportException;
using apache::thrift::transport::TVirtualTransport;

constexpr std::uint32_t kPreset = 6;
constexpr lzma_check kCheck = LZMA_CHECK_CRC64;
// A decode buffer grown past this is given back after the note, so a thread
// does not keep the memory of its largest note for good.
constexpr std::size_t kKeptBufferLimit = 16u << 20;
// Small writes of the protocol (field headers, fixed-width values) are
// gathered before they go to the encoder; larger ones go straight in.
constexpr std::size_t kStageSize = 64u << 10;
constexpr std::size_t kChunkSize = 64u << 10;

// Thrift's default message limit (100 MB) is below the service's largest
// notes; lengths are checked against the record's real size instead.
std::shared_ptr<TConfiguration> thrift_config() {
  static const auto config = std::make_shared<TConfiguration>(std::numeric_limits<int>::max());
  return config;
}

const char* lzma_message(lzma_ret ret) {
  switch (ret) {
    case LZMA_MEM_ERROR:
      return "out of memory";
    case LZMA_MEMLIMIT_ERROR:
      return "memory limit reached";
    case LZMA_FORMAT_ERROR:
      return "not an xz stream";
    case LZMA_OPTIONS_ERROR:
      return "unsupported xz options";
    case LZMA_DATA_ERROR:
      return "corrupt xz data";
    case LZMA_BUF_ERROR:
      return "xz stream cut short";
    case LZMA_PROG_ERROR:
      return "liblzma usage error";
    default:
      return "liblzma error";
  }
}

[[noreturn]] void compress_failed(const std::string& why) {
  throw std::runtime_error("Cannot compress note: " + why);
}

// Counts what the protocol would write.
class SizeCounter : public TVirtualTransport<SizeCounter> {
 public:
  void write(const std::uint8_t*, std::uint32_t len) { size += len; }
  std::uint64_t size = 0;
};

// Feeds what the protocol writes into an xz encoder, appending the stream
// to `out`.
class XzWriter : public TVirtualTransport<XzWriter> {
 public:
  XzWriter(lzma_stream& strm, std::uint8_t* stage, std::uint8_t* chunk, std::string& out)
      : strm_(strm), stage_(stage), chunk_(chunk), out_(out) {}

  void write(const std::uint8_t* buf, std::uint32_t len) {
    if (len >= kStageSize / 2) {
      drain();
      code(buf, len, LZMA_RUN);
      return;
    }
    if (staged_ + len > kStageSize) drain();
    std::memcpy(stage_ + staged_, buf, len);
    staged_ += len;
  }

  void finish() {
    drain();
    code(nullptr, 0, LZMA_FINISH);
  }

 private:
  void drain() {
    if (staged_ == 0) return;
    code(stage_, staged_, LZMA_RUN);
    staged_ = 0;
  }

  void code(const std::uint8_t* data, std::size_t size, lzma_action action) {
    strm_.next_in = data;
    strm_.avail_in = size;
    for (;;) {
      strm_.next_out = chunk_;
      strm_.avail_out = kChunkSize;
      const lzma_ret ret = lzma_code(&strm_, action);
      out_.append(reinterpret_cast<const char*>(chunk_), kChunkSize - strm_.avail_out);
      if (ret == LZMA_STREAM_END) return;
      if (ret != LZMA_OK) compress_failed(lzma_message(ret));
      // Output still pending in the encoder comes out with later input.
      if (action == LZMA_RUN && strm_.avail_in == 0) return;
    }
  }

  lzma_stream& strm_;
  std::uint8_t* stage_;
  std::uint8_t* chunk_;
  std::string& out_;
  std::size_t staged_ = 0;
};

// Reads a record held in memory. A read or a borrow (the protocol borrows a
// string's bytes after reading its length) of more than what remains fails
// at once, before the protocol sizes anything by it; the remaining count
// also bounds the element counts of lists, sets and maps.
class RecordReader : public TVirtualTransport<RecordReader> {
 public:
  RecordReader(const std::uint8_t* data, std::size_t size)
      : TVirtualTransport(thrift_config()), pos_(data), end_(data + size) {
    setKnownMessageSize(static_cast<long>(size));
    setRemainingMessageSize(static_cast<long>(size));
  }

  std::uint32_t read(std::uint8_t* buf, std::uint32_t len) {
    const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(len, left()));
    std::memcpy(buf, pos_, n);
    consume(n);
    return n;
  }

  const std::uint8_t* borrow(std::uint8_t*, std::uint32_t* len) {
    if (*len > left()) {
      throw TTransportException(TTransportException::END_OF_FILE,
                                "length beyond the end of the record");
    }
    *len = static_cast<std::uint32_t>(std::min<std::size_t>(left(), UINT32_MAX));
    return pos_;
  }

  void consume(std::uint32_t len) {
    pos_ += len;
    countConsumedMessageBytes(len);
  }

 private:
  std::size_t left() const { return static_cast<std::size_t>(end_ - pos_); }
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
};

template <typename Transport>
std::shared_ptr<Transport> borrowed(Transport& transport) {
  // The protocol wants shared ownership; the transport lives on the stack.
  return std::shared_ptr<Transport>(std::shared_ptr<void>(), &transport);
}

constexpr std::uint32_t kSmallestDictionary = 4u << 10;

// Preset 6's LZMA2 options, the dictionary size aside.
const lzma_options_lzma& preset_options() {
  static const lzma_options_lzma options = [] {
    lzma_options_lzma o{};
    if (lzma_lzma_preset(&o, kPreset)) compress_failed("unsupported xz options");
    return o;
  }();
  return options;
}

// The dictionary for a record of `record_size` bytes: the next power of two
// at or above it, at least 4 KiB, at most preset 6's.
std::uint32_t dictionary_for(std::uint64_t record_size) {
  const std::uint32_t largest = preset_options().dict_size;
  std::uint64_t dict = kSmallestDictionary;
  while (dict < record_size && dict < largest) dict *= 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(dict, largest));
}

// A filter chain of one LZMA2 filter over `options` (which must outlive it).
struct Filters {
  explicit Filters(lzma_options_lzma& options)
      : chain{{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}} {}
  lzma_filter chain[2];
};

std::int64_t single_thread_memory(std::uint32_t dict_size) {
  lzma_options_lzma options = preset_options();
  options.dict_size = dict_size;
  Filters filters(options);
  return static_cast<std::int64_t>(lzma_raw_encoder_memusage(filters.chain));
}

// The settings of the multithreaded encoder with `threads` threads;
// `options` must outlive them.
lzma_mt mt_settings(unsigned threads, lzma_options_lzma& options, Filters& filters) {
  options = preset_options();
  options.dict_size = static_cast<std::uint32_t>(kPackBlockSize);
  lzma_mt mt{};
  mt.threads = threads;
  mt.block_size = kPackBlockSize;
  mt.timeout = 0;  // lzma_code blocks until it has work done
  mt.filters = filters.chain;
  mt.check = kCheck;
  return mt;
}

std::uint64_t multi_thread_memory(unsigned threads) {
  lzma_options_lzma options;
  Filters filters(options);
  const lzma_mt mt = mt_settings(threads, options, filters);
  return lzma_stream_encoder_mt_memusage(&mt);
}

unsigned processor_threads() {
  // The threads this process may run on (its CPU affinity), at least one.
  static const unsigned threads = std::max(1u, lzma_cputhreads());
  return threads;
}

class Coder {
 public:
  Coder() = default;
  Coder(const Coder&) = delete;
  Coder& operator=(const Coder&) = delete;
  ~Coder() { lzma_end(&strm); }
  lzma_stream strm = LZMA_STREAM_INIT;
};

lzma_stream& decoder() {
  thread_local Coder coder;
  return coder.strm;
}

struct DecodeBuffer {
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t capacity = 0;

  // At least `at_least` bytes (at most kLargestRecord), keeping the first
  // `keep` bytes.
  void grow(std::size_t at_least, std::size_t keep) {
    std::size_t n = capacity ? capacity : std::size_t{64} << 10;
    while (n < at_least) n *= 2;
    n = std::min<std::size_t>(n, kLargestRecord);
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
// input into the thread's buffer; returns the number of bytes produced. The
// buffer starts at twice the input and grows with the output, never past
// kLargestRecord.
std::size_t decompress(const std::uint8_t* data, std::size_t size, DecodeBuffer& buf) {
  lzma_stream& strm = decoder();
  lzma_ret ret = lzma_stream_decoder(&strm, UINT64_MAX, LZMA_TELL_ANY_CHECK);
  if (ret != LZMA_OK)
    throw ValueError(std::string("Cannot read stored note: ") + lzma_message(ret));

  const std::size_t first = std::min<std::size_t>(size * 2, kLargestRecord);
  if (buf.capacity < first) buf.grow(first, 0);
  strm.next_in = data;
  strm.avail_in = size;
  std::size_t produced = 0;
  for (;;) {
    if (produced == buf.capacity) {
      if (buf.capacity >= kLargestRecord)
        throw ValueError("Cannot read stored note: record larger than 1 GiB");
      buf.grow(buf.capacity * 2, produced);
    }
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

// ---- choosing the encoder -----------------------------------------------------

unsigned pack_threads(std::uint64_t record_size, const PackAllowance& allowance) {
  if (record_size <= kMultiBlockRecord) return 1;
  const std::uint64_t blocks = (record_size + kPackBlockSize - 1) / kPackBlockSize;
  std::uint64_t most = processor_threads();
  if (allowance.threads != 0) most = std::min<std::uint64_t>(most, allowance.threads);
  most = std::min(most, blocks);
  for (auto t = static_cast<unsigned>(most); t >= 2; --t) {
    if (multi_thread_memory(t) <= allowance.memory) return t;
  }
  return 1;
}

std::int64_t pack_memory(std::uint64_t record_size, const PackAllowance& allowance) {
  const unsigned threads = pack_threads(record_size, allowance);
  if (threads > 1) return static_cast<std::int64_t>(multi_thread_memory(threads));
  return single_thread_memory(dictionary_for(record_size));
}

// ---- NoteEncoder --------------------------------------------------------------

struct NoteEncoder::Impl {
  lzma_stream strm = LZMA_STREAM_INIT;
  bool set_up = false;
  std::uint32_t dict_size = 0;  // of the record it was last set up for
  std::unique_ptr<std::uint8_t[]> stage =
      std::make_unique_for_overwrite<std::uint8_t[]>(kStageSize);
  std::unique_ptr<std::uint8_t[]> chunk =
      std::make_unique_for_overwrite<std::uint8_t[]>(kChunkSize);

  ~Impl() { lzma_end(&strm); }
};

NoteEncoder::NoteEncoder() : impl_(std::make_unique<Impl>()) {}
NoteEncoder::~NoteEncoder() = default;

void NoteEncoder::release() {
  lzma_end(&impl_->strm);
  impl_->strm = LZMA_STREAM_INIT;
  impl_->set_up = false;
  impl_->dict_size = 0;
}

std::int64_t NoteEncoder::memory_usage() const {
  // liblzma keeps the match finder's arrays while the dictionary size stays
  // the same and replaces them when it changes, so what is held is the
  // figure for the last dictionary.
  return impl_->set_up ? single_thread_memory(impl_->dict_size) : 0;
}

std::int64_t NoteEncoder::memory_for(std::uint64_t record_size) { return pack_memory(record_size); }

// ---- packing and unpacking ------------------------------------------------------

std::uint64_t encoded_note_size(const evernote::edam::Note& note) {
  SizeCounter counter;
  TBinaryProtocolT<SizeCounter> protocol(borrowed(counter));
  note.write(&protocol);
  return counter.size;
}

std::uint64_t packed_size_bound(std::uint64_t record_size) {
  // lzma_stream_buffer_bound is the bound of the single-call encoder; the
  // stream encoder's chunks of incompressible data can take a few bytes more.
  return lzma_stream_buffer_bound(record_size) + record_size / 8192 + 4096;
}

std::string pack_note(const evernote::edam::Note& note, NoteEncoder& encoder,
                      const PackAllowance& allowance) {
  const std::uint64_t size = encoded_note_size(note);
  if (size > kLargestRecord) compress_failed("note larger than 1 GiB");

  NoteEncoder::Impl& impl = *encoder.impl_;
  const unsigned threads = pack_threads(size, allowance);
  // A large record's encoder is its own, ended when the record is packed.
  Coder own;
  lzma_stream* strm = &impl.strm;
  lzma_ret ret;
  if (threads > 1) {
    // The kept encoder's memory goes back before the large one takes its own.
    encoder.release();
    lzma_options_lzma options;
    Filters filters(options);
    const lzma_mt mt = mt_settings(threads, options, filters);
    strm = &own.strm;
    ret = lzma_stream_encoder_mt(strm, &mt);
  } else {
    lzma_options_lzma options = preset_options();
    options.dict_size = dictionary_for(size);
    Filters filters(options);
    ret = lzma_stream_encoder(strm, filters.chain, kCheck);
    if (ret == LZMA_OK) {
      impl.set_up = true;
      impl.dict_size = options.dict_size;
    }
  }
  if (ret != LZMA_OK) {
    if (threads == 1) encoder.release();
    compress_failed(lzma_message(ret));
  }

  // Room for the stream of incompressible data; pages that a compressible
  // note leaves untouched are never faulted in, and are given back below.
  std::string out;
  out.reserve(packed_size_bound(size));
  XzWriter writer(*strm, impl.stage.get(), impl.chunk.get(), out);
  TBinaryProtocolT<XzWriter> protocol(borrowed(writer));
  note.write(&protocol);
  writer.finish();
  if (out.capacity() - out.size() > out.size() / 8 + kChunkSize) out.shrink_to_fit();
  return out;
}

std::string pack_note(const evernote::edam::Note& note) {
  thread_local NoteEncoder encoder;
  return pack_note(note, encoder);
}

void unpack_note(const void* data, std::size_t size, evernote::edam::Note& out,
                 const std::function<void()>& input_done) {
  thread_local DecodeBuffer buf;
  TrimOnExit trim{buf};
  std::size_t produced = decompress(static_cast<const std::uint8_t*>(data), size, buf);
  if (input_done) input_done();

  try {
    RecordReader reader(buf.data.get(), produced);
    BoundedBinaryProtocol<RecordReader> protocol(borrowed(reader));
    out.read(&protocol);
  } catch (const std::exception& e) {
    throw ValueError(std::string("Cannot read stored note: not a well-formed Note record (") +
                     e.what() + ")");
  }
}

evernote::edam::Note unpack_note(const void* data, std::size_t size) {
  evernote::edam::Note note;
  unpack_note(data, size, note, {});
  return note;
}

evernote::edam::Note unpack_note(const std::string& blob) {
  return unpack_note(blob.data(), blob.size());
}

}  // namespace tessarch
