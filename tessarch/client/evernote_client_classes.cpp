/*
 * Reads and writes the arguments of the V2 long-session login and the request that wraps them, and
 * sends the V2 login and the two-factor completion on the client's output protocol. Optional
 * fields pass through two helpers that write nothing for an unset value, so an absent field is
 * left out of the message rather than sent empty. The V2 call writes the wrapping request, then
 * ends and flushes the transport. Its reply is read into the generated authenticateLongSession
 * result, with `success` pointing at the caller's result.
 */
#include "tessarch/client/evernote_client_classes.h"

#include <thrift/TApplicationException.h>

namespace tessarch {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TProtocol;
using apache::thrift::protocol::TType;
namespace tp = apache::thrift::protocol;

namespace {

// Returns the number of bytes written, and 0 when unset, so callers can add it to their running
// total unconditionally.
uint32_t write_string(TProtocol* oprot, const char* name, int16_t id,
                      const std::optional<std::string>& value) {
  if (!value) return 0;
  uint32_t n = oprot->writeFieldBegin(name, tp::T_STRING, id);
  n += oprot->writeString(*value);
  n += oprot->writeFieldEnd();
  return n;
}

uint32_t write_bool(TProtocol* oprot, const char* name, int16_t id,
                    const std::optional<bool>& value) {
  if (!value) return 0;
  uint32_t n = oprot->writeFieldBegin(name, tp::T_BOOL, id);
  n += oprot->writeBool(*value);
  n += oprot->writeFieldEnd();
  return n;
}

}  // namespace

// Each field is kept only when both its id and its wire type match. Any other field, or a known id
// with the wrong type, is skipped and leaves the member as it was. A repeated field overwrites the
// earlier value.
uint32_t authenticateLongSessionV2_args::read(TProtocol* iprot) {
  apache::thrift::protocol::TInputRecursionTracker tracker(*iprot);
  std::string fname;
  TType ftype;
  int16_t fid;
  uint32_t n = iprot->readStructBegin(fname);
  // The order must follow the field ids, because field fid lands in entry fid - 1; for example,
  // field 6 fills deviceIdentifier.
  std::optional<std::string>* strings[] = {&usernameOrEmail,  &password,       &ssoLoginToken,
                                           &consumerKey,      &consumerSecret, &deviceIdentifier,
                                           &deviceDescription};
  while (true) {
    n += iprot->readFieldBegin(fname, ftype, fid);
    if (ftype == tp::T_STOP) break;
    // The range test also keeps fid - 1 inside the seven-entry table.
    if (fid >= 1 && fid <= 7 && ftype == tp::T_STRING) {
      std::string value;
      n += iprot->readString(value);
      *strings[fid - 1] = std::move(value);
    } else if ((fid == 8 || fid == 9) && ftype == tp::T_BOOL) {
      bool value = false;
      n += iprot->readBool(value);
      (fid == 8 ? supportsTwoFactor : supportsBusinessOnlyAccounts) = value;
    } else {
      n += iprot->skip(ftype);
    }
    n += iprot->readFieldEnd();
  }
  n += iprot->readStructEnd();
  return n;
}

// Fields go out in id order with unset ones omitted, and the stop marker closes the struct.
uint32_t authenticateLongSessionV2_args::write(TProtocol* oprot) const {
  apache::thrift::protocol::TOutputRecursionTracker tracker(*oprot);
  uint32_t n = oprot->writeStructBegin("authenticateLongSessionV2_args");
  n += write_string(oprot, "usernameOrEmail", 1, usernameOrEmail);
  n += write_string(oprot, "password", 2, password);
  n += write_string(oprot, "ssoLoginToken", 3, ssoLoginToken);
  n += write_string(oprot, "consumerKey", 4, consumerKey);
  n += write_string(oprot, "consumerSecret", 5, consumerSecret);
  n += write_string(oprot, "deviceIdentifier", 6, deviceIdentifier);
  n += write_string(oprot, "deviceDescription", 7, deviceDescription);
  n += write_bool(oprot, "supportsTwoFactor", 8, supportsTwoFactor);
  n += write_bool(oprot, "supportsBusinessOnlyAccounts", 9, supportsBusinessOnlyAccounts);
  n += oprot->writeFieldStop();
  n += oprot->writeStructEnd();
  return n;
}

uint32_t authenticateLongSessionV2_request::read(TProtocol* iprot) {
  apache::thrift::protocol::TInputRecursionTracker tracker(*iprot);
  std::string fname;
  TType ftype;
  int16_t fid;
  uint32_t n = iprot->readStructBegin(fname);
  while (true) {
    n += iprot->readFieldBegin(fname, ftype, fid);
    if (ftype == tp::T_STOP) break;
    // Only field 1 as a struct is read; a later field 1 replaces the earlier auth_args.
    if (fid == 1 && ftype == tp::T_STRUCT) {
      authenticateLongSessionV2_args value;
      n += value.read(iprot);
      auth_args = std::move(value);
    } else {
      n += iprot->skip(ftype);
    }
    n += iprot->readFieldEnd();
  }
  n += iprot->readStructEnd();
  return n;
}

uint32_t authenticateLongSessionV2_request::write(TProtocol* oprot) const {
  apache::thrift::protocol::TOutputRecursionTracker tracker(*oprot);
  uint32_t n = oprot->writeStructBegin("authenticateLongSessionV2_request");
  // Without auth_args the body is an empty struct holding just the stop marker.
  if (auth_args) {
    n += oprot->writeFieldBegin("auth_args", tp::T_STRUCT, 1);
    n += auth_args->write(oprot);
    n += oprot->writeFieldEnd();
  }
  n += oprot->writeFieldStop();
  n += oprot->writeStructEnd();
  return n;
}

void ClientV2::authenticateLongSessionV2(evernote::edam::AuthenticationResult& _return,
                                         const std::optional<std::string>& username,
                                         const std::optional<std::string>& password,
                                         const std::optional<std::string>& ssoLoginToken,
                                         const std::optional<std::string>& consumerKey,
                                         const std::optional<std::string>& consumerSecret,
                                         const std::optional<std::string>& deviceIdentifier,
                                         const std::optional<std::string>& deviceDescription,
                                         const std::optional<bool>& supportsTwoFactor,
                                         const std::optional<bool>& supportsBusinessOnlyAccounts) {
  send_authenticateLongSessionV2(username, password, ssoLoginToken, consumerKey, consumerSecret,
                                 deviceIdentifier, deviceDescription, supportsTwoFactor,
                                 supportsBusinessOnlyAccounts);
  recv_authenticateLongSessionV2(_return);
}

void ClientV2::send_authenticateLongSessionV2(
    const std::optional<std::string>& username, const std::optional<std::string>& password,
    const std::optional<std::string>& ssoLoginToken, const std::optional<std::string>& consumerKey,
    const std::optional<std::string>& consumerSecret,
    const std::optional<std::string>& deviceIdentifier,
    const std::optional<std::string>& deviceDescription,
    const std::optional<bool>& supportsTwoFactor,
    const std::optional<bool>& supportsBusinessOnlyAccounts) {
  // The generated client never advances its sequence id: every message carries 0.
  const int32_t cseqid = 0;
  oprot_->writeMessageBegin("authenticateLongSessionV2", tp::T_CALL, cseqid);

  authenticateLongSessionV2_args args;
  args.usernameOrEmail = username;
  args.password = password;
  args.ssoLoginToken = ssoLoginToken;
  args.consumerKey = consumerKey;
  args.consumerSecret = consumerSecret;
  args.deviceIdentifier = deviceIdentifier;
  args.deviceDescription = deviceDescription;
  args.supportsTwoFactor = supportsTwoFactor;
  args.supportsBusinessOnlyAccounts = supportsBusinessOnlyAccounts;
  authenticateLongSessionV2_request request;
  request.auth_args = std::move(args);
  // The request, not the args struct, is the message body, so the arguments travel nested one
  // level down as field 1.
  request.write(oprot_);

  oprot_->writeMessageEnd();
  // The same ending as the generated send calls: writeEnd, then flush, which sends the request.
  oprot_->getTransport()->writeEnd();
  oprot_->getTransport()->flush();
}

void ClientV2::recv_authenticateLongSessionV2(evernote::edam::AuthenticationResult& _return) {
  // The reply's name and sequence id are read but not compared: the service
  // answers the V2 call under a name of its own choosing.
  int32_t rseqid = 0;
  std::string fname;
  tp::TMessageType mtype;
  iprot_->readMessageBegin(fname, mtype, rseqid);
  // The exception reply is read in full, including readEnd on the transport, before it is thrown.
  if (mtype == tp::T_EXCEPTION) {
    TApplicationException x;
    x.read(iprot_);
    iprot_->readMessageEnd();
    iprot_->getTransport()->readEnd();
    throw x;
  }
  // Reuses the generated reader for the authenticateLongSession reply. Because success points at
  // _return, a successful read fills the caller's result directly.
  evernote::edam::UserStore_authenticateLongSession_presult result;
  result.success = &_return;
  result.read(iprot_);
  iprot_->readMessageEnd();
  iprot_->getTransport()->readEnd();

  // The order of these checks decides precedence: a result wins over the user exception, which
  // wins over the system exception.
  if (result.__isset.success) return;
  if (result.__isset.userException) throw result.userException;
  if (result.__isset.systemException) throw result.systemException;
  throw TApplicationException(TApplicationException::MISSING_RESULT,
                              "authenticateLongSession failed: unknown result");
}

void ClientV2::completeTwoFactorAuthentication(
    evernote::edam::AuthenticationResult& _return, const std::string& authenticationToken,
    const std::string& oneTimeCode, const std::optional<std::string>& deviceIdentifier,
    const std::optional<std::string>& deviceDescription) {
  send_completeTwoFactorAuthentication(authenticationToken, oneTimeCode, deviceIdentifier,
                                       deviceDescription);
  // Only the send side differs from the generated call; the reply goes through the inherited
  // reader.
  recv_completeTwoFactorAuthentication(_return);
}

void ClientV2::send_completeTwoFactorAuthentication(
    const std::string& authenticationToken, const std::string& oneTimeCode,
    const std::optional<std::string>& deviceIdentifier,
    const std::optional<std::string>& deviceDescription) {
  const int32_t cseqid = 0;
  oprot_->writeMessageBegin("completeTwoFactorAuthentication", tp::T_CALL, cseqid);
  oprot_->writeStructBegin("UserStore_completeTwoFactorAuthentication_pargs");
  // The token and code are plain strings that become set optionals here, so they are always
  // written, even when empty. Only the two device fields can be left out.
  write_string(oprot_, "authenticationToken", 1, authenticationToken);
  write_string(oprot_, "oneTimeCode", 2, oneTimeCode);
  write_string(oprot_, "deviceIdentifier", 3, deviceIdentifier);
  write_string(oprot_, "deviceDescription", 4, deviceDescription);
  oprot_->writeFieldStop();
  oprot_->writeStructEnd();
  oprot_->writeMessageEnd();
  oprot_->getTransport()->writeEnd();
  oprot_->getTransport()->flush();
}

}  // namespace tessarch
