#include "table/tablet_cache.h"

#include "base/errors.h"
#include "client/inode.h"
#include "client/tulm_client.h"
#include "table/table_state.h"

namespace vesk::fs {

int Inode::GetTabletEntry(TulmClient&, StringRef, TabletEntry*, bool) { return ENOSYS; }

void Inode::InvalidateTabletEntry(const TabletEntry&) {}

void Inode::AddTabletEntry(TabletEntry*) {}

void Inode::RemoveTabletEntry(TabletEntry*) {}

void Inode::ClearTabletCache() {}

void Inode::set_periodic_flush_failed(int) {}

int Inode::check_and_clear_periodic_flush() { return ENOSYS; }

}  // namespace vesk::fs
