#include "rpc/session_keys.h"

#include <utility>

#include "rpc/call_timer.h"
#include "security.pb.h"
#include "security/security.h"

namespace vesk::fs {
namespace {

constexpr uint64_t kRenewalTicks =
    SessionKeys::SessionKeyRenewalTimeSecs * CallTimer::kTicksPerSecond;

}  // namespace

int KeyCompare(const Key& a, const Key& b) {
  const std::string& left = a.key();
  const std::string& right = b.key();
  if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
  return left.compare(right);
}

SessionKeyHolder::SessionKeyHolder() = default;
SessionKeyHolder::~SessionKeyHolder() = default;

SessionKeys::SessionKeys() = default;
SessionKeys::~SessionKeys() = default;

bool SessionKeys::CopySessionKey(Key* copy) const {
  MutexLock lock(mutex_);
  if (sessionKey_) *copy = *sessionKey_;
  return sessionKey_ != nullptr;
}

const Key* SessionKeys::GetPrevSessionKey() const {
  return nextSessionKey_ ? nextSessionKey_.get() : prevSessionKey_.get();
}

void SessionKeys::SetSessionKey(const Key& key, uint64_t era) {
  if (!sessionKey_) {
    ExchangeSessionKey(std::make_unique<Key>(key));
    renewalEra_ = era + kRenewalTicks;
  } else if (KeyCompare(*sessionKey_, key) > 0) {
    unusedSessionKey_ = ExchangeSessionKey(std::make_unique<Key>(key));
  }
}

bool SessionKeys::SessionKeyNeedsRenewal(uint64_t era) {
  if (era < renewalEra_) return false;
  if (!nextSessionKey_) {
    nextSessionKey_ = std::make_unique<Key>();
    Security::GenerateRandomKey(nextSessionKey_.get());
  }
  return true;
}

bool SessionKeys::SetNextSessionKey(const Key& key, uint32_t keyNum) {
  if (keyNum < keyNum_) return false;
  if (nextSessionKey_ && KeyCompare(*nextSessionKey_, key) <= 0) return false;
  nextSessionKey_ = std::make_unique<Key>(key);
  return true;
}

void SessionKeys::ChangeSessionKey(uint64_t era) {
  if (!nextSessionKey_) return;
  unusedSessionKey_.reset();
  prevSessionKey_ = ExchangeSessionKey(std::move(nextSessionKey_));
  ++keyNum_;
  renewalEra_ = era + kRenewalTicks;
}

bool SessionKeys::AcceptProof(const Key& key, uint64_t era) {
  const auto equals = [&](const auto& held) { return held && KeyCompare(*held, key) == 0; };
  if (equals(nextSessionKey_)) ChangeSessionKey(era);
  return equals(sessionKey_) || equals(prevSessionKey_);
}

void SessionKeys::Retire(SessionKeyHolder* holder) {
  SessionKeyHolder discarded;
  if (!holder) holder = &discarded;
  holder->k1 = ExchangeSessionKey(nullptr);
  holder->k2 = std::move(unusedSessionKey_);
  holder->k3 = std::move(prevSessionKey_);
  nextSessionKey_.reset();
  keyNum_ = 0;
}

std::unique_ptr<Key> SessionKeys::ExchangeSessionKey(std::unique_ptr<Key> key) {
  MutexLock lock(mutex_);
  return std::exchange(sessionKey_, std::move(key));
}

}  // namespace vesk::fs
