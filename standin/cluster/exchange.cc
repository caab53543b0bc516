#include "standin/cluster/exchange.h"

#include <chrono>
#include <thread>
#include <utility>

#include "base/program_id.h"
#include "fileserver.pb.h"
#include "rpc/rpc_binding.h"
#include "rpc/rpc_call_context.h"

namespace vesk::fs::standin {
namespace {

// Every reply has its status as field 1, so the one that has nothing else can stand for all.
using AnyReply = DirConnectResponse;

std::string ReplyWithStatus(int status) {
  AnyReply reply;
  reply.set_status(status);
  return reply.SerializeAsString();
}

// The status that a caller finds in a reply that a test has had a hand in.
int StatusIn(const std::string& bytes) {
  AnyReply reply;
  return ParseMessage(bytes, &reply) == 0 ? reply.status() : EPROTO;
}

}  // namespace

void Exchange::Start(Switchboard& shared, const Destination& destination, const Service* service,
                     RpcBinding* binding, RpcCallContext* context) {
  auto* exchange = new Exchange(shared, binding, context);
  exchange->procedure_ = service ? service->Find(destination.procedure) : nullptr;
  Call& call = exchange->call_;
  static_cast<Destination&>(call) = destination;
  call.message = context->decryptedMsg;
  call.ticket = context->validCreds ? &context->creds : nullptr;
  call.ticketKeyType = context->keyType;
  call.mayImpersonate = context->allowImpersonation;
  exchange->ReadData();
}

// Comes first, since unread data would keep all other calls off the connection.
void Exchange::ReadData() {
  if (context_->dataLen == 0) return Admit();
  call_.requestData = call_.requestBuffer.Allocate(context_->dataLen);
  data_ = {call_.requestData.data(), call_.requestData.size()};
  const auto done = [](void* exchange, int err) {
    if (err != 0) return Delete(exchange, err);
    static_cast<Exchange*>(exchange)->Admit();
  };
  binding_->GetData(context_, {&data_, 1}, done, this, &workArea_);
}

void Exchange::Admit() {
  if (WaitsInLine()) return;
  Cluster& cluster = call_.cluster;
  std::unique_lock lock(cluster.mutex);
  if (cluster.options.record) {
    record_ = cluster.requests.emplace_back(std::make_shared<Record>(
        Record{call_, std::string(AsStringView(call_.message)), call_.requestData.size()}));
    record_->arrival = ++cluster.arrivals;
    // File data would double what large writes cost; rows are what table tests look at.
    if (call_.program == ProgramId::DBServer) {
      record_->data.assign(reinterpret_cast<const char*>(call_.requestData.data()),
                           call_.requestData.size());
    }
    if (procedure_ && procedure_->describe) procedure_->describe(call_.message, *record_);
  }
  const bool stopped = call_.machine->stopped;
  if (!stopped) fault_ = cluster.faults.Strike(call_);
  if (fault_ && fault_->thenStop && fault_->hits == fault_->count) cluster.Stop(*call_.machine);
  lock.unlock();

  if (stopped) return Disconnect();
  switch (faultKind()) {
    case Fault::kFail:
      call_.status = static_cast<int>(fault_->number);
      call_.reply = ReplyWithStatus(call_.status);
      return Reply();
    case Fault::kAnswer:
      call_.reply = fault_->bytes;
      call_.status = StatusIn(call_.reply);
      return Reply();
    case Fault::kReject:
      return Reject();
    case Fault::kDisconnect:
      return Disconnect();
    case Fault::kHoldLine: {
      const std::lock_guard lines(shared_.linesMutex);
      shared_.heldLines.try_emplace(binding_);
      holdsLine_ = true;
    }
      [[fallthrough]];
    case Fault::kHold:
      // A held call is at work for its connection, which this server does not close before the
      // call is carried out: the client would take the close for a lost call, and repeat it, and
      // then a release would apply the old call behind the repeat.
      if (!shared_.gate.Enter(binding_)) return Disconnect();
      heldAtWork_ = true;
      return WhenReleased(&Exchange::DispatchIfWanted);
    default:
      return Dispatch();
  }
}

// As a server that carries out one connection's requests in turn: a call behind one held by
// `hold-line` waits for it, and then goes on only if the client still keeps the connection.
bool Exchange::WaitsInLine() {
  if (inTurn_) return false;
  const std::lock_guard lines(shared_.linesMutex);
  const auto line = shared_.heldLines.find(binding_);
  if (line == shared_.heldLines.end()) return false;
  line->second.push_back([this] {
    shared_.workers.Post([this] { AskConnection(&Exchange::AdmitInTurn, &Exchange::Forget); });
  });
  return true;
}

void Exchange::AdmitInTurn() {
  inTurn_ = true;
  Admit();
}

void Exchange::ReleaseLine() {
  std::vector<std::function<void()>> waiting;
  {
    const std::lock_guard lines(shared_.linesMutex);
    const auto line = shared_.heldLines.find(binding_);
    if (line != shared_.heldLines.end()) {
      waiting = std::move(line->second);
      shared_.heldLines.erase(line);
    }
  }
  for (const auto& next : waiting) next();
}

// A client that has closed the connection of a call has given the call up, and may have sent a
// copy since: like a server that reads its requests from the connection, this one asks the
// connection before it goes on, and takes `whenGone` if it is no longer the one the call came on.
void Exchange::AskConnection(Step whenOpen, Step whenGone) {
  whenOpen_ = whenOpen;
  whenGone_ = whenGone;
  const auto checked = [](void* exchange, int err) {
    auto* self = static_cast<Exchange*>(exchange);
    (self->*(err != 0 ? self->whenGone_ : self->whenOpen_))();
  };
  binding_->CheckIncomingConnection(context_, checked, this, &workArea_);
}

void Exchange::DispatchIfWanted() { AskConnection(&Exchange::Dispatch, &Exchange::Disconnect); }

void Exchange::Dispatch() {
  if (!procedure_) return Reject();
  if (!shared_.gate.Enter(binding_)) return Disconnect();
  if (!procedure_->isHeavy || !procedure_->isHeavy(call_)) return Execute();
  shared_.workers.Post([this] { Execute(); });
}

void Exchange::DispatchAfterWait() { AskConnection(&Exchange::Dispatch, &Exchange::Forget); }

void Exchange::Execute() {
  call_.damageCheckWord = faultKind() == Fault::kDamage;
  ++call_.runs;
  procedure_->run(call_);
  shared_.gate.Leave(binding_);
  if (call_.wait) {
    const auto wait = std::move(call_.wait);
    call_.wait = nullptr;
    return wait([this] { shared_.workers.Post([this] { Resume(&Exchange::DispatchAfterWait); }); });
  }
  Deliver();
}

void Exchange::Deliver() {
  switch (faultKind()) {
    case Fault::kHoldReply:
      return WhenReleased(&Exchange::Reply);
    case Fault::kDelay:
      return std::thread([this] {
               std::this_thread::sleep_for(std::chrono::milliseconds(fault_->number));
               Resume(&Exchange::Reply);
             })
          .detach();
    case Fault::kDrop:
      return Disconnect();
    case Fault::kAmend:
      call_.reply += fault_->bytes;  // A message that follows another is merged into it.
      call_.status = StatusIn(call_.reply);
      return Reply();
    case Fault::kShorten: {
      const size_t size = call_.replyData.size();
      call_.replyData = call_.replyData.first(size - std::min<size_t>(size, fault_->number));
      return Reply();
    }
    default:
      return Reply();
  }
}

void Exchange::WhenReleased(Step step) {
  const auto resume = [this, step] { shared_.workers.Post([this, step] { Resume(step); }); };
  const std::lock_guard lock(call_.cluster.mutex);
  if (fault_->released) return resume();
  fault_->held.push_back(resume);
}

void Exchange::Resume(Step step) {
  if (std::exchange(holdsLine_, false)) ReleaseLine();
  // A close that waited for the held call comes first, and the call is turned away, even when
  // the close is over before the call would have entered again.
  if (std::exchange(heldAtWork_, false) && shared_.gate.Leave(binding_)) return Disconnect();
  std::unique_lock lock(call_.cluster.mutex);
  const bool stopped = call_.machine->stopped;
  lock.unlock();
  return stopped ? Disconnect() : (this->*step)();
}

void Exchange::Reply() {
  RecordOutcome(call_.status);
  data_ = {const_cast<uint8_t*>(call_.replyData.data()), call_.replyData.size()};
  binding_->SendSerializedReply(context_, AsBytes(call_.reply),
                                {&data_, call_.replyData.empty() ? 0u : 1u}, Delete, this,
                                &workArea_);
}

void Exchange::Reject() {
  RecordOutcome(ENOSYS);
  binding_->RejectCall(context_);
  delete this;
}

void Exchange::Disconnect() {
  call_.replyData = {};
  RecordOutcome(ECONNRESET);
  const auto closed = [](void* argument, int) {
    auto* self = static_cast<Exchange*>(argument);
    self->shared_.gate.Closed(self->binding_);
    self->binding_->ReleaseResources(self->context_, Delete, self, &self->workArea_);
  };
  shared_.gate.Close(binding_, [this, closed] {
    binding_->CloseIncomingConnection(context_, closed, this, &workArea_);
  });
}

void Exchange::Forget() {
  RecordOutcome(ECONNRESET);
  binding_->ReleaseResources(context_, Delete, this, &workArea_);
}

void Exchange::RecordOutcome(int status) {
  if (!record_) return;
  const std::lock_guard lock(call_.cluster.mutex);
  record_->status = status;
  record_->replyData = call_.replyData.size();
  if (call_.identified) record_->uid = call_.caller.uid;
}

Exchange::~Exchange() {
  if (!fault_) return;
  const std::lock_guard lock(call_.cluster.mutex);
  ++fault_->settled;
}

void Exchange::Delete(void* exchange, int) { delete static_cast<Exchange*>(exchange); }

}  // namespace vesk::fs::standin
