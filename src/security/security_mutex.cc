/*
 * Makes the shared mutex on first use and never destroys it.
 */
#include "security/security_mutex.h"

#include "base/no_destructor.h"

namespace vesk::fs {

Mutex& security_mtx() {
  static NoDestructor<Mutex> mutex;
  return *mutex;
}

}  // namespace vesk::fs
