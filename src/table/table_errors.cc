/*
 * Turns a failed row operation into text: the plain error, or the refused action, user and column
 * if an access reply is given.
 */
#include "table/table_errors.h"

#include <cstdlib>
#include <optional>

#include "base/errors.h"
#include "base/string_printf.h"
#include "client/inode.h"
#include "dbserver.pb.h"

namespace vesk::fs {
namespace {

// Any other action reads as READ.
const char* ActionName(AccessResponse::Action action) {
  switch (action) {
    case AccessResponse::WRITE:
      return "WRITE";
    case AccessResponse::APPEND:
      return "APPEND";
    default:
      return "READ";
  }
}

}  // namespace

std::string ErrorString(TulmClient& client, Inode& table, const std::string& user, int err,
                        const AccessResponse* access) {
  // The text needs a positive number, but the sign is kept in print: -2 ends in "(-2)".
  if (access == nullptr) return StringPrintf("%s(%d)", STRERROR(std::abs(err)), err);
  const std::optional<std::string> family =
      table.GetFamilyName(client, static_cast<uint32_t>(access->family()));
  // Prints EACCES whatever err is; an unknown family is left blank.
  return StringPrintf("Permission denied(%d), action=%s, user=%s, family=%s:%s", EACCES,
                      ActionName(access->action()), user.c_str(), family ? family->c_str() : "",
                      access->qualifier().c_str());
}

}  // namespace vesk::fs
