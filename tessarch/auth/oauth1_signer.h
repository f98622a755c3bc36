#pragma once
// OAuth 1.0 request signing (RFC 5849, HMAC-SHA1) and the URL text rules that
// the OAuth sign-in shares: percent-encoding and form-encoded pairs.
//
// Pure functions and a value type; thread-safe. Secrets never leave through
// anything but the signature.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarch::oauth1 {

using Params = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes the bytes of `text` (UTF-8): every byte except ASCII letters
// and digits, '-', '.', '_', '~' and the characters listed in `safe` becomes
// %XX with upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view safe = "");

// Decodes %XX escapes (a malformed escape is kept as it stands); with
// plus_as_space a '+' reads as a blank.
std::string percent_decode(std::string_view text, bool plus_as_space);

// Form-encoded pairs as the sign-in reads them: pairs separated by '&', name
// and value joined by '=', both percent-decoded with '+' as a blank. A pair
// whose value is empty, or that has no '=', is skipped; a later pair replaces
// an earlier one of the same name.
std::map<std::string, std::string> parse_form(std::string_view text);

// Every pair of a query or form body, in order, blank values and pairs
// without '=' included (as the signature base string counts them).
Params parse_all_pairs(std::string_view text);

// The signature base string of RFC 5849 section 3.4.1: the upper-case method,
// the base string URI (lower-case scheme and host, default port dropped, no
// query) and the normalised parameters, each percent-encoded, joined by '&'.
// `params` are all parameters that count: those of the URL's query, the
// protocol parameters without oauth_signature, and form body pairs.
std::string signature_base_string(std::string_view method, std::string_view url,
                                  const Params& params);

// base64(HMAC-SHA1(key = encode(consumer_secret) & encode(token_secret), base)).
std::string hmac_sha1_signature(std::string_view base_string, std::string_view consumer_secret,
                                std::string_view token_secret);

// Signs requests for one consumer, optionally with a token and a verifier.
class Signer {
 public:
  Signer(std::string consumer_key, std::string consumer_secret);

  void set_token(std::string key, std::string secret);
  void set_verifier(std::string verifier);

  // The protocol parameters for one request, oauth_signature last: consumer
  // key, nonce, signature method, timestamp, token (when set), verifier (when
  // set), version. `form_params` are the pairs of a form-encoded body, if any.
  Params sign(std::string_view method, std::string_view url, const Params& form_params = {}) const;
  // The same with a given nonce and timestamp (reproducible signatures).
  Params sign(std::string_view method, std::string_view url, const Params& form_params,
              const std::string& nonce, const std::string& timestamp) const;

 private:
  std::string consumer_key_;
  std::string consumer_secret_;
  std::optional<std::pair<std::string, std::string>> token_;
  std::optional<std::string> verifier_;
};

// name=value pairs joined by '&', both percent-encoded strictly.
std::string encode_pairs(const Params& params);

// The URL with `params` added to its query.
std::string append_query(std::string_view url, const Params& params);

}  // namespace tessarch::oauth1
