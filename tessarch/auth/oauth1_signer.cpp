/*
 * Implements OAuth 1.0 HMAC-SHA1 request signing together with the percent-encoding and form-pair
 * helpers that signing and the sign-in share. Signer::sign gathers the protocol parameters, adds
 * the pairs of the URL's query and of the form body, and builds the base string from split_url's
 * normalised URI and the sorted, encoded pairs. It then appends the base64 HMAC of that string as
 * oauth_signature. The token and verifier must be set on the Signer before sign is called for them
 * to be included.
 */
#include "tessarch/auth/oauth1_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <stdexcept>

namespace tessarch::oauth1 {
namespace {

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

std::string base64(const unsigned char* data, std::size_t size) {
  // Base64 needs 4 characters per started 3-byte group, plus one byte for the NUL that
  // EVP_EncodeBlock writes; resizing to its return value drops that NUL. A 20-byte SHA-1 digest
  // allocates 29 bytes and keeps 28.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string make_nonce() {
  unsigned char bytes[16];
  // A failed random source throws rather than returning a nonce; the 16 bytes become 32 lower-case
  // hex characters.
  if (RAND_bytes(bytes, sizeof bytes) != 1)
    throw std::runtime_error("No random bytes for the OAuth nonce");
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

struct UrlParts {
  std::string scheme, host, port, path, query;
};

UrlParts split_url(std::string_view url) {
  UrlParts parts;
  // The fragment is dropped first because it is never part of the base string URI.
  auto fragment = url.find('#');
  if (fragment != std::string_view::npos) url = url.substr(0, fragment);
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos)
    throw std::invalid_argument("Not an absolute URL: " + std::string(url));
  parts.scheme = lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  auto authority_end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, authority_end);
  // What remains is path plus query; it is empty when the authority runs to the end, and the path
  // then becomes "/" further down.
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  auto at = authority.rfind('@');
  // Userinfo before the last '@' is discarded, so only host and port remain.
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  // A bracketed IPv6 literal keeps its colons.
  auto colon = authority.rfind(':');
  // The colon separates a port only when no ']' follows it: in "[::1]" the last ':' precedes ']',
  // so the whole literal is the host, while "[::1]:8080" splits into "[::1]" and "8080".
  if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    parts.host = lower(authority.substr(0, colon));
    parts.port = std::string(authority.substr(colon + 1));
  } else {
    parts.host = lower(authority);
  }
  auto q = rest.find('?');
  parts.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) parts.query = std::string(rest.substr(q + 1));
  if (parts.path.empty()) parts.path = "/";
  return parts;
}

}  // namespace

std::string percent_encode(std::string_view text, std::string_view safe) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Only ASCII bytes can stay literal; any byte of 0x80 or above is escaped even if listed in
    // `safe`, so UTF-8 "é" (C3 A9) becomes "%C3%A9".
    if ((c < 0x80 && is_unreserved(c)) || (c < 0x80 && safe.find(ch) != std::string_view::npos)) {
      out += ch;
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 0xF];
    }
  }
  return out;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two characters after '%': in "a%41" (size 4, i=1) the check 3<4 passes and
    // 'A' is produced. With a non-hex digit such as "%4G", the '%' is copied and the following
    // characters are read normally.
    if (c == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    // A '+' that came from decoding "%2B" never reaches this line because of the continue above,
    // so it stays a '+'.
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

Params parse_all_pairs(std::string_view text) {
  Params pairs;
  std::size_t start = 0;
  // The <= bound lets the segment after the last '&' be read; empty text yields one empty segment,
  // which is skipped.
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    // Empty segments such as in "a=1&&b=2" are skipped; "flag" without '=' is kept with an empty
    // value.
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string_view name = pair.substr(0, eq);
      std::string_view value =
          eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
      pairs.emplace_back(percent_decode(name, true), percent_decode(value, true));
    }
    start = end + 1;
  }
  return pairs;
}

