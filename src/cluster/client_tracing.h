#pragma once

namespace vesk::fs {

// Sets the level of the client's trace modules and has each record written out at once. `level` is
// a level's name or "DEFAULT" (everything), in any case; null or any other text changes nothing.
void SetClientTracing(const char* level);

// Whether SetClientTracing takes `name`.
bool IsTraceLevelName(const char* name);

}  // namespace vesk::fs
