#pragma once
// Bounds on what a service reply decodes to. The binary protocol bounds a
// list, set or map by the bytes left in the reply, which bounds the wire but
// not the decoded objects: an empty resource is one byte on the wire and
// hundreds in memory, so a reply of a megabyte could decode to gigabytes.
// Here the protocol of every Store also knows, per call, where in the reply
// each container of the records we declare sits (the path of field ids from
// the reply's result), and bounds
// - its count by the service's own published limits with a margin;
// - the memory all of them add beyond the reply's bytes (element objects,
//   tree nodes, allocation headers) by a figure per call.
// Both are checked as each container begins, before any element is read.
// Containers of fields we do not declare are skipped without being kept, so
// only the byte bound applies to them.
//
// The limits (the service's figure first, then ours):
// - per note: 1000 resources (2000); 100 tags (1000 tag guids, 1000 tag
//   names); application data and classifications have no count limit of
//   their own, only 4 KiB per entry (1000 entries per map);
// - per account: 100000 notes (a business: 500000), 250 notebooks (a
//   business: 10000), 100000 tags (a business: 100000), 500 linked
//   notebooks, and a business user's business notebooks (up to 10000) are
//   listed among the linked notebooks; a sync chunk or a list holds at most
//   what an account holds, with a margin (a chunk's and the expunged lists:
//   1000000 notes, 20000 notebooks; tag lists: 200000; linked notebooks:
//   20000, which decode to about 15 MiB);
// - decoded beyond the reply's bytes: 4 MiB for a note (2000 empty resources
//   take 2 MiB), 256 MiB for a chunk or a list (a chunk of the service's
//   largest notes, or 200000 tags, fits in it).
// The margins are wide because refusing a real reply would leave its notes
// out of every backup; a reply beyond them can only be a fault.

#include <thrift/Thrift.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TTransport.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tessarch/core/bounded_binary_protocol.h"

namespace tessarch {

// A reply beyond the decoding limits: a malformed reply, so a
// TProtocolException (SIZE_LIMIT) like other replies that do not decode. The
// same request gets the same reply: not worth another attempt.
class DecodeLimitError : public apache::thrift::protocol::TProtocolException {
 public:
  explicit DecodeLimitError(const std::string& message) : TProtocolException(SIZE_LIMIT, message) {}
};

namespace reply_limits {

struct Container {
  std::vector<std::int16_t> path;  // field ids from the reply's result struct
  std::uint32_t max_count;
  std::uint32_t element_cost;  // bytes an element takes beyond its bytes on the wire
};

struct Call {
  std::vector<Container> containers;
  std::uint64_t max_overhead;  // what all containers may add beyond the reply's bytes
};

// The limits of a call's reply by its name; nullptr for a call whose reply
// holds no container.
const Call* for_call(const std::string& name);

// What a getNote reply may decode to beyond its own bytes: the download
// budget counts it for each note.
std::uint64_t note_decoded_overhead();

}  // namespace reply_limits

// The protocol of the service calls: BoundedBinaryProtocol with the limits
// of the reply's call, chosen by the message name the reply carries (a reply
// under another name than the call's is refused by the generated client,
// which skips it without keeping anything). Fails with DecodeLimitError.
class LimitedBinaryProtocol : public BoundedBinaryProtocol<apache::thrift::transport::TTransport> {
  using Base = BoundedBinaryProtocol<apache::thrift::transport::TTransport>;

 public:
  using Base::Base;
  using TType = apache::thrift::protocol::TType;

  uint32_t readMessageBegin_virt(std::string& name, apache::thrift::protocol::TMessageType& type,
                                 int32_t& seqid) override;
  uint32_t readStructBegin_virt(std::string& name) override;
  uint32_t readStructEnd_virt() override;
  uint32_t readFieldBegin_virt(std::string& name, TType& type, int16_t& id) override;
  uint32_t readListBegin_virt(TType& element_type, uint32_t& size) override;
  uint32_t readSetBegin_virt(TType& element_type, uint32_t& size) override;
  uint32_t readMapBegin_virt(TType& key_type, TType& value_type, uint32_t& size) override;

 private:
  void count(uint32_t size);

  const reply_limits::Call* call_ = nullptr;
  std::string call_name_;
  std::vector<std::int16_t> path_;  // per open struct, its current field id
  std::uint64_t overhead_ = 0;
};

}  // namespace tessarch