std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view pair = text.substr(start, end - start);
    auto eq = pair.find('=');
    // Pairs without '=' or with an empty value ("a=") are dropped, and operator[] lets a later
    // duplicate name overwrite an earlier one.
    if (eq != std::string_view::npos && eq + 1 < pair.size()) {
      out[percent_decode(pair.substr(0, eq), true)] = percent_decode(pair.substr(eq + 1), true);
    }
    start = end + 1;
  }
  return out;
}

std::string encode_pairs(const Params& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    if (!out.empty()) out += '&';
    out += percent_encode(name);
    out += '=';
    out += percent_encode(value);
  }
  return out;
}

std::string append_query(std::string_view url, const Params& params) {
  std::string out(url);
  // With no params, the URL is returned without adding '?'.
  if (params.empty()) return out;
  auto q = out.find('?');
  if (q == std::string::npos) {
    out += '?';
  } else if (q + 1 != out.size() && out.back() != '&') {
    out += '&';
  }
  return out + encode_pairs(params);
}

std::string signature_base_string(std::string_view method, std::string_view url,
                                  const Params& params) {
  UrlParts parts = split_url(url);
  std::string base_uri = parts.scheme + "://" + parts.host;
  bool default_port = parts.port.empty() || (parts.scheme == "http" && parts.port == "80") ||
                      (parts.scheme == "https" && parts.port == "443");
  if (!default_port) base_uri += ":" + parts.port;
  base_uri += parts.path;

  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(params.size());
  for (const auto& [name, value] : params)
    encoded.emplace_back(percent_encode(name), percent_encode(value));
  // Pairs are sorted after encoding, by name and then by value; duplicates are kept.
  std::sort(encoded.begin(), encoded.end());
  std::string normalized;
  for (const auto& [name, value] : encoded) {
    if (!normalized.empty()) normalized += '&';
    normalized += name + "=" + value;
  }
  // The normalised string is encoded once more, so its '=' and '&' appear as %3D and %26.
  return upper(method) + "&" + percent_encode(base_uri) + "&" + percent_encode(normalized);
}

std::string hmac_sha1_signature(std::string_view base_string, std::string_view consumer_secret,
                                std::string_view token_secret) {
  // Without a token, the key is the encoded consumer secret followed by a bare '&'.
  std::string key = percent_encode(consumer_secret) + "&" + percent_encode(token_secret);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(base_string.data()), base_string.size(), digest,
            &length)) {
    throw std::runtime_error("HMAC-SHA1 failed");
  }
  return base64(digest, length);
}

Signer::Signer(std::string consumer_key, std::string consumer_secret)
    : consumer_key_(std::move(consumer_key)), consumer_secret_(std::move(consumer_secret)) {}

void Signer::set_token(std::string key, std::string secret) {
  // A second call replaces the earlier token.
  token_.emplace(std::move(key), std::move(secret));
}

void Signer::set_verifier(std::string verifier) { verifier_ = std::move(verifier); }

Params Signer::sign(std::string_view method, std::string_view url,
                    const Params& form_params) const {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return sign(method, url, form_params, make_nonce(), std::to_string(now.count()));
}

Params Signer::sign(std::string_view method, std::string_view url, const Params& form_params,
                    const std::string& nonce, const std::string& timestamp) const {
  Params oauth{{"oauth_consumer_key", consumer_key_},
               {"oauth_nonce", nonce},
               {"oauth_signature_method", "HMAC-SHA1"},
               {"oauth_timestamp", timestamp}};
  if (token_) oauth.emplace_back("oauth_token", token_->first);
  if (verifier_) oauth.emplace_back("oauth_verifier", *verifier_);
  oauth.emplace_back("oauth_version", "1.0");

  // The URL's query pairs count in the signature but are not returned; they travel in the URL
  // itself.
  Params all = parse_all_pairs(split_url(url).query);
  all.insert(all.end(), oauth.begin(), oauth.end());
  all.insert(all.end(), form_params.begin(), form_params.end());
  std::string base = signature_base_string(method, url, all);
  // The signature is computed over every other parameter and is appended last, so it never covers
  // itself.
  oauth.emplace_back(
      "oauth_signature",
      hmac_sha1_signature(base, consumer_secret_, token_ ? token_->second : std::string()));
  return oauth;
}

}  // namespace tessarch::oauth1
