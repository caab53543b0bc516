#pragma once

#include <string>

#include "base/clock.h"
#include "base/program_id.h"
#include "rpc_fixture.h"
#include "support/secure_home.h"

namespace vesk::fs::test {

inline constexpr uint32_t kUser = 4321;

inline Key KeyOfBytes(char byte, size_t size = Security::KeySizeInBytes) {
  Key key;
  key.set_key(std::string(size, byte));
  return key;
}

class SecureTest : public RpcTest {
 protected:
  // Puts a new ticket into the user's ticket file.
  TicketAndKey LogIn(TicketTerms terms = {.uid = kUser}, ServerKeyType type = ServerKey) {
    const TicketAndKey ticket = SecureHome::MakeTicket(terms, type);
    home_.WriteUserTicket(kSecureCluster, ticket);
    return ticket;
  }

  static RpcBinding* BindSecure(uint16_t port) { return Bind(port, {kLoopback}, kSecureCluster); }

  // Shows the ticket in the file to every server, and ends with the result.
  static std::future<int> RefreshTickets();

  SecureHome home_;
};

}  // namespace vesk::fs::test
