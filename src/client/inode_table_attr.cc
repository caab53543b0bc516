#include <atomic>

#include "client/inode.h"
#include "dbserver_schema.pb.h"

namespace vesk::fs {
namespace {

constinit std::atomic<Inode::TableAttrFetch> tableAttrFetch = nullptr;

// Two threads that ask at once may both fetch; the attributes are the same, and the second store
// replaces the first.
std::shared_ptr<const TableAttr> FetchedTableAttr(Inode& inode) {
  if (auto attr = inode.tableAttr()) return attr;
  const Inode::TableAttrFetch fetch = tableAttrFetch.load();
  if (fetch == nullptr || !fetch(*inode.client(), inode)) return nullptr;
  return inode.tableAttr();
}

}  // namespace

void Inode::SetTableAttrFetch(TableAttrFetch fetch) { tableAttrFetch.store(fetch); }

std::shared_ptr<const TableAttr> Inode::tableAttr() const {
  MutexLock lock(sizeLock_);
  return tattr_;
}

void Inode::setTableAttr(const TableAttr& attr) {
  auto copy = std::make_shared<const TableAttr>(attr);
  MutexLock lock(sizeLock_);
  tattr_.swap(copy);
}

bool Inode::json() {
  const auto attr = FetchedTableAttr(*this);
  return attr && attr->json();
}

bool Inode::tovrin() {
  const auto attr = FetchedTableAttr(*this);
  return attr && attr->istovrintable();
}

bool Inode::clientCompression() {
  const auto attr = FetchedTableAttr(*this);
  return attr && attr->clientcompression();
}

int Inode::FlushTablePuts(TulmClient& client) {
  InodeTable* state = tableState_.get();
  return state != nullptr ? state->FlushPuts(client) : 0;
}

void Inode::ResetTable() {
  if (InodeTable* state = tableState_.get()) state->ResetTable();
}

}  // namespace vesk::fs
