// Lays out the frame of a call or a reply.

#include "rpc/format_msg.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <memory>
#include <new>

#include "base/byte_reader.h"
#include "base/intrusive_list.h"
#include "base/iov_cursor.h"
#include "base/messages.h"
#include "base/scope_exit.h"
#include "base/server_address.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_binding_instance.h"
#include "rpc/rpc_server.h"
#include "rpc/rpc_slabs.h"
#include "rpc/rpc_trace.h"
#include "rpcheader.pb.h"
#include "security/security.h"

namespace vesk::fs {
namespace {

// Where a message is serialized before it is sealed into its frame.
struct ScratchSpace : StackNode {
  static constexpr char kSlabName[] = "ScratchSpace";
  static constexpr size_t kPooledSize = 2048;

  explicit ScratchSpace(size_t size = kPooledSize)
      : buf(std::make_unique_for_overwrite<uint8_t[]>(size)), sz(size) {}

  const std::unique_ptr<uint8_t[]> buf;
  const size_t sz;
};

ScratchSpace* AllocScratchSpace(int serverId, size_t len) {
  if (len > ScratchSpace::kPooledSize) return new ScratchSpace(len);
  return RpcSlab<ScratchSpace>(serverId).Alloc();
}

void ReleaseScratchSpace(int serverId, ScratchSpace* scratch) {
  if (scratch->sz > ScratchSpace::kPooledSize) {
    delete scratch;
  } else {
    RpcSlab<ScratchSpace>(serverId).Free(scratch);
  }
}

size_t SealedSize(size_t plainSize) {
  return plainSize == 0 ? 0 : plainSize + Security::EncryptionOverHeadBytes;
}

bool FitsWhenSealed(const RpcHeader& header) {
  return SealedSize(header.ByteSizeLong()) <= FrameLimits::MaxHdrLen;
}

// The address of this end of a connection, or 0.
uint32_t LocalIpOf(const RpcConnection& conn) {
  sockaddr_in address = {};
  socklen_t length = sizeof(address);
  getsockname(conn.sock_, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohl(address.sin_addr.s_addr);
}

// The writing of one frame. Its steps return 0 or a negative code.
class FrameWriter {
 public:
  FrameWriter(RpcBinding& binding, RpcWorkArea& wa, const FrameParams& params)
      : binding_(binding), wa_(wa), params_(params), sealed_(wa.encryptMsg_) {}

  int Write() {
    FillHeader();
    if (sealed_) {
      if (int err = OfferNextSessionKey()) return err;
      if (!FitsWhenSealed(header_)) {
        TrimAdvertisedAddresses(&header_, params_.isRequest ? LocalIpOf(*wa_.conn) : 0);
      }
    }
    ChooseMessage();
    const auto ticketRecord = TicketToShow();
    const ByteSpan ticket = ticketRecord ? AsBytes(ticketRecord->encryptedticket()) : ByteSpan();
    if (int err = Measure(ticket.size())) return err;

    // Plain bytes go out from where their owner keeps them.
    const size_t ownMsgLen = sealed_ || params_.msg ? prefix_.msgLen : 0;
    const size_t headerStart = prefix_.size() + ticket.size();
    const MutableByteSpan buffer = wa_.frame.Start(headerStart + prefix_.hdrLen + ownMsgLen);
    CopyBytes(ticket, buffer.data() + prefix_.size());
    if (int err = WriteHeader(buffer.subspan(headerStart, prefix_.hdrLen))) return err;
    if (int err = WriteMessage(buffer.last(ownMsgLen))) return err;
    prefix_.Encode(buffer.data());
    AppendData();

    RPC_TRACE(3, "-->totalLen %u, ticketLen %u, hdrLen %d, reqLen %u, callid:%u, seq:%" PRIu64 "\n",
              prefix_.totalLen, prefix_.ticketLen, prefix_.hdrLen, prefix_.msgLen, params_.callId,
              params_.sequenceId);
    return 0;
  }

 private:
  // One header serves all of a thread's frames, so that its lists and keys are allocated once.
  static RpcHeader& EmptyHeader() {
    thread_local RpcHeader header;
    header.Clear();
    return header;
  }

  void FillHeader() {
    header_.set_version(kRpcHeaderVersion);
    header_.set_epoch(params_.epoch);
    header_.set_program_proc(PackProgramProc(wa_.programId, wa_.procedureId));
    header_.set_sequence(params_.sequenceId);
    header_.set_callid(params_.callId);
    header_.set_request(params_.isRequest);
    header_.set_connid(params_.connId);
    if (params_.doNotTimeout) header_.set_donottimeout(true);
    if (const Key* sessionKey = binding_.keys_.sessionKey(); sessionKey && params_.firstRequest) {
      *header_.mutable_sessionkey() = *sessionKey;
    }
    header_.set_port(binding_.listenPort_);
    for (uint32_t ip : binding_.server().addresses().external()) header_.add_ipaddr(ip);
  }

  // A request only draws the pending key; a reply also offers it.
  int OfferNextSessionKey() {
    SessionKeys& keys = binding_.keys_;
    if (binding_.connectState_ != ConnectState::Connected ||
        !keys.SessionKeyNeedsRenewal(binding_.rbi_.era()) || params_.isRequest) {
      return 0;
    }
    const Ticket* peersTicket = binding_.ticketObtained_.get();
    if (peersTicket && Security::IsTicketExpired(peersTicket)) return -ETIME;
    *header_.mutable_nextsessionkey() = *keys.nextSessionKey();
    header_.set_keynum(keys.keyNum());
    return 0;
  }

  void ChooseMessage() {
    if (params_.msg) return;
    if (wa_.serializedMsg.data()) {
      messageBytes_ = wa_.serializedMsg;
    } else if (data_.size() == 1) {
      messageBytes_ = BytesOf(data_[0]);
      data_ = {};
    }
  }

  std::shared_ptr<const TicketAndKey> TicketToShow() const {
    if (!sealed_ || !(params_.firstRequest || params_.isAuthRequest)) return nullptr;
    return binding_.ticket_.ticketAndKeyToUse();
  }

  size_t SizeAsSent(size_t plainSize) const { return sealed_ ? SealedSize(plainSize) : plainSize; }

  int Measure(size_t ticketLen) {
    messageSize_ = params_.msg ? params_.msg->ByteSizeLong() : messageBytes_.size();
    const size_t msgLen = SizeAsSent(messageSize_);
    if (msgLen >= FrameLimits::MaxMsgLenExtended) {
      if (params_.msg || wa_.serializedMsg.data()) return RefuseBody("message too big");
      return RefuseLength(msgLen, FrameLimits::MaxMsgLenExtended);
    }
    const size_t dataLen = TotalLength(data_);
    if (dataLen > FrameLimits::MaxMsgPayloadLen) {
      return RefuseLength(dataLen, FrameLimits::MaxMsgPayloadLen);
    }
    if (ticketLen > FrameLimits::MaxTicketLen) {
      return RefuseLength(ticketLen, FrameLimits::MaxTicketLen);
    }

    prefix_.secure = binding_.secure_;
    prefix_.encryptMsg = sealed_;
    prefix_.ticketLen = ticketLen;
    prefix_.hdrLen = SizeAsSent(header_.ByteSizeLong());
    prefix_.msgLen = msgLen;
    prefix_.totalLen =
        prefix_.size() - kTotalLenFieldSize + ticketLen + prefix_.hdrLen + msgLen + dataLen;
    return 0;
  }

  int WriteHeader(MutableByteSpan out) {
    std::array<uint8_t, FrameLimits::MaxHdrLen> unsealed;
    const MutableByteSpan plain = sealed_ ? unsealed : out;
    size_t size;
    if (SerializeMessage(header_, plain, &size) != 0) {
      RPC_TRACE(1, "hdr serialize failed\n");
      return -ESRCH;
    }
    if (sealed_) return Seal("hdr", plain.first(size), out);
    prefix_.hdrXor = ComputeXor(out);
    return 0;
  }

  int WriteMessage(MutableByteSpan out) {
    if (!params_.msg) {
      if (sealed_) return Seal("msg", messageBytes_, out);
      prefix_.msgXor = ComputeXor(messageBytes_);
      wa_.frame.Append({const_cast<uint8_t*>(messageBytes_.data()), messageBytes_.size()});
      return 0;
    }
    if (sealed_) return SealBody(out);
    if (int err = SerializeBody(out)) return err;
    prefix_.msgXor = ComputeXor(out);
    return 0;
  }

  int SerializeBody(MutableByteSpan out) const {
    size_t size;
    if (SerializeMessage(*params_.msg, out, &size) == 0 && size == out.size()) return 0;
    return RefuseBody("body serialize failed");
  }

  int SealBody(MutableByteSpan out) const {
    ScratchSpace* scratch = AllocScratchSpace(binding_.serverId_, messageSize_);
    const ScopeExit release([&] { ReleaseScratchSpace(binding_.serverId_, scratch); });
    const MutableByteSpan plain(scratch->buf.get(), messageSize_);
    if (int err = SerializeBody(plain)) return err;
    return Seal("msg", plain, out);
  }

  int Seal(const char* part, ByteSpan plain, MutableByteSpan out) const {
    if (plain.empty()) return 0;
    const int err = Security::Encrypt(params_.key, plain.data(), std::ssize(plain), out.data(),
                                      std::ssize(out), nullptr);
    if (err) RPC_TRACE(1, "Encryption of %s failed\n", part);
    return -err;
  }

  void AppendData() {
    for (const iovec& buffer : data_) {
      if (params_.doVmSplice) {
        wa_.frame.AppendForSplice(buffer);
      } else {
        wa_.frame.Append(buffer);
      }
    }
  }

  int RefuseBody(const char* why) const {
    RPC_TRACE(1, "rpcbinding: %s, msglen %zu - RPC to %s program %d, procedure %d\n", why,
              messageSize_, FormatServerAddress(binding_.GetPeer()).c_str(), wa_.programId,
              wa_.procedureId);
    return -E2BIG;
  }

  static int RefuseLength(size_t length, uint32_t limit) {
    RPC_TRACE(1, "rpcbinding: serialize failed, len %zu too large, max %u allowed\n", length,
              limit);
    return -E2BIG;
  }

  RpcBinding& binding_;
  RpcWorkArea& wa_;
  const FrameParams& params_;
  const bool sealed_;
  RpcHeader& header_ = EmptyHeader();
  FramePrefix prefix_;
  ByteSpan messageBytes_;   // The message, when there is no `params_.msg`.
  size_t messageSize_ = 0;  // Before sealing.
  std::span<const iovec> data_ = wa_.iov;
};

}  // namespace

void TrimAdvertisedAddresses(RpcHeader* header, uint32_t keepIp) {
  auto& ips = *header->mutable_ipaddr();
  for (int i = ips.size() - 1; i >= 0 && !FitsWhenSealed(*header); --i) {
    if (ips[i] != keepIp) ips.erase(ips.begin() + i);
  }
}

int RpcBinding::FormatMsg(RpcWorkArea* wa, const FrameParams& params) {
  try {
    return FrameWriter(*this, *wa, params).Write();
  } catch (const std::bad_alloc&) {
    return -ENOMEM;
  }
}

}  // namespace vesk::fs
