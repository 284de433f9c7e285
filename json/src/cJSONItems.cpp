// Items: allocation hooks, release, creation, lookup and linking.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "JsonInternal.h"

namespace {

// Builds, links, searches and frees the nodes of a JSON tree, taking memory through two
// replaceable function pointers. A container points at its first child, and children form a chain
// through next and prev. It keeps no tail or count, so appending, counting and lookup walk that
// chain. Linking hands an item to its container and detaching hands it back, while a reference
// item borrows its contents from another item that must outlive it. Edits by name find a position
// first and then reuse the positional functions.
void* (*g_malloc)(size_t) = malloc;
void (*g_free)(void*) = free;

cJSON* CreateOfType(int type)
{
    cJSON* item = qgjson::NewItem();
    if (item != nullptr) item->type = type;
    return item;
}

// Links item after prev in a sibling chain.
void SuffixObject(cJSON* prev, cJSON* item)
{
    prev->next = item;
    item->prev = prev;
}

// Makes a shallow copy that shares child and valuestring with item. The flag tells cJSON_Delete to
// leave those two alone, while the cleared name lets the copy receive and free a name of its own.
cJSON* CreateReference(const cJSON* item)
{
    if (item == nullptr) return nullptr;  // linking then ignores it
    cJSON* ref = qgjson::NewItem();
    if (ref == nullptr) return nullptr;
    *ref = *item;
    ref->string = nullptr;
    ref->type |= JSON_IS_REFERENCE;
    // The copied links lead to item's siblings; kept, they would pull that chain into the new
    // container.
    ref->next = ref->prev = nullptr;
    return ref;
}

int PositionOfName(cJSON* object, const char* string)
{
    if (object == nullptr) return -1;
    int i = 0;
    for (cJSON* c = object->child; c != nullptr; c = c->next, ++i) {
        if (qgjson::NamesEqual(c->string, string)) return i;
    }
    return -1;
}

// Builds an array from count elements made by make(i); stops at the first
// element that cannot be made.
template <typename Make>
cJSON* BuildArray(int count, Make make)
{
    cJSON* array = cJSON_CreateArray();
    if (array == nullptr) return nullptr;
    cJSON* prev = nullptr;
    for (int i = 0; i < count; ++i) {
        cJSON* item = make(i);
        if (item == nullptr) break;
        if (prev == nullptr) array->child = item;
        else SuffixObject(prev, item);
        prev = item;
    }
    return array;
}

}  // namespace

