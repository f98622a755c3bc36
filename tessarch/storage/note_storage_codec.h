#pragma once
// The stored form of a note: the whole record as one Thrift binary-protocol
// struct, compressed into one xz stream (preset 6, CRC64) with nothing after
// it. The functions are thread-safe and touch no database (the synchroniser
// packs on its download threads); the note database (note_storage.h) stores
// and reads what they make.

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

// An xz encoder (preset 6) that is kept between notes: setting it up again
// reuses its allocations, so a run of notes does not map and fault in the
// match finder afresh for each one. One user at a time; not thread-safe.
class NoteEncoder {
 public:
  NoteEncoder();
  ~NoteEncoder();
  NoteEncoder(const NoteEncoder&) = delete;
  NoteEncoder& operator=(const NoteEncoder&) = delete;

  // Gives the encoder's memory back; the next note sets it up again.
  void release();
  // The memory the encoder holds now, in bytes: 0 when released; otherwise
  // the fixed part of its match finder plus the dictionary and tree it has
  // touched for the largest record since it was set up (all of it from the
  // dictionary size on).
  std::int64_t memory_usage() const;
  // The same for an encoder that has packed records of up to `record_size`
  // bytes.
  static std::int64_t memory_for(std::uint64_t record_size);

 private:
  friend std::string pack_note(const evernote::edam::Note& note, NoteEncoder& encoder);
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
// Packs with `encoder`. The record is streamed into the encoder as it is
// written, so packing holds the note, the growing stream and the encoder, but
// no encoded copy of the note. Fails with std::runtime_error "Cannot compress
// note: ..." (a record above kLargestRecord, or liblzma out of memory).
std::string pack_note(const evernote::edam::Note& note, NoteEncoder& encoder);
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
