/*
 * Builds the Thrift binary bytes of expensive getNote replies and hands them to Fault::stream as a
 * head, a fill and a tail. write_head opens the message, the result, its field 0 and the note, and
 * writes three fields, leaving the note open. Each public function then adds one more field header
 * and passes the bytes that follow it as a repeated fill. tail() closes the note, the result and
 * the message. The public functions differ only in field id, declared length, fill and rate.
 */
#include "tests/support/hostile_replies.h"

#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <memory>

namespace testsupport::hostile {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

// Runs `write` against a binary protocol over a fresh memory buffer and returns what it wrote, so
// a reply's fixed parts become plain strings.
std::string written(const std::function<void(TBinaryProtocol&)>& write) {
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol(buffer);
  write(protocol);
  return buffer->getBufferAsString();
}

// The reply up to the note's guid, title and notebook, inside the result's
// field 0.
void write_head(TBinaryProtocol& p, const std::string& guid, const std::string& notebook_guid) {
  p.writeMessageBegin("getNote", apache::thrift::protocol::T_REPLY, 0);
  p.writeStructBegin("getNote_result");
  p.writeFieldBegin("success", apache::thrift::protocol::T_STRUCT, 0);
  p.writeStructBegin("Note");
  p.writeFieldBegin("guid", apache::thrift::protocol::T_STRING, 1);
  p.writeString(guid);
  p.writeFieldEnd();
  p.writeFieldBegin("title", apache::thrift::protocol::T_STRING, 2);
  p.writeString(std::string("hostile"));
  p.writeFieldEnd();
  p.writeFieldBegin("notebookGuid", apache::thrift::protocol::T_STRING, 11);
  p.writeString(notebook_guid);
  p.writeFieldEnd();
}

// The ends of the note, the result and the message.
const std::string& tail() {
  // A function-local static, so the closing bytes are serialized once and shared by every fault.
  // In the binary protocol only the two field stops produce bytes: one ends the note's fields and
  // one ends the result's.
  static const std::string bytes = written([](TBinaryProtocol& p) {
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeFieldEnd();
    p.writeFieldStop();
    p.writeStructEnd();
    p.writeMessageEnd();
  });
  return bytes;
}

// A string field of the note whose bytes are the fill.
Fault string_field(const std::string& guid, const std::string& notebook_guid, std::int16_t id,
                   std::uint64_t bytes, bool endless,
                   std::optional<std::size_t> rate = std::nullopt) {
  // The field header and its length are written here, but not the body, so the string's bytes can
  // come from the fault's fill.
  const std::string head = written([&](TBinaryProtocol& p) {
    write_head(p, guid, notebook_guid);
    p.writeFieldBegin("", apache::thrift::protocol::T_STRING, id);
    // The binary protocol writes a string as an i32 length followed by its bytes. Writing the i32
    // by hand announces `bytes`, or INT32_MAX when endless, without building the body.
    p.writeI32(static_cast<std::int32_t>(endless ? INT32_MAX : bytes));
  });
  // An endless reply gets no count and no tail, so the note is never closed.
  if (endless) return Fault::stream(head, "x", std::nullopt);
  return Fault::stream(head, "x", bytes, tail(), rate);
}

}  // namespace

Fault endless_note(const std::string& guid, const std::string& notebook_guid) {
  // Field 3 is the content field, the same id that note_with_content uses.
  return string_field(guid, notebook_guid, 3, 0, true);
}

Fault note_with_content(const std::string& guid, std::uint64_t bytes,
                        const std::string& notebook_guid) {
  return string_field(guid, notebook_guid, 3, bytes, false);
}

Fault note_with_unknown_field(const std::string& guid, std::uint64_t bytes,
                              const std::string& notebook_guid) {
  // Id 99 is outside the note's declared fields, so a reader has to skip `bytes` bytes it cannot
  // store.
  return string_field(guid, notebook_guid, 99, bytes, false);
}

Fault note_with_empty_resources(const std::string& guid, std::uint32_t count,
                                const std::string& notebook_guid) {
  const std::string head = written([&](TBinaryProtocol& p) {
    write_head(p, guid, notebook_guid);
    p.writeFieldBegin("resources", apache::thrift::protocol::T_LIST, 13);
    // The list header carries `count` and the element type; the elements themselves come from the
    // fill.
    p.writeListBegin(apache::thrift::protocol::T_STRUCT, count);
  });
  // Each resource is its stop byte.
  return Fault::stream(head, std::string(1, '\0'), count, tail());
}

Fault trickled_note(const std::string& guid, std::uint64_t bytes, std::size_t bytes_per_second,
                    const std::string& notebook_guid) {
  // Same reply as note_with_content, with the rate passed through to the stream.
  return string_field(guid, notebook_guid, 3, bytes, false, bytes_per_second);
}

}  // namespace testsupport::hostile
