/* The scripting part of the plug-in interface: objects, their classes,
 * identifiers and the variant values passed between script and plug-in. */
#ifndef QG_NPRUNTIME_H
#define QG_NPRUNTIME_H

#include <stdbool.h>
#include <stdint.h>

#include "npapi.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef char NPUTF8;

/* The text need not end with a zero byte, so UTF8Length, counted in bytes, has to be used instead
   of strlen. */
typedef struct _NPString {
    const NPUTF8* UTF8Characters;
    uint32_t UTF8Length;
} NPString;

typedef struct NPObject NPObject;
typedef struct NPClass NPClass;
/* Opaque: compare it or pass it back to the browser, but never dereference it. */
typedef void* NPIdentifier;

typedef enum {
    NPVariantType_Void,
    NPVariantType_Null,
    NPVariantType_Bool,
    NPVariantType_Int32,
    NPVariantType_Double,
    NPVariantType_String,
    NPVariantType_Object
} NPVariantType;

/* type tells which union member is valid; void and null carry no value. */
typedef struct _NPVariant {
    NPVariantType type;
    union {
        bool boolValue;
        int32_t intValue;
        double doubleValue;
        NPString stringValue;
        NPObject* objectValue;
    } value;
} NPVariant;

#define NPVARIANT_IS_VOID(v) ((v).type == NPVariantType_Void)
#define NPVARIANT_IS_NULL(v) ((v).type == NPVariantType_Null)
#define NPVARIANT_IS_BOOLEAN(v) ((v).type == NPVariantType_Bool)
#define NPVARIANT_IS_INT32(v) ((v).type == NPVariantType_Int32)
#define NPVARIANT_IS_DOUBLE(v) ((v).type == NPVariantType_Double)
#define NPVARIANT_IS_STRING(v) ((v).type == NPVariantType_String)
#define NPVARIANT_IS_OBJECT(v) ((v).type == NPVariantType_Object)

/* The TO macros do not look at type, so test with the matching IS macro first. */
#define NPVARIANT_TO_STRING(v) ((v).value.stringValue)
#define NPVARIANT_TO_OBJECT(v) ((v).value.objectValue)
#define NPVARIANT_TO_INT32(v) ((v).value.intValue)

/* These setters name v more than once, so an argument with side effects would run them repeatedly.
   They also overwrite the old value without releasing it. */
#define VOID_TO_NPVARIANT(v) ((v).type = NPVariantType_Void, (v).value.objectValue = NULL)
#define NULL_TO_NPVARIANT(v) ((v).type = NPVariantType_Null, (v).value.objectValue = NULL)
#define INT32_TO_NPVARIANT(val, v) ((v).type = NPVariantType_Int32, (v).value.intValue = (val))
/* Stores the pointer without copying. For a result returned to the browser, chars must come from
   its memalloc, because the receiver frees it. */
#define STRINGN_TO_NPVARIANT(chars, len, v)                                                        \
    ((v).type = NPVariantType_String, (v).value.stringValue.UTF8Characters = (chars),              \
     (v).value.stringValue.UTF8Length = (len))
/* Adds no reference: an object returned as a result must be retained first if the plug-in keeps
   its own pointer. */
#define OBJECT_TO_NPVARIANT(obj, v) ((v).type = NPVariantType_Object, (v).value.objectValue = (obj))

/* May return a larger structure that begins with NPObject; deallocate must then free it in the
   matching way. */
typedef NPObject* (*NPAllocateFunctionPtr)(NPP npp, NPClass* aClass);
typedef void (*NPDeallocateFunctionPtr)(NPObject* npobj);
/* Called when the instance goes away while references may remain, so the object must stop using
   it. */
typedef void (*NPInvalidateFunctionPtr)(NPObject* npobj);
typedef bool (*NPHasMethodFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPInvokeFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* args,
                                    uint32_t argCount, NPVariant* result);
typedef bool (*NPInvokeDefaultFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                           NPVariant* result);
typedef bool (*NPHasPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
typedef bool (*NPGetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, NPVariant* result);
typedef bool (*NPSetPropertyFunctionPtr)(NPObject* npobj, NPIdentifier name, const NPVariant* value);
typedef bool (*NPRemovePropertyFunctionPtr)(NPObject* npobj, NPIdentifier name);
/* The array of identifiers is allocated with the browser's memalloc, and the caller frees it. */
typedef bool (*NPEnumerationFunctionPtr)(NPObject* npobj, NPIdentifier** value, uint32_t* count);
typedef bool (*NPConstructFunctionPtr)(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                       NPVariant* result);

/* Version 2 of the class added enumerate and version 3 construct; a class stating a lower number
   does not have those slots read. */
#define NP_CLASS_STRUCT_VERSION 3

struct NPClass {
    uint32_t structVersion;
    NPAllocateFunctionPtr allocate;
    NPDeallocateFunctionPtr deallocate;
    NPInvalidateFunctionPtr invalidate;
    NPHasMethodFunctionPtr hasMethod;
    NPInvokeFunctionPtr invoke;
    NPInvokeDefaultFunctionPtr invokeDefault;
    NPHasPropertyFunctionPtr hasProperty;
    NPGetPropertyFunctionPtr getProperty;
    NPSetPropertyFunctionPtr setProperty;
    NPRemovePropertyFunctionPtr removeProperty;
    NPEnumerationFunctionPtr enumerate;
    NPConstructFunctionPtr construct;
};

/* The common head of every scriptable object. The count is changed through retainobject and
   releaseobject, not by hand, so that deallocation happens at zero. */
struct NPObject {
    NPClass* _class;
    uint32_t referenceCount;
};

#ifdef __cplusplus
}
#endif

#endif
