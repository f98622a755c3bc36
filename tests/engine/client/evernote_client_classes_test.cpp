/*
 * Checks ClientV2 at the byte level: the authenticateLongSessionV2 and
 * completeTwoFactorAuthentication calls it writes, and how it reads the login reply. Small helpers
 * build the expected Thrift binary-protocol bytes by hand, each field being a type byte, a
 * two-byte id and its value. Capture points the client at one memory buffer and hands back
 * whatever it wrote. Reply gives the client separate input and output buffers and writes a
 * prepared reply into the input first, so the call sends into one buffer and reads its answer from
 * the other.
 */
#include "tessarch/client/evernote_client_classes.h"

#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <memory>
#include <string>

namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
using evernote::edam::AuthenticationResult;
using tessarch::ClientV2;

// Big-endian, high byte first: u32(7) is three zero bytes followed by 7.
std::string u32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// A type byte, then the field id as two bytes whose high byte is zero, so ids above 255 cannot be
// built here; then the byte length and the bytes. str_field(1, "alice") is 3 + 4 + 5 = 12 bytes.
std::string str_field(int id, const std::string& value) {
  return std::string("\x0b\x00", 2) + static_cast<char>(id) +
         u32(static_cast<uint32_t>(value.size())) + value;
}
// The same 3-byte header followed by one byte, 1 or 0, so each flag takes 4 bytes.
std::string bool_field(int id, bool value) {
  return std::string("\x02\x00", 2) + static_cast<char>(id) + static_cast<char>(value ? 1 : 0);
}
// Protocol version and call type, the 25-byte method name after its length, sequence id 0, then
// field 1 opened as a struct that holds the arguments. That nesting is why the full messages below
// end in two stop bytes.
std::string message_head() {
  return std::string("\x80\x01\x00\x01", 4) + u32(25) + "authenticateLongSessionV2" + u32(0) +
         std::string("\x0c\x00\x01", 3);
}

// One protocol over one buffer, so every byte the client sends stays readable through bytes().
struct Capture {
  std::shared_ptr<TMemoryBuffer> buffer = std::make_shared<TMemoryBuffer>();
  ClientV2 client{std::make_shared<TBinaryProtocol>(buffer)};
  std::string bytes() { return buffer->getBufferAsString(); }
};

TEST(V2LoginMessage, PasswordSignInBytes) {
  Capture c;
  // Argument n becomes field n and unset arguments are skipped, so fields 1, 2, 4, 5, 7, 8 and 9
  // are written here.
  c.client.send_authenticateLongSessionV2("alice", "secret", std::nullopt, "key", "shh",
                                          std::nullopt, "tessarch [box]", true, true);
  std::string expected = message_head() + str_field(1, "alice") + str_field(2, "secret") +
                         str_field(4, "key") + str_field(5, "shh") +
                         str_field(7, "tessarch [box]") + bool_field(8, true) +
                         bool_field(9, true) + std::string("\x00\x00", 2);
  EXPECT_EQ(c.bytes(), expected);
  // The last 10 bytes are the two 4-byte flag fields followed by the stop bytes of the inner and
  // outer struct.
  EXPECT_EQ(c.bytes().substr(c.bytes().size() - 10),
            std::string("\x02\x00\x08\x01\x02\x00\x09\x01\x00\x00", 10));
}

TEST(V2LoginMessage, SetEmptyTextsAndFalseFlagsAreWrittenUnsetOnesAreNot) {
  Capture c;
  // A set empty text and a set false flag are both written, while nullopt leaves its field out,
  // giving fields 1, 3, 6 and 8.
  c.client.send_authenticateLongSessionV2("", std::nullopt, "sso", std::nullopt, std::nullopt,
                                          "dev-1", std::nullopt, false, std::nullopt);
  std::string expected = message_head() + str_field(1, "") + str_field(3, "sso") +
                         str_field(6, "dev-1") + bool_field(8, false) + std::string("\x00\x00", 2);
  EXPECT_EQ(c.bytes(), expected);
}

