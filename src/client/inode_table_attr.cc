#include "client/inode.h"
#include "dbserver_schema.pb.h"

namespace vesk::fs {

std::shared_ptr<const TableAttr> Inode::tableAttr() const {
  MutexLock lock(sizeLock_);
  return tattr_;
}

void Inode::setTableAttr(const TableAttr& attr) {
  auto copy = std::make_shared<const TableAttr>(attr);
  MutexLock lock(sizeLock_);
  tattr_.swap(copy);
}

bool Inode::json() const {
  const auto attr = tableAttr();
  return attr && attr->json();
}

bool Inode::tovrin() const {
  const auto attr = tableAttr();
  return attr && attr->istovrintable();
}

bool Inode::clientCompression() const {
  const auto attr = tableAttr();
  return attr && attr->clientcompression();
}

}  // namespace vesk::fs
