/* JSON items, parser and printer. Integers are kept as 64-bit values with a
 * separate sign flag; member names match ignoring ASCII case. */
#ifndef QG_CJSON_H
#define QG_CJSON_H

#include <stddef.h>
#include <stdint.h>
#include <qg_export.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;

/* Type codes (low 8 bits of cJSON::type). */
#define JSON_FALSE 0
#define JSON_TRUE 1
#define JSON_NULL 2
#define JSON_INT 3
#define JSON_DOUBLE 4
#define JSON_STRING 5
#define JSON_ARRAY 6
#define JSON_OBJECT 7

/* Or-ed into the type: the item does not own its child chain and valuestring. */
#define JSON_IS_REFERENCE 256

typedef struct cJSON {
    struct cJSON* next;
    struct cJSON* prev;
    struct cJSON* child;
    int type;
    char* valuestring;
    uint64 valueint;     /* two's complement when sign is -1 */
    double valuedouble;
    int sign;            /* -1: valueint is signed; any other value: unsigned */
    char* string;        /* member name inside an object */
} cJSON;

typedef struct cJSON_Hooks {
    void* (*malloc_fn)(size_t sz);
    void (*free_fn)(void* ptr);
} cJSON_Hooks;

/* A null argument restores malloc and free. */
QG_EXPORT void cJSON_InitHooks(cJSON_Hooks* hooks);

/* Parses the first JSON value of the text; text after it is ignored.
 * Returns a tree owned by the caller, or null. */
QG_EXPORT cJSON* cJSON_Parse(const char* value);
/* Where the last failed parse of this thread stopped (points into its text). */
QG_EXPORT const char* cJSON_GetErrorPtr(void);
/* Releases c and every sibling after it. */
QG_EXPORT void cJSON_Delete(cJSON* c);

/* Texts allocated through the hooks; null on failure. */
QG_EXPORT char* cJSON_Print(cJSON* item);
QG_EXPORT char* cJSON_PrintUnformatted(cJSON* item);

QG_EXPORT int cJSON_GetArraySize(cJSON* array);
QG_EXPORT cJSON* cJSON_GetArrayItem(cJSON* array, int item);
QG_EXPORT cJSON* cJSON_GetObjectItem(cJSON* object, const char* string);

QG_EXPORT void cJSON_AddItemToArray(cJSON* array, cJSON* item);
QG_EXPORT void cJSON_AddItemToArrayHead(cJSON* array, cJSON* item);
QG_EXPORT void cJSON_AddItemToObject(cJSON* object, const char* string, cJSON* item);
QG_EXPORT void cJSON_AddItemReferenceToArray(cJSON* array, cJSON* item);
QG_EXPORT void cJSON_AddItemReferenceToObject(cJSON* object, const char* string, cJSON* item);

QG_EXPORT cJSON* cJSON_DetachItemFromArray(cJSON* array, int which);
QG_EXPORT void cJSON_DeleteItemFromArray(cJSON* array, int which);
QG_EXPORT cJSON* cJSON_DetachItemFromObject(cJSON* object, const char* string);
QG_EXPORT void cJSON_DeleteItemFromObject(cJSON* object, const char* string);
QG_EXPORT void cJSON_ReplaceItemInArray(cJSON* array, int which, cJSON* newitem);
QG_EXPORT void cJSON_ReplaceItemInObject(cJSON* object, const char* string, cJSON* newitem);

QG_EXPORT cJSON* cJSON_CreateNull(void);
QG_EXPORT cJSON* cJSON_CreateTrue(void);
QG_EXPORT cJSON* cJSON_CreateFalse(void);
QG_EXPORT cJSON* cJSON_CreateBool(int b);
QG_EXPORT cJSON* cJSON_CreateDouble(double num, int sign);
QG_EXPORT cJSON* cJSON_CreateInt(uint64 num, int sign);
QG_EXPORT cJSON* cJSON_CreateString(const char* string);
QG_EXPORT cJSON* cJSON_CreateArray(void);
QG_EXPORT cJSON* cJSON_CreateObject(void);

QG_EXPORT cJSON* cJSON_CreateIntArray(int* numbers, int sign, int count);
QG_EXPORT cJSON* cJSON_CreateFloatArray(float* numbers, int count);
QG_EXPORT cJSON* cJSON_CreateDoubleArray(double* numbers, int count);
QG_EXPORT cJSON* cJSON_CreateStringArray(const char** strings, int count);

#ifdef __cplusplus
}
#endif

#endif
