#pragma once

namespace vesk::fs {

// Sets the level of the client's trace modules and has each record written out at once. `level` is
// a level's name or "DEFAULT" (everything), in any case; null changes nothing, and any other text
// nothing but a line that says so.
void SetClientTracing(const char* level);

}  // namespace vesk::fs
