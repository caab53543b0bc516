// Stream message rows as a producer writes them, for the seeds of the targets that read them.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace vesk::fs::test {

// The serialized document of one message row, a message for each value, each with the key "key".
std::string MessageRowDocument(std::initializer_list<std::string_view> values);

// The same, compressed as a client that compresses its rows stores it.
std::string CompressedMessageRowDocument(std::initializer_list<std::string_view> values);

}  // namespace vesk::fs::test
