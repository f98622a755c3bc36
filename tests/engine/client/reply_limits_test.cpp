// The decoding limits of the service's replies, on replies built here: a
// container beyond its limit, or containers that decode to too much, fail
// as the container begins.

#include "tessarch/client/reply_limits.h"

#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <functional>
#include <memory>
#include <string>

#include "edam/NoteStore.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TProtocolException;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;
namespace T = apache::thrift::protocol;
using Write = std::function<void(TBinaryProtocol&)>;

// A reply of `call` whose result (field 0, of `type`) `body` writes.
std::string reply(const std::string& call, TType type, const Write& body) {
  // Writes the reply with the plain binary protocol into memory, so these are the bytes a server
  // would send; only decode reads them through the limited protocol.
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol p(buffer);
  // A T_REPLY message named after the call, sequence id 0, whose result struct carries only field
  // 0; the type given must be the call's result type for its recv to read that field.
  p.writeMessageBegin(call, T::T_REPLY, 0);
  p.writeStructBegin("result");
  p.writeFieldBegin("success", type, 0);
  body(p);
  p.writeFieldEnd();
  p.writeFieldStop();
  p.writeStructEnd();
  p.writeMessageEnd();
  return buffer->getBufferAsString();
}

// Each writer appends its fields, then the stop marker closes the struct; record(kNothing) is an
// empty struct, which decodes with every field unset.
Write record(const Write& fields) {
  return [fields](TBinaryProtocol& p) {
    p.writeStructBegin("");
    fields(p);
    p.writeFieldStop();
    p.writeStructEnd();
  };
}
// The id picks the member the value decodes into, e.g. 12 for the tag guids and 13 for the
// resources in the cases below.
Write field(std::int16_t id, TType type, const Write& value) {
  return [=](TBinaryProtocol& p) {
    p.writeFieldBegin("", type, id);
    value(p);
    p.writeFieldEnd();
  };
}
// The header claims n elements before any is written; that count is what the limits can check as
// the list begins.
Write list_of(TType type, std::uint32_t n, const Write& element) {
  return [=](TBinaryProtocol& p) {
    p.writeListBegin(type, n);
    for (std::uint32_t i = 0; i < n; ++i) element(p);
  };
}
// Elements are the distinct strings "0", "1" and so on, so a set decoded from them keeps all n.
Write set_of_strings(std::uint32_t n) {
  return [=](TBinaryProtocol& p) {
    p.writeSetBegin(T::T_STRING, n);
    for (std::uint32_t i = 0; i < n; ++i) p.writeString(std::to_string(i));
  };
}
// Keys are distinct for the same reason; every value is an empty string.
Write map_of_strings(std::uint32_t n) {
  return [=](TBinaryProtocol& p) {
    p.writeMapBegin(T::T_STRING, T::T_STRING, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      p.writeString(std::to_string(i));
      p.writeString(std::string());
    }
  };
}
// The smallest elements and records, so in the cases the counts alone drive the limits.
const Write kNothing = [](TBinaryProtocol&) {};
const Write kEmptyRecord = record(kNothing);
const Write kEmptyString = [](TBinaryProtocol& p) { p.writeString(std::string()); };

Write note_with(const Write& fields) { return record(fields); }
// Field 13 of a note: a list of n records that are empty unless `resource` gives one.
Write resources(std::uint32_t n, const Write& resource = kEmptyRecord) {
  return field(13, T::T_LIST, list_of(T::T_STRUCT, n, resource));
}

// Decodes `bytes` as the reply of its call with the service's protocol.
void decode(const std::string& call, const std::string& bytes) {
  // COPY makes the buffer hold its own copy of the bytes, so nothing writes through the const_cast
  // into `bytes`.
  auto buffer = std::make_shared<TMemoryBuffer>(
      reinterpret_cast<std::uint8_t*>(const_cast<char*>(bytes.data())),
      static_cast<std::uint32_t>(bytes.size()), TMemoryBuffer::COPY);
  // tessarch::LimitedBinaryProtocol is the protocol under test; each recv_ below reads the message
  // header and the result, and a breached limit surfaces as the TProtocolException the first test
  // catches.
  evernote::edam::NoteStoreClient client(std::make_shared<tessarch::LimitedBinaryProtocol>(buffer));
  if (call == "getNote") {
    evernote::edam::Note note;
    client.recv_getNote(note);
  } else if (call == "getFilteredSyncChunk") {
    evernote::edam::SyncChunk chunk;
    client.recv_getFilteredSyncChunk(chunk);
  } else if (call == "listTags") {
    std::vector<evernote::edam::Tag> tags;
    client.recv_listTags(tags);
  } else if (call == "listLinkedNotebooks") {
    std::vector<evernote::edam::LinkedNotebook> linked;
    client.recv_listLinkedNotebooks(linked);
  } else {
    FAIL() << call;
  }
}

