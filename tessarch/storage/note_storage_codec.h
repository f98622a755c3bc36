#pragma once
// The stored form of a note: the whole record as one Thrift binary-protocol
// struct, compressed into one xz stream (LZMA2 at preset 6's settings, CRC64)
// with nothing after it. The functions are thread-safe and touch no database
// (the synchroniser packs on its download threads); the note database
// (note_storage.h) stores and reads what they make.
//
// The dictionary is sized to the record: the next power of two at or above
// its size, at least 4 KiB and at most preset 6's 8 MiB. A dictionary larger
// than the record finds nothing more, so the compressed data is preset 6's;
// only the block header's dictionary-size byte (and the header's CRC32)
// differ, and setting up the encoder no longer clears the hash table of an
// 8 MiB dictionary for every note. A record above kMultiBlockRecord is packed
// on several cores, as blocks of kPackBlockSize bytes (each with a
// dictionary of that size) in one stream, when the allowance admits more
// than one thread. Any xz decoder reads both forms, and so do streams of
// plain preset 6.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "edam/Types_types.h"

namespace tessarch {

// The largest record (encoded note) packed or unpacked: well above the
// largest note the service allows (200 MB of content and resources, plus
// recognition and alternate data). Anything larger is refused, so that a
// damaged blob cannot make the reader allocate without bound.
inline constexpr std::uint64_t kLargestRecord = std::uint64_t{1} << 30;

// Records above this size are packed by the multithreaded encoder.
inline constexpr std::uint64_t kMultiBlockRecord = std::uint64_t{8} << 20;
// The block (and dictionary) size of the multithreaded encoder.
inline constexpr std::uint64_t kPackBlockSize = std::uint64_t{1} << 20;

// What packing one record may take: at most `memory` bytes for the encoder
// and at most `threads` threads (0: as many as this process may run on).
// The allowance decides only how many threads pack a record above
// kMultiBlockRecord; a record packed on one thread takes the single-threaded
// encoder's memory (pack_memory) whatever the allowance.
struct PackAllowance {
  std::uint64_t memory = kDefaultPackMemory;
  unsigned threads = 0;
  // About what the single-threaded encoder of an 8 MiB dictionary takes
  // (93 MiB), plus a third: eight threads of kPackBlockSize blocks.
  static constexpr std::uint64_t kDefaultPackMemory = std::uint64_t{128} << 20;
};

// The threads that pack a record of `record_size` bytes within `allowance`:
// 1 for a record up to kMultiBlockRecord, else the most threads whose
// encoder fits in the allowance's memory, no more than the allowance's
// threads, the processor threads this process may use and the record's
// blocks. 1 means the single-threaded encoder.
unsigned pack_threads(std::uint64_t record_size, const PackAllowance& allowance = {});
// The memory, in bytes, that the encoder takes to pack a record of
// `record_size` bytes within `allowance` (liblzma's own figure for the
// settings that pack_note chooses). Besides it, packing holds the note and
// the growing stream (packed_size_bound).
std::int64_t pack_memory(std::uint64_t record_size, const PackAllowance& allowance = {});

// An xz encoder that is kept between notes: setting it up again for a record
// of the same dictionary size reuses its allocations, so a run of notes does
// not map and fault in the match finder afresh for each one. A record packed
// on several threads uses an encoder of its own, made for that record and
// ended after it; the kept one is released first. One user at a time; not
// thread-safe.
class NoteEncoder {
 public:
  NoteEncoder();
  ~NoteEncoder();
  NoteEncoder(const NoteEncoder&) = delete;
  NoteEncoder& operator=(const NoteEncoder&) = delete;

  // Gives the encoder's memory back; the next note sets it up again.
  void release();
  // The memory the kept encoder holds now, in bytes: 0 when released;
  // otherwise what liblzma gives for the dictionary of the last record it
  // packed (an upper bound: pages a small record leaves untouched are never
  // faulted in).
  std::int64_t memory_usage() const;
  // What packing a record of `record_size` bytes takes with the default
  // allowance: pack_memory(record_size). For a record packed on one thread,
  // also what the encoder holds afterwards.
  static std::int64_t memory_for(std::uint64_t record_size);

 private:
  friend std::string pack_note(const evernote::edam::Note& note, NoteEncoder& encoder,
                               const PackAllowance& allowance);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The size of the record as the binary protocol writes it, without writing it.
std::uint64_t encoded_note_size(const evernote::edam::Note& note);
// The room packing sets aside for the stream of a record of `record_size`
// bytes: enough for one that does not compress at all.
std::uint64_t packed_size_bound(std::uint64_t record_size);

// Packs with the calling thread's own encoder.
std::string pack_note(const evernote::edam::Note& note);
// Packs with `encoder`, on pack_threads(size, allowance) threads. The record
// is streamed into the encoder as it is written, so packing holds the note,
// the growing stream and the encoder, but no encoded copy of the note. The
// bytes depend only on the record and on whether it is packed on one thread
// or on several (not on how many: the blocks of a large record are cut at
// fixed offsets). Fails with
// std::runtime_error "Cannot compress note: ..." (a record above
// kLargestRecord, or liblzma out of memory).
std::string pack_note(const evernote::edam::Note& note, NoteEncoder& encoder,
                      const PackAllowance& allowance = {});
// Fails with ValueError when the blob is not exactly one complete, intact xz
// stream or its content is not a well-formed Note struct. Memory is bounded
// by the record's size: no length field inside it is trusted beyond the
// bytes that follow it, and the record may not exceed kLargestRecord.
evernote::edam::Note unpack_note(const std::string& blob);
evernote::edam::Note unpack_note(const void* data, std::size_t size);
// The same into `out` (a fresh Note), calling `input_done` once the blob is
// no longer read and before the record is: a caller may free the blob there,
// so that a large note's blob, its record and the note are never all held
// at once.
void unpack_note(const void* data, std::size_t size, evernote::edam::Note& out,
                 const std::function<void()>& input_done);

}  // namespace tessarch
