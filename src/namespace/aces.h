// The access-control expressions of a file, which its server keeps in one extended attribute.
#pragma once

#include <string_view>

namespace vesk::fs {

class FileACEs;

// The attribute's name. Its value is a serialized FileACEs.
inline constexpr std::string_view kAceName = "ace";

// Gives `wanted` what it leaves open and `current` has: the expressions for other kinds of access,
// and `noInherit`.
void MergeAces(const FileACEs& current, FileACEs* wanted);

// The list as it is stored: in the order of the kinds of access, and of each kind only the last.
FileACEs InStoredOrder(const FileACEs& aces);

}  // namespace vesk::fs
