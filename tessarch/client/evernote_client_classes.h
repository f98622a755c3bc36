#pragma once
// The user-store client of the whole system: the generated UserStore client
// plus the V2 long-session login call, which the published interface lacks,
// and a two-factor completion that can leave its device fields unset.
//
// The V2 call's message: name "authenticateLongSessionV2", type CALL,
// sequence id 0, body authenticateLongSessionV2_request { 1: auth_args }
// whose inner struct carries the arguments (ids 1 to 9). Its reply has the
// form of the authenticateLongSession reply and is read the same way, except
// that the reply's message name and sequence id are not compared.

#include <thrift/protocol/TProtocol.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "edam/UserStore.h"

namespace tessarch {

// Arguments of authenticateLongSessionV2. A field that is not set is not
// written; an empty text or a false flag is set and is written.
class authenticateLongSessionV2_args {
 public:
  std::optional<std::string> usernameOrEmail;        // 1
  std::optional<std::string> password;               // 2
  std::optional<std::string> ssoLoginToken;          // 3
  std::optional<std::string> consumerKey;            // 4
  std::optional<std::string> consumerSecret;         // 5
  std::optional<std::string> deviceIdentifier;       // 6
  std::optional<std::string> deviceDescription;      // 7
  std::optional<bool> supportsTwoFactor;             // 8
  std::optional<bool> supportsBusinessOnlyAccounts;  // 9

  uint32_t read(apache::thrift::protocol::TProtocol* iprot);
  uint32_t write(apache::thrift::protocol::TProtocol* oprot) const;
  bool operator==(const authenticateLongSessionV2_args&) const = default;
};

// The body of the V2 call message.
class authenticateLongSessionV2_request {
 public:
  std::optional<authenticateLongSessionV2_args> auth_args;  // 1

  uint32_t read(apache::thrift::protocol::TProtocol* iprot);
  uint32_t write(apache::thrift::protocol::TProtocol* oprot) const;
  bool operator==(const authenticateLongSessionV2_request&) const = default;
};

// Every inherited call behaves exactly as on the generated client. Like the
// generated calls, results come back through the first (`_return`) argument.
// Not thread-safe (one protocol pair, one call at a time).
class ClientV2 : public evernote::edam::UserStoreClient {
 public:
  using evernote::edam::UserStoreClient::UserStoreClient;

  // send_authenticateLongSessionV2, then the reply read as an
  // authenticateLongSession result: `success`, else the user exception, else
  // the system exception is thrown, else TApplicationException MISSING_RESULT
  // "authenticateLongSession failed: unknown result". An EXCEPTION reply
  // throws its TApplicationException.
  void authenticateLongSessionV2(evernote::edam::AuthenticationResult& _return,
                                 const std::optional<std::string>& username,
                                 const std::optional<std::string>& password,
                                 const std::optional<std::string>& ssoLoginToken,
                                 const std::optional<std::string>& consumerKey,
                                 const std::optional<std::string>& consumerSecret,
                                 const std::optional<std::string>& deviceIdentifier,
                                 const std::optional<std::string>& deviceDescription,
                                 const std::optional<bool>& supportsTwoFactor,
                                 const std::optional<bool>& supportsBusinessOnlyAccounts);

  // Writes the call message and flushes the output transport (which sends it).
  void send_authenticateLongSessionV2(const std::optional<std::string>& username,
                                      const std::optional<std::string>& password,
                                      const std::optional<std::string>& ssoLoginToken,
                                      const std::optional<std::string>& consumerKey,
                                      const std::optional<std::string>& consumerSecret,
                                      const std::optional<std::string>& deviceIdentifier,
                                      const std::optional<std::string>& deviceDescription,
                                      const std::optional<bool>& supportsTwoFactor,
                                      const std::optional<bool>& supportsBusinessOnlyAccounts);

  // Reads the reply of the V2 call (see above).
  void recv_authenticateLongSessionV2(evernote::edam::AuthenticationResult& _return);

  // Takes the place of the generated call, which writes every argument: an
  // absent device identifier would go out as an empty text (field 3, length
  // 0), which the service refuses. Here a device field that is not set is not
  // written; otherwise the message is byte for byte the generated one (name
  // "completeTwoFactorAuthentication", CALL, sequence id 0, fields 1 to 4).
  // The reply is read by the inherited recv_completeTwoFactorAuthentication.
  void completeTwoFactorAuthentication(evernote::edam::AuthenticationResult& _return,
                                       const std::string& authenticationToken,
                                       const std::string& oneTimeCode,
                                       const std::optional<std::string>& deviceIdentifier,
                                       const std::optional<std::string>& deviceDescription);
  void send_completeTwoFactorAuthentication(const std::string& authenticationToken,
                                            const std::string& oneTimeCode,
                                            const std::optional<std::string>& deviceIdentifier,
                                            const std::optional<std::string>& deviceDescription);
};

}  // namespace tessarch
