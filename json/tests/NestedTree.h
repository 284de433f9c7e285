// A tree of arrays and objects nested in turn, built through the item
// functions: the parser refuses such depths, so tests make them this way.
#ifndef QGJSON_TESTS_NESTEDTREE_H
#define QGJSON_TESTS_NESTEDTREE_H

#include "cJSON.h"

// levels containers, the outermost an array; with leaves, each inner one
// also holds a string beside the next level.
inline cJSON* NestedContainers(int levels, bool leaves = false)
{
    cJSON* root = cJSON_CreateArray();
    cJSON* inner = root;
    for (int i = 1; i < levels; ++i) {
        cJSON* next = (i % 2) ? cJSON_CreateObject() : cJSON_CreateArray();
        if (inner->type == JSON_OBJECT) cJSON_AddItemToObject(inner, "k", next);
        else cJSON_AddItemToArray(inner, next);
        if (leaves) cJSON_AddItemToArray(next, cJSON_CreateString("leaf"));
        inner = next;
    }
    return root;
}

#endif
