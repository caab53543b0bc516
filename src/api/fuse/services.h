// The settings that the FUSE entry points go by. They are fixed once fuseInit has returned.
#pragma once

#include <cstdint>
#include <optional>

namespace vesk::fs {

// The number of this library instance within the daemon.
uint32_t libIndex();

// The chunk size of new files and directories, if the options name one.
std::optional<uint64_t> ConfiguredChunkSize();

// A file with chunks up to this size gets a cache of two chunks.
uint64_t FuseChunkSize();

}  // namespace vesk::fs
