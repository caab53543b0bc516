#pragma once

#include <cstdint>
#include <memory>

#include "base/intrusive_list.h"
#include "base/mutex.h"

namespace vesk::fs {

class Key;

// Orders keys by length, then by unsigned bytes: negative when `a` is the smaller.
int KeyCompare(const Key& a, const Key& b);

// The keys of a binding that has lost its connections.
struct SessionKeyHolder : ListNode<>, StackNode {
  static constexpr char kSlabName[] = "SessionKeyHolder";

  SessionKeyHolder();
  ~SessionKeyHolder();

  std::unique_ptr<Key> k1, k2, k3;  // Current, unused and previous; any may be null.
  uint64_t curTime = 0;             // Call-timer seconds at which they retired.
};

// The session key that seals a binding's frames, and its renewal.
//
// When a renewal falls due, each side draws a pending key. The serving side offers its own in every
// reply; the caller switches to it if it is the smaller of the two, and the server follows on the
// first frame that is sealed with it. The previous key stays for frames that are still under way.
//
// Belongs to the RPC thread; only CopySessionKey is for other threads. `era` is the call timer's
// count of ticks.
class SessionKeys {
 public:
  static constexpr uint64_t SessionKeyRenewalTimeSecs = 2;

  SessionKeys();
  ~SessionKeys();

  // Any thread. False when there is no session key.
  bool CopySessionKey(Key* copy) const EXCLUDES(mutex_);

  // Each may be null, and is valid until the next change.
  const Key* sessionKey() const { return sessionKey_.get(); }
  const Key* nextSessionKey() const { return nextSessionKey_.get(); }
  // The key to try on a frame that the session key does not unseal.
  const Key* GetPrevSessionKey() const;
  uint32_t keyNum() const { return keyNum_; }

  // Keeps the smaller of `key` and the key held, so that two authentications that cross agree.
  void SetSessionKey(const Key& key, uint64_t era);
  // Whether a renewal is due; if so, a pending key exists afterwards.
  bool SessionKeyNeedsRenewal(uint64_t era);
  // Takes the peer's offer as the pending key, unless it is outdated or not smaller than our own.
  bool SetNextSessionKey(const Key& key, uint32_t keyNum);
  // Switches to the pending key, if there is one.
  void ChangeSessionKey(uint64_t era);
  // Whether the key that a peer shows is the current, the previous or the pending one. The last
  // means that the peer has taken our offer, and this side follows.
  bool AcceptProof(const Key& key, uint64_t era);

  bool HasKeysToRetire() const { return sessionKey_ || unusedSessionKey_ || prevSessionKey_; }
  // Returns to the state before the first authentication, moving the keys into `holder` if given.
  void Retire(SessionKeyHolder* holder);

 private:
  std::unique_ptr<Key> ExchangeSessionKey(std::unique_ptr<Key> key) EXCLUDES(mutex_);

  // Held to change sessionKey_, and to read it from another thread.
  mutable Mutex mutex_;
  std::unique_ptr<Key> sessionKey_;
  std::unique_ptr<Key> unusedSessionKey_;
  std::unique_ptr<Key> prevSessionKey_;
  std::unique_ptr<Key> nextSessionKey_;
  uint64_t renewalEra_ = 0;
  uint32_t keyNum_ = 0;
};

}  // namespace vesk::fs
