/*
 * Answers questions about a stream's first tablet and sends subscription calls there, by opening
 * the stream, doing one piece of work and closing it again. The work's result goes both to
 * CloseStream and to the caller, so a stale table found by one call leaves the cache before the
 * next call opens the stream. No stream reference outlives the call that took it.
 */
#include "client/inode.h"
#include "client/tulm_client.h"
#include "stream/tovrin_client.h"
#include "table/tablet_entry.h"
#include "tovrinserver.pb.h"
#include "trace/trace.h"

namespace vesk::fs {
namespace {

// The empty key lies in every stream's first tablet.
constexpr StringRef kMetaTabletKey = "";

}  // namespace

int TovrinClient::GetMetaServerTablet(StringRef streamName, Fid* fid) {
  TovrinStreamInfo* sinfo = nullptr;
  if (int err = OpenStream(streamName, /*canCache=*/true, &sinfo)) return err;
  TabletEntry tablet;
  const int err = sinfo->inode()->GetTabletEntry(*sinfo->tulmClient(), kMetaTabletKey, &tablet);
  // The output is written only on success; after an error the caller's fid keeps its old value.
  if (err == 0) {
    *fid = tablet.fid;
  } else {
    TRACE(StreamsClient, Err, "GetTabletEntry failed with error %d", err);
  }
  CloseStream(sinfo, err);
  return err;
}

int TovrinClient::GetStreamFid(StringRef streamName, Fid* fid) {
  TovrinStreamInfo* sinfo = nullptr;
  // A failed open gives no reference, so this return skips CloseStream.
  if (int err = OpenStream(streamName, /*canCache=*/true, &sinfo)) return err;
  *fid = sinfo->fid();
  CloseStream(sinfo, 0);
  return 0;
}

int TovrinClient::FindMetaServerBinding(StringRef streamName, RpcBinding** binding) {
  TovrinStreamInfo* sinfo = nullptr;
  if (int err = OpenStream(streamName, /*canCache=*/true, &sinfo)) return err;
  // Kept in a local because the stream entry may be deleted by CloseStream, while the client is
  // still needed for the binding lookup below.
  TulmClient* client = sinfo->tulmClient();
  TabletEntry tablet;
  const int err = sinfo->inode()->GetTabletEntry(*client, kMetaTabletKey, &tablet);
  if (err != 0) {
    TRACE(StreamsClient, Err, "GetTabletEntry in FindMetaServerId failed with error %d", err);
  }
  CloseStream(sinfo, err);
  if (err != 0) return err;
  return client->GetMasterServerId(tablet.fid, binding);
}

int TovrinClient::TovrinSubscriptionRequest(StringRef streamName, SubscriptionRequest* req,
                                            SubscriptionResponse* resp) {
  TovrinStreamInfo* sinfo = nullptr;
  if (int err = OpenStream(streamName, /*canCache=*/true, &sinfo)) return err;
  const int err =
      sinfo->tulmClient()->TovrinSubscription(*sinfo->inode(), kMetaTabletKey, req, resp);
  CloseStream(sinfo, err);
  return err;
}

int TovrinClient::TovrinSubscriptionAck(StringRef streamName, SubscriptionUpdateAck* req) {
  TovrinStreamInfo* sinfo = nullptr;
  if (int err = OpenStream(streamName, /*canCache=*/true, &sinfo)) return err;
  const int err = sinfo->tulmClient()->TovrinSubscriptionAck(*sinfo->inode(), kMetaTabletKey, req);
  // An ESTALE here uncaches the stream but is still returned; the acknowledgement is not sent
  // again from here.
  CloseStream(sinfo, err);
  return err;
}

}  // namespace vesk::fs
