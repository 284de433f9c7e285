/*
 * Removes secret members from a configuration on its way out and puts them back into an update
 * that lacks them. Both entry points parse the text into a cJSON tree, walk it recursively (Strip
 * for one tree, Keep for the stored and new trees side by side) and print it compactly. The trees
 * belong to the Tree pointers, which free them on every return.
 */
#include "UIConfigSecrets.h"

#include <cJSON.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char* const kSecretKeys[] = {"passwd", "password", "pinCode", "pin", "App-Secret", "proxyPassword"};
const char* const kEntryId = "svr_id";
// Deeper documents are not configurations this service wrote.
const int kMaxDepth = 32;

struct TreeFree {
    void operator()(cJSON* p) const { cJSON_Delete(p); }
};
typedef std::unique_ptr<cJSON, TreeFree> Tree;

// cJSON keeps the kind in the low byte and flags such as "reference" above it, so the raw type
// must not be compared directly.
int TypeOf(const cJSON* item) { return item->type & 0xFF; }

bool IsSecret(const char* key)
{
    if (key == nullptr) return false;
    for (const char* s : kSecretKeys)
        if (strcasecmp(s, key) == 0) return true;
    return false;
}

bool IsContainer(const cJSON* item) { return TypeOf(item) == JSON_OBJECT || TypeOf(item) == JSON_ARRAY; }

std::string Print(cJSON* tree)
{
    char* text = cJSON_PrintUnformatted(tree);
    if (text == nullptr) return std::string();
    std::string out(text);
    free(text);
    return out;
}

void Strip(cJSON* node, int depth)
{
    if (depth > kMaxDepth) return;
    cJSON* c = node->child;
    while (c != nullptr) {
        // Taken before the deletion, which frees c together with its next pointer.
        cJSON* next = c->next;
        if (TypeOf(node) == JSON_OBJECT && IsSecret(c->string))
            cJSON_DeleteItemFromObject(node, c->string);
        else if (IsContainer(c))
            Strip(c, depth + 1);
        c = next;
    }
}

const char* EntryId(cJSON* entry)
{
    if (TypeOf(entry) != JSON_OBJECT) return nullptr;
    cJSON* id = cJSON_GetObjectItem(entry, kEntryId);
    return id != nullptr && TypeOf(id) == JSON_STRING ? id->valuestring : nullptr;
}

// An entry with an id matches only the same id, never a position. With stored entries A, B and an
// update holding just B, position 0 would hand B the secrets of A. An unknown id yields null, so a
// new entry inherits nothing.
cJSON* StoredEntryFor(cJSON* storedArray, cJSON* entry, int position)
{
    const char* id = EntryId(entry);
    if (id == nullptr) return cJSON_GetArrayItem(storedArray, position);
    for (cJSON* s = storedArray->child; s != nullptr; s = s->next) {
        const char* sid = EntryId(s);
        if (sid != nullptr && strcmp(sid, id) == 0) return s;
    }
    return nullptr;
}

void Keep(cJSON* stored, cJSON* update, int depth)
{
    if (depth > kMaxDepth || stored == nullptr || TypeOf(stored) != TypeOf(update)) return;
    if (TypeOf(update) == JSON_ARRAY) {
        int i = 0;
        for (cJSON* u = update->child; u != nullptr; u = u->next, ++i) {
            if (IsContainer(u)) Keep(StoredEntryFor(stored, u, i), u, depth + 1);
        }
        return;
    }
    if (TypeOf(update) != JSON_OBJECT) return;
    for (cJSON* s = stored->child; s != nullptr; s = s->next) {
        cJSON* u = cJSON_GetObjectItem(update, s->string);
        // Only an absent member is filled in; one that is present, even as an empty string, counts
        // as the new value. cJSON_CreateString copies the text, so each tree still owns its own
        // nodes.
        if (u == nullptr && IsSecret(s->string) && TypeOf(s) == JSON_STRING) {
            cJSON_AddItemToObject(update, s->string, cJSON_CreateString(s->valuestring));
        } else if (u != nullptr && IsContainer(u)) {
            Keep(s, u, depth + 1);
        }
    }
}

}  // namespace

std::string ConfigWithoutSecrets(const std::string& doc)
{
    Tree tree(cJSON_Parse(doc.c_str()));
    if (!tree) return std::string();
    if (IsContainer(tree.get())) Strip(tree.get(), 0);
    return Print(tree.get());
}

std::string KeepStoredSecrets(const std::string& stored, const std::string& update)
{
    Tree from(cJSON_Parse(stored.c_str()));
    Tree into(cJSON_Parse(update.c_str()));
    if (!from || !into || TypeOf(into.get()) != JSON_OBJECT) return update;
    Keep(from.get(), into.get(), 0);
    return Print(into.get());
}
