// How procedures are written. Each is a function from its request to its response, which runs
// under the cluster's mutex and throws a Failure to answer with another status than 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/byte_reader.h"
#include "base/messages.h"
#include "base/scope_exit.h"
#include "security.pb.h"
#include "standin/cluster/cluster.h"
#include "standin/cluster/failure.h"

namespace vesk::fs::standin {

// Bytes that are not cleared first.
class Buffer {
 public:
  std::span<uint8_t> Allocate(size_t size) {
    bytes_ = std::make_unique_for_overwrite<uint8_t[]>(size);
    return {bytes_.get(), size};
  }

 private:
  std::unique_ptr<uint8_t[]> bytes_;
};

// One call, as its procedure sees it.
struct Call : Destination {
  explicit Call(Cluster& cluster) : cluster(cluster), store(cluster.store) {}

  // Sets `caller` from the request's credentials or, where those may not differ, the ticket's.
  void Identify(const CredentialsMsg& claimed);
  // Runs `body` and returns the status that it ends with.
  int StatusOf(const std::function<void()>& body) const;

  // Lets other calls run meanwhile, so that nothing of the store may be used across it.
  template <typename Work>
  auto WithoutLock(Work work) {
    cluster.mutex.unlock();
    const ScopeExit relock([this] { cluster.mutex.lock(); });
    return work();
  }

  Cluster& cluster;
  Store& store;
  ByteSpan message;
  const CredentialsMsg* ticket = nullptr;  // On a secure cluster.
  ServerKeyType ticketKeyType = ServerKey;
  bool mayImpersonate = true;
  bool identified = false;
  Caller caller;
  bool damageCheckWord = false;

  std::span<uint8_t> requestData;
  ByteSpan replyData;
  Buffer requestBuffer;
  Buffer replyBuffer;

  int status = 0;
  std::string reply;

  // Set by a procedure that has nothing to answer yet. The exchange then answers nothing and keeps
  // no thread; it runs the procedure again once `wake` is called, from any thread and once.
  std::function<void(std::function<void()> wake)> wait;
  int runs = 0;  // Of the procedure for this call, this one included.
};

// The procedures of one RPC program. Complete before the first call, and constant from then on.
class Service {
 public:
  struct Procedure {
    std::function<void(Call&)> run;
    // Whether a request is worth a thread of its own. The others are served on the RPC thread.
    bool (*isHeavy)(const Call& call) = nullptr;
    bool needsCredentials = true;  // When its request has room for them.
    bool needsMasterRadi = false;
    // Adds what the request's message claims to its record.
    std::function<void(ByteSpan message, Record& record)> describe;
  };

  template <typename Request, typename Response>
  Procedure& Add(uint16_t id, void (*handler)(Call&, const Request&, Response&)) {
    Procedure& procedure = procedures_[id];
    procedure.run = [handler, &procedure](Call& call) {
      Request request;
      // Kept by each thread from call to call, so that the parts of a long reply, such as the rows
      // of a page, are made once and then reused.
      static thread_local Response response;
      response.Clear();
      call.status = call.StatusOf([&] {
        Require(ParseMessage(call.message, &request) == 0, "a message that parses");
        if constexpr (requires { request.creds(); }) {
          if (procedure.needsCredentials || request.has_creds()) call.Identify(request.creds());
        }
        const std::lock_guard lock(call.cluster.mutex);
        FailIf(procedure.needsMasterRadi && call.machine != call.cluster.masterRadi, EROFS);
        handler(call, request, response);
      });
      response.set_status(call.status);
      response.SerializePartialToString(&call.reply);
    };
    procedure.describe = [](ByteSpan message, Record& record) {
      Request request;
      if (ParseMessage(message, &request) != 0) return;
      if constexpr (requires { request.creds(); }) {
        if (request.has_creds() && request.creds().has_uid()) {
          record.claimedUid = request.creds().uid();
          record.claimedGids = {request.creds().gids().begin(), request.creds().gids().end()};
        }
      }
      if constexpr (requires { request.isreplop(); }) record.isReplOp = request.isreplop();
    };
    return procedure;
  }

  // Null for a procedure that is not served.
  const Procedure* Find(uint16_t id) const;

 private:
  std::map<uint16_t, Procedure> procedures_;
};

void AddRadiProcedures(Service& service);
void AddNamespaceProcedures(Service& service);
void AddAttributeProcedures(Service& service);
void AddDataProcedures(Service& service);
void AddVolumeProcedures(Service& service);
void AddKvStoreProcedures(Service& service);

}  // namespace vesk::fs::standin
