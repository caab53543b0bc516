// Extended attributes. None of them is cached.

#include <algorithm>
#include <string>

#include "base/errors.h"
#include "client/server_call.h"
#include "client/tulm_client.h"
#include "fileserver.pb.h"
#include "namespace/aces.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// Compared with the whole text before the first dot, so "users.x" does not pass for "user".
constexpr std::string_view kPrefixes[] = {"user", "raw", "system", "security", "trusted"};

// `response` may be null. Failures are everyday answers here, such as "no such attribute".
template <typename Request, typename Response>
int SendXAttrCall(const char* operation, ServerCall& call, const Fid& fid, Request* request,
                  Response* response) {
  // Shared by the four operations: it fills in the node, sends, and traces. The caller sets the
  // other request fields and the profile beforehand.
  TRACE(Client, Debug, "%s: enter ", operation);
  fid.CopyTo(request->mutable_node());
  // Takes the answer when the caller passed null, as one may to GetXAttr or ListXAttr when only
  // the error code matters.
  Response unwanted;
  const int err = call.Send(request, response != nullptr ? response : &unwanted);
  if (err != 0) {
    TRACE(Client, Debug, "%s failed, error %s(%lld), Fid %llu.%llu.%llu", operation, STRERROR(err),
          err, FID_ARGS(fid));
  }
  TRACE(Client, Debug, "%s: exit %lld", operation, err);
  return err;
}

}  // namespace

// Accepts kAceName as it is, or a known prefix, a dot and at least one more character. "user.a.b"
// passes, as only the first dot splits; "user", "user." and ".x" do not.
bool TulmClient::IsXAttrNameValid(std::string_view name) {
  if (name == kAceName) return true;
  const size_t dot = name.find('.');
  if (dot != std::string_view::npos) {
    // Tested before the prefix, so "foo." is reported as an empty name and not as a wrong prefix.
    if (dot + 1 == name.size()) {
      TRACE(Client, Err, "XAttr name cannot be empty");
      return false;
    }
    if (std::ranges::count(kPrefixes, name.substr(0, dot)) != 0) return true;
  }
  TRACE(Client, Err, "An XAttr name must be prefixed with user/trusted, followed by a '.'");
  return false;
}

int TulmClient::SetXAttr(const Fid& fid, std::string_view name, std::string_view value,
                         const Fid* hintAce) {
  // A bad name is refused here, before any request is built or sent.
  if (!IsXAttrNameValid(name)) return EINVAL;
  SetXAttrRequest request;
  request.set_name(std::string(name));
  request.set_value(std::string(value));
  // The hint is optional; without it the field stays unset in the request.
  if (hintAce != nullptr) {
    TRACE(Client, Debug, "SetXAttr: Fid %llu.%llu.%llu, Adding hintAceFid: %llu.%llu.%llu",
          FID_ARGS(fid), FID_ARGS(*hintAce));
    hintAce->CopyTo(request.mutable_hintace());
  }
  SetXAttrResponse response;
  // A named object and not a chain ending in Send, because SendXAttrCall takes it by reference and
  // sends it.
  ServerCall call(this, SetXAttrProc, fid, kUpdate);
  call.Profile("SetXAttr name %s ", request.name().c_str());
  return SendXAttrCall("SetXAttr", call, fid, &request, &response);
}

int TulmClient::GetXAttr(const Fid& fid, std::string_view name, GetXAttrResponse* resp) {
  // On this path *resp is left untouched, so the error has to be checked before it is read.
  if (!IsXAttrNameValid(name)) return EINVAL;
  GetXAttrRequest request;
  request.set_name(std::string(name));
  ServerCall call(this, GetXAttrProc, fid, kRead);
  call.Profile("GetXAttr name %s", request.name().c_str());
  return SendXAttrCall("GetXAttr", call, fid, &request, resp);
}

// There is no name to check, so errors come from the call alone.
int TulmClient::ListXAttr(const Fid& fid, ListXAttrResponse* resp) {
  ListXAttrRequest request;
  ServerCall call(this, ListXAttrProc, fid, kRead);
  call.Profile("ListXAttr");
  return SendXAttrCall("ListXAttr", call, fid, &request, resp);
}

// The name has to pass the same test as in SetXAttr. The response is local: the caller gets only
// the error code.
int TulmClient::RemoveXAttr(const Fid& fid, std::string_view name) {
  if (!IsXAttrNameValid(name)) return EINVAL;
  RemoveXAttrRequest request;
  request.set_name(std::string(name));
  RemoveXAttrResponse response;
  ServerCall call(this, RemoveXAttrProc, fid, kUpdate);
  call.Profile("RemoveXAttr name %s", request.name().c_str());
  return SendXAttrCall("RemoveXAttr", call, fid, &request, &response);
}

}  // namespace vesk::fs
