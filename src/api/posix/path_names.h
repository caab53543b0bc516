// The forms in which C callers name a file, and the working directory of the process. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vesk::fs::posix {

// The path of a veskfs URI, as a pointer into it; a text that is no URI as it is. Null for another
// scheme and for a URI that ends with its host. An empty result is no path either.
const char* parsePath(const char* uri);

// Makes each run of slashes one, and drops a final one unless it is all. Returns 0, or -1 with
// errno EINVAL for an empty text.
int normalize(std::string* str);

// Takes any form of path, in which "$USERNAME" stands for the name of the process's real user.
// Returns 0, or -1 with errno EINVAL or ENAMETOOLONG.
int setWorkingDirectory(const char* path);

// "/user/" and the user's name until another has been set.
std::string getWorkingDirectory();

// Traces why a path of `length` characters is too long, and returns ENAMETOOLONG.
int RefuseLongPath(size_t length);

// Joins a relative path to the working directory. Returns 0 or ENAMETOOLONG, which it has traced.
[[nodiscard]] int MakeAbsolute(std::string_view path, std::string* absolute);

}  // namespace vesk::fs::posix
