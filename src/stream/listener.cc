#include "stream/listener.h"

namespace vesk::fs {

uint64_t RpcBindingsAndTulmClientHash(const RpcBindingsAndTulmClient* key) {
  if (key->bindings == nullptr) return 0;
  return reinterpret_cast<uint64_t>(key->bindings) + reinterpret_cast<uint64_t>(key->tulmclient);
}

bool RpcBindingsAndTulmClientEquals(const RpcBindingsAndTulmClient* a,
                                    const RpcBindingsAndTulmClient* b) {
  if (a->bindings == nullptr && b->bindings == nullptr) return true;
  return a->tulmclient == b->tulmclient && a->bindings == b->bindings;
}

uint64_t RpcBindingAndTulmClientHash(const RpcBindingAndTulmClient* key) {
  if (key->binding == nullptr) return 0;
  return reinterpret_cast<uint64_t>(key->binding) + reinterpret_cast<uint64_t>(key->tulmclient);
}

bool RpcBindingAndTulmClientEquals(const RpcBindingAndTulmClient* a,
                                   const RpcBindingAndTulmClient* b) {
  if (a->binding == nullptr && b->binding == nullptr) return true;
  return a->tulmclient == b->tulmclient && a->binding == b->binding;
}

bool TovrinStringRefEq(StringRef a, StringRef b) { return a == b; }

}  // namespace vesk::fs
