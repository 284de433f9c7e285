// Helpers shared by the item, parser and printer units of the JSON library.
#ifndef QG_JSON_INTERNAL_H
#define QG_JSON_INTERNAL_H

#include "cJSON.h"

namespace qgjson {

// Containers nested deeper are neither read nor printed (so that whatever is
// printed reads back); deep enough for any real document, shallow enough for
// small thread stacks.
const int kMaxDepth = 512;

void* Alloc(size_t size);
void Release(void* ptr);
// True while the hooks are the C library's: buffers may then grow with realloc.
bool DefaultHooks();

cJSON* NewItem();
char* CopyText(const char* text);
// ASCII case-insensitive equality of member names; two absent names are equal.
bool NamesEqual(const char* a, const char* b);
// A double truncated toward zero and clamped to 0 .. 2^64-1 (not-a-number gives 0).
uint64 ClampToUint64(double d);

}  // namespace qgjson

#endif
