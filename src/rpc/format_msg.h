// A step of RpcBinding::FormatMsg that depends on the host's addresses.
#pragma once

#include <cstdint>

namespace vesk::fs {

class RpcHeader;

// Drops advertised addresses, last first, until the sealed header is short enough for a reader.
// `keepIp` stays: a peer refuses a connection that comes from an address that is not advertised.
void TrimAdvertisedAddresses(RpcHeader* header, uint32_t keepIp);

}  // namespace vesk::fs
