#pragma once
// The address every test server and relay listens on or connects to.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace testsupport {

// 127.0.0.1 at `port`; port 0 lets bind() pick a free one.
inline sockaddr_in loopback_address(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace testsupport
