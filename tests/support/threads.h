// The threads of the test's own process, by the names the library gives them.
#pragma once

#include <string>

namespace vesk::fs::test {

// Threads of this process that carry `name`; -1 when they cannot be listed.
int ThreadsNamed(const std::string& name);

// Every consumer thread has ended, the deletion's own among them.
bool NoConsumerThreads();

}  // namespace vesk::fs::test
