#pragma once

#include <cstdint>

// The RPC programs that the library knows by name. These are the numbers of VeskProgramId without
// the cost of including its schema, and two more that only the services use.
namespace vesk::fs::ProgramId {

inline constexpr uint16_t FileServer = 28;
inline constexpr uint16_t StoragePoolServer = 29;
inline constexpr uint16_t ReplicationServer = 30;
inline constexpr uint16_t NFSServerMgmt = 31;
inline constexpr uint16_t NFSServerMonitor = 32;
inline constexpr uint16_t DBServer = 35;
inline constexpr uint16_t DBReplicatorServer = 36;
inline constexpr uint16_t TovrinServer = 37;
inline constexpr uint16_t YELKGatewayServer = 38;
inline constexpr uint16_t RADIServer = 2345;
inline constexpr uint16_t RADIVolumeServer = 2346;
inline constexpr uint16_t RpcAdminServer = 3001;
inline constexpr uint16_t SecureServer = 4001;

}  // namespace vesk::fs::ProgramId
