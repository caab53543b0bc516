#include "cluster/cluster_uri.h"

#include <uriparser/Uri.h>

#include <cerrno>
#include <string_view>

#include "base/scope_exit.h"
#include "base/text.h"
#include "cluster/cluster_conf.h"

namespace vesk::fs {
namespace {

constexpr std::string_view kUriScheme = "veskfs";

std::string_view TextOf(const UriTextRangeA& range) {
  return range.first ? std::string_view(range.first, range.afterLast) : std::string_view();
}

}  // namespace

int ParseClusterUri(const char* uri, ClusterUri* result) {
  UriUriA parsed;
  if (int status = uriParseSingleUriA(&parsed, uri, nullptr); status != URI_SUCCESS) {
    return status == URI_ERROR_MALLOC ? ENOMEM : EINVAL;
  }
  ScopeExit release([&] { uriFreeUriMembersA(&parsed); });
  if (!EqualsIgnoreCase(TextOf(parsed.scheme).substr(0, kUriScheme.size()), kUriScheme)) {
    return EINVAL;
  }
  const int port = LeadingInt(TextOf(parsed.portText));
  result->host = TextOf(parsed.hostText);
  result->port = port > 0 ? port : kDefaultRadiPort;
  return 0;
}

}  // namespace vesk::fs