TEST(V2LoginMessage, NonAsciiTextsCountBytes) {
  Capture c;
  const std::string name = "J\xc3\xbcrgen";           // 6 characters, 7 bytes
  const std::string pw = "\xe5\xaf\x86\xe7\xa0\x81";  // 2 characters, 6 bytes
  c.client.send_authenticateLongSessionV2(name, pw, std::nullopt, std::nullopt, std::nullopt,
                                          std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(c.bytes(),
            message_head() + str_field(1, name) + str_field(2, pw) + std::string("\x00\x00", 2));
  // Skips the head and the 3-byte header of field 1 to reach its length, which is 7 bytes because
  // the ü takes two.
  EXPECT_EQ(c.bytes().substr(message_head().size() + 3, 4), u32(7));
}

// Writes and then reads on the same memory buffer; equality shows that a set empty identifier and
// a set false flag come back still marked as set.
TEST(V2LoginMessage, ArgumentStructsReadBack) {
  tessarch::authenticateLongSessionV2_request request;
  request.auth_args.emplace();
  request.auth_args->usernameOrEmail = "bob";
  request.auth_args->deviceIdentifier = "";
  request.auth_args->supportsBusinessOnlyAccounts = false;
  auto buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol proto(buffer);
  request.write(&proto);
  tessarch::authenticateLongSessionV2_request back;
  back.read(&proto);
  EXPECT_EQ(back, request);
}

// ---- two-factor completion ---------------------------------------------------

TEST(TwoFactorCompletionMessage, UnsetDeviceFieldsAreLeftOutSetOnesMatchTheGeneratedClient) {
  using evernote::edam::UserStoreClient;
  // What the generated client writes: every argument, empty texts included.
  auto generated = [](const std::string& device_id, const std::string& description) {
    // The generated client takes plain strings, so it writes every argument, empty ones included.
    auto buffer = std::make_shared<TMemoryBuffer>();
    UserStoreClient client(std::make_shared<TBinaryProtocol>(buffer));
    client.send_completeTwoFactorAuthentication("S=s1:tmp", "123456", device_id, description);
    return buffer->getBufferAsString();
  };
  auto ours = [](const std::optional<std::string>& device_id,
                 const std::optional<std::string>& description) {
    Capture c;
    // This client takes optionals and writes only the ones that hold a value.
    c.client.send_completeTwoFactorAuthentication("S=s1:tmp", "123456", device_id, description);
    return c.bytes();
  };
  // Here the arguments are not wrapped in a nested struct, so each expected message ends in a
  // single stop byte.
  const std::string head =
      std::string("\x80\x01\x00\x01", 4) + u32(31) + "completeTwoFactorAuthentication" + u32(0);

  // Field 3 is left out because its argument is unset, so field 4 follows field 2 directly.
  EXPECT_EQ(ours(std::nullopt, "tessarch [box]"),
            head + str_field(1, "S=s1:tmp") + str_field(2, "123456") +
                str_field(4, "tessarch [box]") + std::string(1, '\0'));
  EXPECT_EQ(ours(std::nullopt, std::nullopt),
            head + str_field(1, "S=s1:tmp") + str_field(2, "123456") + std::string(1, '\0'));
  // Set fields, an empty text among them, are written as the generated client writes them.
  EXPECT_EQ(ours("dev-1", "tessarch [box]"), generated("dev-1", "tessarch [box]"));
  // Empty but set texts must match the generated bytes exactly.
  EXPECT_EQ(ours("", ""), generated("", ""));
}

// ---- reading the reply -------------------------------------------------------

struct Reply {
  // Input and output are kept apart so the prepared reply is not mixed with the request the call
  // writes.
  std::shared_ptr<TMemoryBuffer> in = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TMemoryBuffer> out = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TBinaryProtocol> in_proto = std::make_shared<TBinaryProtocol>(in);
  ClientV2 client{in_proto, std::make_shared<TBinaryProtocol>(out)};

  // Writes a whole reply message, with any name, type and sequence id, ahead of the call that
  // reads it.
  void write(const std::string& name, apache::thrift::protocol::TMessageType type, int32_t seqid,
             const evernote::edam::UserStore_authenticateLongSession_result& result) {
    in_proto->writeMessageBegin(name, type, seqid);
    result.write(in_proto.get());
    in_proto->writeMessageEnd();
  }
  // Sends a fixed request to out, then reads the prepared reply from in into r.
  AuthenticationResult call() {
    AuthenticationResult r;
    client.authenticateLongSessionV2(r, "u", "p", std::nullopt, "k", "s", std::nullopt, "d", true,
                                     true);
    return r;
  }
};

// A set success field is returned even when an exception field is also set, and neither the name
// "somethingElse" nor sequence id 99 is checked.
TEST(V2LoginReply, SuccessWinsOverAnExceptionFieldWhateverTheNameAndSequenceId) {
  Reply r;
  evernote::edam::UserStore_authenticateLongSession_result result;
  result.success.__set_authenticationToken("S=s1:U=1:E=3e8");
  result.success.__set_secondFactorRequired(true);
  result.success.__set_secondFactorDeliveryHint("***42");
  result.__isset.success = true;
  result.userException.__set_errorCode(evernote::edam::EDAMErrorCode::INVALID_AUTH);
  result.__isset.userException = true;
  r.write("somethingElse", apache::thrift::protocol::T_REPLY, 99, result);
  AuthenticationResult got = r.call();
  EXPECT_EQ(got.authenticationToken, "S=s1:U=1:E=3e8");
  EXPECT_TRUE(got.secondFactorRequired);
  EXPECT_EQ(got.secondFactorDeliveryHint, "***42");
}

// With both exception fields set, the user exception is thrown with its parameter; with only the
// system one set, that one is thrown with its rateLimitDuration.
TEST(V2LoginReply, ExceptionFieldsAreRaisedInOrder) {
  {
    Reply r;
    evernote::edam::UserStore_authenticateLongSession_result result;
    result.userException.__set_errorCode(evernote::edam::EDAMErrorCode::INVALID_AUTH);
    result.userException.__set_parameter("password");
    result.__isset.userException = true;
    result.systemException.__set_errorCode(evernote::edam::EDAMErrorCode::INTERNAL_ERROR);
    result.__isset.systemException = true;
    r.write("authenticateLongSessionV2", apache::thrift::protocol::T_REPLY, 0, result);
    try {
      r.call();
      FAIL();
    } catch (const evernote::edam::EDAMUserException& e) {
      EXPECT_EQ(e.parameter, "password");
    }
  }
  {
    Reply r;
    evernote::edam::UserStore_authenticateLongSession_result result;
    result.systemException.__set_errorCode(evernote::edam::EDAMErrorCode::RATE_LIMIT_REACHED);
    result.systemException.__set_rateLimitDuration(30);
    result.__isset.systemException = true;
    r.write("authenticateLongSessionV2", apache::thrift::protocol::T_REPLY, 0, result);
    try {
      r.call();
      FAIL();
    } catch (const evernote::edam::EDAMSystemException& e) {
      EXPECT_EQ(e.rateLimitDuration, 30);
    }
  }
}

// A reply with no field set is a MISSING_RESULT, and its message text is compared exactly.
TEST(V2LoginReply, EmptyResultIsMissingResult) {
  Reply r;
  r.write("authenticateLongSessionV2", apache::thrift::protocol::T_REPLY, 0, {});
  try {
    r.call();
    FAIL();
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::MISSING_RESULT);
    EXPECT_STREQ(e.what(), "authenticateLongSession failed: unknown result");
  }
}

// A T_EXCEPTION reply is read as an application exception and rethrown with its own type and
// message.
TEST(V2LoginReply, ExceptionMessageRaisesItsApplicationException) {
  Reply r;
  r.in_proto->writeMessageBegin("authenticateLongSessionV2", apache::thrift::protocol::T_EXCEPTION,
                                0);
  TApplicationException(TApplicationException::UNKNOWN_METHOD, "Invalid method name")
      .write(r.in_proto.get());
  r.in_proto->writeMessageEnd();
  try {
    r.call();
    FAIL();
  } catch (const TApplicationException& e) {
    EXPECT_EQ(e.getType(), TApplicationException::UNKNOWN_METHOD);
    EXPECT_STREQ(e.what(), "Invalid method name");
  }
}

}  // namespace
