// Keeps made-up host names away from the name servers: those that begin with "h" exist.

#include <netdb.h>

extern "C" {

int __real_getaddrinfo(const char* name, const char* service, const addrinfo* hints,
                       addrinfo** found);

int __wrap_getaddrinfo(const char* name, const char* service, const addrinfo* hints,
                       addrinfo** found) {
  return name[0] == 'h' ? __real_getaddrinfo("10.0.0.9", service, hints, found) : EAI_NONAME;
}

}  // extern "C"
