// The stream server's procedures. Each answers ENOSYS until it is served.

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
  service.Add(MessageFetchProc, NotServed<MessageFetchRequest, MessageFetchResponse>);
  service.Add(TopicFeedStatProc, NotServed<TopicFeedStatRequest, TopicFeedStatResponse>);
  service.Add(ListenerHeartbeatProc, NotServed<HeartbeatRequest, HeartbeatResponse>);
  service.Add(ListenerSubscriptionProc, NotServed<SubscriptionRequest, SubscriptionResponse>);
  service.Add(ListenerSubscrUpdateAckProc,
              NotServed<SubscriptionUpdateAck, SubscriptionUpdateAckResponse>);
  service.Add(TovrinInfoProc, NotServed<TovrinInfoRequest, TovrinInfoResponse>);
}

}  // namespace vesk::fs::standin::streams
