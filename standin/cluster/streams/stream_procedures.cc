// The stream server's procedures.

#include "standin/cluster/streams/stream_procedures.h"

#include "tovrinserver.pb.h"

namespace vesk::fs::standin::streams {
namespace {

template <typename Request, typename Response>
void NotServed(Call&, const Request&, Response&) {
  throw Failure(ENOSYS);
}

}  // namespace

void AddStreamProcedures(Service& service) {
  AddFetchProcedures(service);
  AddGroupProcedures(service);
  // Diagnostics that no client asks for.
  service.Add(TovrinInfoProc, NotServed<TovrinInfoRequest, TovrinInfoResponse>);
}

}  // namespace vesk::fs::standin::streams
