#include "table/put_buffer.h"

#include "base/no_destructor.h"
#include "client/tulm_client.h"
#include "security.pb.h"

namespace vesk::fs {

DbClntPutBuffer::DbClntPutBuffer()
    : WriteBuffer(kTablePut), creds_(std::make_unique<CredentialsMsg>()) {}

uint32_t DbClntPutBuffer::uid() const { return creds_->uid(); }

PutBufferFreeList& PutBufferAvail() {
  static NoDestructor<PutBufferFreeList> list;
  return *list;
}

PutBufferClient& TulmClient::putBufferClient() { return putBufferClient_.GetOrCreate(*this); }

}  // namespace vesk::fs