TEST(ReplyLimits, ContainersBeyondTheirLimitsFailAsTheyBegin) {
  struct Case {
    const char* name;
    const char* call;
    TType type;
    Write result;
    const char* failure;  // part of the message; nullptr: decodes
  };
  const Write guids_1000 = list_of(T::T_STRING, 1000, kEmptyString);
  // At each count limit one case decodes and the next count fails: 1000 and 1001 tag guids, 200000
  // and 200001 tags. The two "decodes to more than" cases stay within every count yet fail on the
  // total: 1000 notes of 2000 resources make 2000000 empty records.
  const Case cases[] = {
      {"1000 tag guids", "getNote", T::T_STRUCT, note_with(field(12, T::T_LIST, guids_1000)),
       nullptr},
      {"1001 tag guids", "getNote", T::T_STRUCT,
       note_with(field(12, T::T_LIST, list_of(T::T_STRING, 1001, kEmptyString))),
       "1001 elements, more than the 1000"},
      {"2001 resources", "getNote", T::T_STRUCT, note_with(resources(2001)),
       "2001 elements, more than the 2000"},
      {"1001 entries of the note's application data", "getNote", T::T_STRUCT,
       note_with(
           field(14, T::T_STRUCT,
                 record(field(23, T::T_STRUCT, record(field(2, T::T_MAP, map_of_strings(1001))))))),
       "1001 elements"},
      {"1001 keys of a resource's application data", "getNote", T::T_STRUCT,
       note_with(resources(
           1, record(field(11, T::T_STRUCT,
                           record(field(12, T::T_STRUCT,
                                        record(field(1, T::T_SET, set_of_strings(1001))))))))),
       "1001 elements"},
      {"a chunk's note with 2001 resources", "getFilteredSyncChunk", T::T_STRUCT,
       record(field(4, T::T_LIST, list_of(T::T_STRUCT, 1, note_with(resources(2001))))),
       "2001 elements"},
      {"1000001 expunged notes", "getFilteredSyncChunk", T::T_STRUCT,
       record(field(9, T::T_LIST, list_of(T::T_STRING, 1'000'001, kEmptyString))),
       "1000001 elements, more than the 1000000"},
      {"300000 empty notes in a chunk", "getFilteredSyncChunk", T::T_STRUCT,
       record(field(4, T::T_LIST, list_of(T::T_STRUCT, 300'000, kEmptyRecord))),
       "decodes to more than 268435456 bytes"},
      {"1000 notes of 2000 empty resources", "getFilteredSyncChunk", T::T_STRUCT,
       record(field(4, T::T_LIST, list_of(T::T_STRUCT, 1000, note_with(resources(2000))))),
       "decodes to more than"},
      {"200000 tags", "listTags", T::T_LIST, list_of(T::T_STRUCT, 200'000, kEmptyRecord), nullptr},
      {"200001 tags", "listTags", T::T_LIST, list_of(T::T_STRUCT, 200'001, kEmptyRecord),
       "200001 elements"},
      // A business user's 10000 business notebooks and 500 shares of their own.
      {"10500 linked notebooks", "listLinkedNotebooks", T::T_LIST,
       list_of(T::T_STRUCT, 10'500, kEmptyRecord), nullptr},
      {"20001 linked notebooks", "listLinkedNotebooks", T::T_LIST,
       list_of(T::T_STRUCT, 20'001, kEmptyRecord), "20001 elements, more than the 20000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = reply(c.call, c.type, c.result);
    // A case expected to decode runs outside the try, so any exception it throws fails the test
    // with its own message.
    if (c.failure == nullptr) {
      decode(c.call, bytes);
      continue;
    }
    try {
      decode(c.call, bytes);
      // Reached only when decode threw nothing; an exception of another type leaves the loop and
      // ends the test.
      ADD_FAILURE() << "decoded";
    } catch (const TProtocolException& e) {
      // Both the kind and the text are checked: the kind rules out other protocol failures, the
      // text a different limit than the case names.
      EXPECT_EQ(e.getType(), TProtocolException::SIZE_LIMIT);
      EXPECT_NE(std::string(e.what()).find(c.failure), std::string::npos) << e.what();
    }
  }
}

// Field 99 is declared by no note, so the decoder skips it; nothing skipped is kept, and 100000
// records there meet no element or size limit.
TEST(ReplyLimits, ContainersOfFieldsNoRecordDeclaresAreSkippedUnbounded) {
  // A field 99 of the note holding a list of 100000 empty records: skipped,
  // so nothing of it is kept.
  decode("getNote",
         reply("getNote", T::T_STRUCT,
               note_with(field(99, T::T_LIST, list_of(T::T_STRUCT, 100'000, kEmptyRecord)))));
}

}  // namespace