namespace qgjson {

void* Alloc(size_t size) { return g_malloc(size); }
void Release(void* ptr) { g_free(ptr); }
bool DefaultHooks() { return g_malloc == malloc && g_free == free; }

cJSON* NewItem()
{
    cJSON* item = static_cast<cJSON*>(g_malloc(sizeof(cJSON)));
    // Zeroed fields give the null links and texts that cJSON_Delete and the linking code rely on.
    if (item != nullptr) memset(item, 0, sizeof(cJSON));
    return item;
}

char* CopyText(const char* text)
{
    if (text == nullptr) return nullptr;  // the item stays without that text
    size_t len = strlen(text) + 1;
    char* copy = static_cast<char*>(g_malloc(len));
    if (copy != nullptr) memcpy(copy, text, len);
    return copy;
}

bool NamesEqual(const char* a, const char* b)
{
    if (a == nullptr || b == nullptr) return a == b;
    for (;; ++a, ++b) {
        unsigned char ca = static_cast<unsigned char>(*a);
        unsigned char cb = static_cast<unsigned char>(*b);
        // Only differing bytes are folded: 'K' (75) becomes 107 and equals 'k'. A shorter name
        // fails here too, because its terminator differs from the other's letter, so neither text
        // is read past its end.
        if (ca != cb) {
            if (ca >= 'A' && ca <= 'Z') ca += 'a' - 'A';
            if (cb >= 'A' && cb <= 'Z') cb += 'a' - 'A';
            if (ca != cb) return false;
        }
        if (ca == 0) return true;
    }
}

uint64 ClampToUint64(double d)
{
    if (!(d > 0)) return 0;  // negative, zero and not-a-number
    // The bound is 2^64, which a double holds exactly. Converting a value that large to uint64 is
    // undefined, so it is caught first: 2.7 gives 2, 1e30 gives UINT64_MAX.
    if (d >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<uint64>(d);
}

}  // namespace qgjson

extern "C" {

// A null hooks or a null member selects the C library's function. Items are released with
// whichever g_free is set at that time, so it must suit the memory of items still alive.
void cJSON_InitHooks(cJSON_Hooks* hooks)
{
    g_malloc = (hooks != nullptr && hooks->malloc_fn != nullptr) ? hooks->malloc_fn : malloc;
    g_free = (hooks != nullptr && hooks->free_fn != nullptr) ? hooks->free_fn : free;
}

// Iterative: an item's children are spliced in front of its next sibling
// before it is freed, so no depth of nesting can exhaust the stack.
void cJSON_Delete(cJSON* c)
{
    // The walk follows next, so an item still in a chain takes its later siblings with it; detach
    // it first.
    while (c != nullptr) {
        if (!(c->type & JSON_IS_REFERENCE)) {
            if (c->child != nullptr) {
                // For [1,2] followed by a sibling 3, the chain becomes array, 1, 2, 3, and the
                // array is freed first. The prev links go stale, but nothing here reads them.
                cJSON* tail = c->child;
                while (tail->next != nullptr) tail = tail->next;
                tail->next = c->next;
                c->next = c->child;
            }
            g_free(c->valuestring);
        }
        cJSON* next = c->next;
        g_free(c->string);
        g_free(c);
        c = next;
    }
}

// Lookups on a missing container (a chained lookup whose first step found
// nothing) find nothing rather than crash.
int cJSON_GetArraySize(cJSON* array)
{
    if (array == nullptr) return 0;
    int n = 0;
    for (cJSON* c = array->child; c != nullptr; c = c->next) ++n;
    return n;
}

// Zero and negative positions give the first child; a position past the end gives null.
cJSON* cJSON_GetArrayItem(cJSON* array, int item)
{
    if (array == nullptr) return nullptr;
    cJSON* c = array->child;
    while (c != nullptr && item > 0) {
        --item;
        c = c->next;
    }
    return c;
}

// Returns the first match in chain order, so a later duplicate stays hidden until the earlier one
// is gone.
cJSON* cJSON_GetObjectItem(cJSON* object, const char* string)
{
    if (object == nullptr) return nullptr;
    cJSON* c = object->child;
    while (c != nullptr && !qgjson::NamesEqual(c->string, string)) c = c->next;
    return c;
}

// item must be detached: its own next is left as it is, so anything behind it would come along.
void cJSON_AddItemToArray(cJSON* array, cJSON* item)
{
    if (item == nullptr) return;
    cJSON* c = array->child;
    if (c == nullptr) {
        array->child = item;
        return;
    }
    while (c->next != nullptr) c = c->next;
    SuffixObject(c, item);
}

void cJSON_AddItemToArrayHead(cJSON* array, cJSON* item)
{
    if (item == nullptr) return;
    cJSON* first = array->child;
    item->next = first;
    item->prev = nullptr;
    if (first != nullptr) first->prev = item;
    array->child = item;
}

void cJSON_AddItemToObject(cJSON* object, const char* string, cJSON* item)
{
    if (item == nullptr) return;
    // A detached item may still carry its former name, which is released before the new one is
    // set. Existing members of the same name stay, and the new one goes last.
    g_free(item->string);
    item->string = qgjson::CopyText(string);
    cJSON_AddItemToArray(object, item);
}

void cJSON_AddItemReferenceToArray(cJSON* array, cJSON* item)
{
    cJSON_AddItemToArray(array, CreateReference(item));
}

void cJSON_AddItemReferenceToObject(cJSON* object, const char* string, cJSON* item)
{
    cJSON_AddItemToObject(object, string, CreateReference(item));
}

cJSON* cJSON_DetachItemFromArray(cJSON* array, int which)
{
    cJSON* c = cJSON_GetArrayItem(array, which);
    if (c == nullptr) return nullptr;
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (c == array->child) array->child = c->next;
    // Cleared links let the caller delete or relink the item without touching its former siblings.
    c->prev = c->next = nullptr;
    return c;
}

void cJSON_DeleteItemFromArray(cJSON* array, int which)
{
    cJSON_Delete(cJSON_DetachItemFromArray(array, which));
}

cJSON* cJSON_DetachItemFromObject(cJSON* object, const char* string)
{
    int i = PositionOfName(object, string);
    return i < 0 ? nullptr : cJSON_DetachItemFromArray(object, i);
}

void cJSON_DeleteItemFromObject(cJSON* object, const char* string)
{
    cJSON_Delete(cJSON_DetachItemFromObject(object, string));
}

// newitem must not be null. When the position does not exist, nothing is taken over and newitem
// stays the caller's.
void cJSON_ReplaceItemInArray(cJSON* array, int which, cJSON* newitem)
{
    cJSON* c = cJSON_GetArrayItem(array, which);
    if (c == nullptr) return;
    newitem->next = c->next;
    newitem->prev = c->prev;
    if (newitem->next != nullptr) newitem->next->prev = newitem;
    if (c == array->child) array->child = newitem;
    else newitem->prev->next = newitem;
    // Without this, cJSON_Delete would go on to free the siblings after c.
    c->next = c->prev = nullptr;
    cJSON_Delete(c);
}

void cJSON_ReplaceItemInObject(cJSON* object, const char* string, cJSON* newitem)
{
    int i = PositionOfName(object, string);
    if (i < 0) return;
    // Renaming waits until a match is certain, so an unused newitem keeps its name. The member
    // takes the spelling passed in, not the one it replaces.
    g_free(newitem->string);
    newitem->string = qgjson::CopyText(string);
    cJSON_ReplaceItemInArray(object, i, newitem);
}

cJSON* cJSON_CreateNull(void) { return CreateOfType(JSON_NULL); }
cJSON* cJSON_CreateTrue(void) { return CreateOfType(JSON_TRUE); }
cJSON* cJSON_CreateFalse(void) { return CreateOfType(JSON_FALSE); }
cJSON* cJSON_CreateBool(int b) { return CreateOfType(b ? JSON_TRUE : JSON_FALSE); }
cJSON* cJSON_CreateArray(void) { return CreateOfType(JSON_ARRAY); }
cJSON* cJSON_CreateObject(void) { return CreateOfType(JSON_OBJECT); }

cJSON* cJSON_CreateDouble(double num, int sign)
{
    cJSON* item = CreateOfType(JSON_DOUBLE);
    if (item == nullptr) return nullptr;
    item->valuedouble = num;
    item->valueint = qgjson::ClampToUint64(num);
    item->sign = sign;
    return item;
}

// With sign -1, num holds a two's complement value: 2^64-3 becomes -3.0 in valuedouble.
cJSON* cJSON_CreateInt(uint64 num, int sign)
{
    cJSON* item = CreateOfType(JSON_INT);
    if (item == nullptr) return nullptr;
    item->valueint = num;
    item->sign = sign;
    item->valuedouble = sign == -1 ? static_cast<double>(static_cast<int64>(num)) : static_cast<double>(num);
    return item;
}

cJSON* cJSON_CreateString(const char* string)
{
    cJSON* item = CreateOfType(JSON_STRING);
    if (item != nullptr) item->valuestring = qgjson::CopyText(string);
    return item;
}

// Integer elements stay integers so that they print without a fraction;
// with sign -1 the numbers are read as signed.
cJSON* cJSON_CreateIntArray(int* numbers, int sign, int count)
{
    return BuildArray(count, [&](int i) {
        // Going through int64 extends the sign, so -2 becomes 2^64-2; otherwise uint32 keeps 32
        // bits and -2 becomes 4294967294.
        uint64 v = sign == -1 ? static_cast<uint64>(static_cast<int64>(numbers[i]))
                              : static_cast<uint64>(static_cast<uint32>(numbers[i]));
        return cJSON_CreateInt(v, sign);
    });
}

cJSON* cJSON_CreateFloatArray(float* numbers, int count)
{
    return BuildArray(count, [&](int i) { return cJSON_CreateDouble(numbers[i], -1); });
}

cJSON* cJSON_CreateDoubleArray(double* numbers, int count)
{
    return BuildArray(count, [&](int i) { return cJSON_CreateDouble(numbers[i], -1); });
}

cJSON* cJSON_CreateStringArray(const char** strings, int count)
{
    return BuildArray(count, [&](int i) { return cJSON_CreateString(strings[i]); });
}

}  // extern "C"
