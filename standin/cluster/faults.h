// What tests ask of the servers beside their work. Guarded by the cluster's mutex.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

namespace vesk::fs::standin {

// A RADI or a file server. Servers share the process and its store, and differ by address.
struct Machine {
  std::string name;
  bool isRadi = false;
  int index = 0;  // Among those of its kind.
  uint64_t address = 0;
  bool stopped = false;
};

// Where a call has gone, and for what.
struct Destination {
  Machine* machine = nullptr;
  uint16_t program = 0;
  uint16_t procedure = 0;
};

// A destination in which null and 0 stand for any. The older id of an operation that has two
// selects the newer as well.
struct Selector : Destination {
  bool Selects(const Destination& call) const;
};

// A call as the `requests` command shows it.
struct Record {
  Destination destination;
  std::string message;
  size_t requestData = 0;
  size_t replyData = 0;
  int64_t uid = -1;
  int status = -1;
  uint64_t arrival = 0;  // Counts from 1 over all servers.
  std::string data;      // The bytes behind the message, of a table server's request.
  // What the request's message claims, where it has room for it.
  int64_t claimedUid = -1;
  std::vector<uint32_t> claimedGids;
  bool isReplOp = false;
};

struct Fault {
  enum Kind {
    kNone,
    // In place of the call.
    kFail,
    kAnswer,
    kReject,
    kDisconnect,
    // Before it.
    kHold,
    kHoldLine,  // And the later calls of its connection with it.
    // After it.
    kHoldReply,
    kDelay,
    kDrop,
    kAmend,
    kDamage,
    kShorten,
  };

  Kind kind = kNone;
  Selector selector;
  int count = 1;
  int after = 0;
  int64_t number = 0;  // The status, the milliseconds or the missing bytes.
  std::string bytes;   // The reply, or its amendment.
  bool thenStop = false;

  int hits = 0;
  int settled = 0;  // Of the calls that it hit, those answered or cut off by now.
  Machine* lastHit = nullptr;
  bool released = false;
  std::vector<std::function<void()>> held;  // Each lets a call go on, and does not block.
};

class Faults {
 public:
  // Returns the fault's id.
  size_t Add(Fault fault);
  // Faults stay where they are for good. Throws for an unknown id.
  Fault& Get(size_t id) { return all_.at(id); }
  // The fault that strikes a call, or null.
  Fault* Strike(const Destination& call);
  void Release(Fault& fault);
  void ReleaseAll();

 private:
  std::deque<Fault> all_;
  std::list<Fault*> armed_;  // Oldest first.
};

}  // namespace vesk::fs::standin
