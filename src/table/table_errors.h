// What the table server's statuses mean, and how a failed row operation is told.
#pragma once

#include <cerrno>
#include <string>

namespace vesk::fs {

class AccessResponse;
class Inode;
class TulmClient;

// The caller looks the tablet up again after either.
inline constexpr int kStaleTablet = ESTALE;
inline constexpr int kKeyOutsideTablet = ERANGE;

// "Permission denied(13), action=WRITE, user=joe, family=cf:q" when the server named what was
// refused, else "No such file or directory(2)". The family's name may cost a schema refresh.
std::string ErrorString(TulmClient& client, Inode& table, const std::string& user, int err,
                        const AccessResponse* access);

}  // namespace vesk::fs
