// The user store calls this system makes.

include "Types.thrift"
include "Errors.thrift"

namespace cpp evernote.edam

struct AuthenticationResult {
  1: optional Types.Timestamp currentTime,
  2: optional string authenticationToken,
  3: optional Types.Timestamp expiration,
  4: optional Types.User user,
  6: optional string noteStoreUrl,
  7: optional string webApiUrlPrefix,
  8: optional bool secondFactorRequired,
  9: optional string secondFactorDeliveryHint
}

service UserStore {
  Types.User getUser(1: string authenticationToken)
    throws (1: Errors.EDAMUserException userException,
            2: Errors.EDAMSystemException systemException),

  AuthenticationResult completeTwoFactorAuthentication(
      1: string authenticationToken,
      2: string oneTimeCode,
      3: string deviceIdentifier,
      4: string deviceDescription)
    throws (1: Errors.EDAMUserException userException,
            2: Errors.EDAMSystemException systemException),

  // Never sent; its reply form is the one the V2 login message answers with.
  AuthenticationResult authenticateLongSession(
      1: string username,
      2: string password,
      3: string consumerKey,
      4: string consumerSecret,
      5: string deviceIdentifier,
      6: string deviceDescription,
      7: bool supportsTwoFactor)
    throws (1: Errors.EDAMUserException userException,
            2: Errors.EDAMSystemException systemException)
}
