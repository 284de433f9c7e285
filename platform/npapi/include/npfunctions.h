/* The two function tables exchanged when a plug-in library is initialised:
 * the plug-in's entry points (NPPluginFuncs) and the browser's services
 * (NPNetscapeFuncs), in the interface's order. */
#ifndef QG_NPFUNCTIONS_H
#define QG_NPFUNCTIONS_H

#include "npapi.h"
#include "npruntime.h"

#ifdef __cplusplus
extern "C" {
#endif

/* argn and argv are parallel arrays of argc entries, the names and values of the element's
   attributes. mode is NP_EMBED or NP_FULL, and saved may be null. */
typedef NPError (*NPP_NewProcPtr)(NPMIMEType pluginType, NPP instance, uint16_t mode, int16_t argc,
                                  char* argn[], char* argv[], NPSavedData* saved);
/* The plug-in may hand back a saved block through save; the instance must not be used after this
   call. */
typedef NPError (*NPP_DestroyProcPtr)(NPP instance, NPSavedData** save);
/* Called again when the window changes, for example on a resize, so the plug-in must cope with
   repeated calls for one instance. */
typedef NPError (*NPP_SetWindowProcPtr)(NPP instance, NPWindow* window);
/* The plug-in answers through stype with one of the NP_NORMAL to NP_ASFILEONLY values. */
typedef NPError (*NPP_NewStreamProcPtr)(NPP instance, NPMIMEType type, NPStream* stream, NPBool seekable,
                                        uint16_t* stype);
typedef NPError (*NPP_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
/* Used for streams delivered as a file; fname is null if the file could not be made. */
typedef void (*NPP_StreamAsFileProcPtr)(NPP instance, NPStream* stream, const char* fname);
/* Says how many bytes the plug-in can take now. The browser asks before it writes, and 0 makes it
   try again later. */
typedef int32_t (*NPP_WriteReadyProcPtr)(NPP instance, NPStream* stream);
/* Returns the bytes consumed, which may be fewer than len; the rest is offered again. A negative
   value makes the browser end the stream. */
typedef int32_t (*NPP_WriteProcPtr)(NPP instance, NPStream* stream, int32_t offset, int32_t len, void* buffer);
typedef void (*NPP_PrintProcPtr)(NPP instance, NPPrint* platformPrint);
/* Non-zero means the plug-in has handled the event. */
typedef int16_t (*NPP_HandleEventProcPtr)(NPP instance, void* event);
/* Reports the end of a request made with geturlnotify or posturlnotify, failed ones included;
   notifyData tells requests apart. */
typedef void (*NPP_URLNotifyProcPtr)(NPP instance, const char* url, NPReason reason, void* notifyData);
/* The type ret_value points to depends on the variable, so caller and callee must agree on it for
   each one. */
typedef NPError (*NPP_GetValueProcPtr)(NPP instance, NPPVariable variable, void* ret_value);
typedef NPError (*NPP_SetValueProcPtr)(NPP instance, NPNVariable variable, void* value);

/* Filled in by the plug-in and called by the browser. Order and types of the slots are the binary
   interface: a slot moved or inserted would make the browser call the wrong function. */
typedef struct _NPPluginFuncs {
    /* Size of the table in bytes, which tells the other side how many slots it can rely on. */
    uint16_t size;
    uint16_t version;
    NPP_NewProcPtr newp;
    NPP_DestroyProcPtr destroy;
    NPP_SetWindowProcPtr setwindow;
    NPP_NewStreamProcPtr newstream;
    NPP_DestroyStreamProcPtr destroystream;
    NPP_StreamAsFileProcPtr asfile;
    NPP_WriteReadyProcPtr writeready;
    NPP_WriteProcPtr write;
    NPP_PrintProcPtr print;
    NPP_HandleEventProcPtr event;
    NPP_URLNotifyProcPtr urlnotify;
    void* javaClass;
    NPP_GetValueProcPtr getvalue;
    NPP_SetValueProcPtr setvalue;
} NPPluginFuncs;

/* With a null window the data comes back to the plug-in as a new stream; otherwise it is loaded
   into the named target. */
typedef NPError (*NPN_GetURLProcPtr)(NPP instance, const char* url, const char* window);
/* When file is true, buf holds the path of a file to send and not the data itself. */
typedef NPError (*NPN_PostURLProcPtr)(NPP instance, const char* url, const char* window, uint32_t len,
                                      const char* buf, NPBool file);
/* Works on streams the plug-in has accepted as seekable. */
typedef NPError (*NPN_RequestReadProcPtr)(NPStream* stream, NPByteRange* rangeList);
typedef NPError (*NPN_NewStreamProcPtr)(NPP instance, NPMIMEType type, const char* window, NPStream** stream);
typedef int32_t (*NPN_WriteProcPtr)(NPP instance, NPStream* stream, int32_t len, void* buffer);
typedef NPError (*NPN_DestroyStreamProcPtr)(NPP instance, NPStream* stream, NPReason reason);
typedef void (*NPN_StatusProcPtr)(NPP instance, const char* message);
typedef const char* (*NPN_UserAgentProcPtr)(NPP instance);
/* Memory that the other side is to release, such as a string returned to script, must come from
   this allocator and not from malloc. */
typedef void* (*NPN_MemAllocProcPtr)(uint32_t size);
typedef void (*NPN_MemFreeProcPtr)(void* ptr);
typedef uint32_t (*NPN_MemFlushProcPtr)(uint32_t size);
typedef void (*NPN_ReloadPluginsProcPtr)(NPBool reloadPages);
typedef void* (*NPN_GetJavaEnvProcPtr)(void);
typedef void* (*NPN_GetJavaPeerProcPtr)(NPP instance);
/* Like geturl, but followed by a urlnotify call that carries notifyData back unchanged. */
typedef NPError (*NPN_GetURLNotifyProcPtr)(NPP instance, const char* url, const char* window, void* notifyData);
typedef NPError (*NPN_PostURLNotifyProcPtr)(NPP instance, const char* url, const char* window, uint32_t len,
                                            const char* buf, NPBool file, void* notifyData);
typedef NPError (*NPN_GetValueProcPtr)(NPP instance, NPNVariable variable, void* ret_value);
typedef NPError (*NPN_SetValueProcPtr)(NPP instance, NPPVariable variable, void* value);
typedef void (*NPN_InvalidateRectProcPtr)(NPP instance, NPRect* rect);
typedef void (*NPN_InvalidateRegionProcPtr)(NPP instance, void* region);
typedef void (*NPN_ForceRedrawProcPtr)(NPP instance);
/* The same name gives the same identifier, so identifiers can be compared as plain pointers and
   kept for later calls. */
typedef NPIdentifier (*NPN_GetStringIdentifierProcPtr)(const NPUTF8* name);
/* names and identifiers are parallel arrays of nameCount entries; the caller provides both. */
typedef void (*NPN_GetStringIdentifiersProcPtr)(const NPUTF8** names, int32_t nameCount,
                                                NPIdentifier* identifiers);
typedef NPIdentifier (*NPN_GetIntIdentifierProcPtr)(int32_t intid);
typedef bool (*NPN_IdentifierIsStringProcPtr)(NPIdentifier identifier);
/* The string is a copy that the caller releases with memfree. */
typedef NPUTF8* (*NPN_UTF8FromIdentifierProcPtr)(NPIdentifier identifier);
typedef int32_t (*NPN_IntFromIdentifierProcPtr)(NPIdentifier identifier);
/* Uses the class's allocate function, or the browser's allocator if that is null, and returns the
   object with a reference count of 1. */
typedef NPObject* (*NPN_CreateObjectProcPtr)(NPP npp, NPClass* aClass);
typedef NPObject* (*NPN_RetainObjectProcPtr)(NPObject* obj);
/* Drops one reference; at zero the class's deallocate function runs, or the memory is freed if
   there is none. */
typedef void (*NPN_ReleaseObjectProcPtr)(NPObject* obj);
/* On success the caller owns the result and must release it with releasevariantvalue. */
typedef bool (*NPN_InvokeProcPtr)(NPP npp, NPObject* obj, NPIdentifier methodName, const NPVariant* args,
                                  uint32_t argCount, NPVariant* result);
typedef bool (*NPN_InvokeDefaultProcPtr)(NPP npp, NPObject* obj, const NPVariant* args, uint32_t argCount,
                                         NPVariant* result);
typedef bool (*NPN_EvaluateProcPtr)(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
typedef bool (*NPN_GetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName, NPVariant* result);
typedef bool (*NPN_SetPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName,
                                       const NPVariant* value);
typedef bool (*NPN_RemovePropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasPropertyProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
typedef bool (*NPN_HasMethodProcPtr)(NPP npp, NPObject* obj, NPIdentifier propertyName);
/* Releases the string or object held by the variant, not the memory of the variant itself. */
typedef void (*NPN_ReleaseVariantValueProcPtr)(NPVariant* variant);
typedef void (*NPN_SetExceptionProcPtr)(NPObject* obj, const NPUTF8* message);

/* Filled in by the browser. An older browser may provide a shorter table, so size has to be
   checked before a late slot is used. */
typedef struct _NPNetscapeFuncs {
    uint16_t size;
    uint16_t version;
    NPN_GetURLProcPtr geturl;
    NPN_PostURLProcPtr posturl;
    NPN_RequestReadProcPtr requestread;
    NPN_NewStreamProcPtr newstream;
    NPN_WriteProcPtr write;
    NPN_DestroyStreamProcPtr destroystream;
    NPN_StatusProcPtr status;
    NPN_UserAgentProcPtr uagent;
    NPN_MemAllocProcPtr memalloc;
    NPN_MemFreeProcPtr memfree;
    NPN_MemFlushProcPtr memflush;
    NPN_ReloadPluginsProcPtr reloadplugins;
    NPN_GetJavaEnvProcPtr getJavaEnv;
    NPN_GetJavaPeerProcPtr getJavaPeer;
    NPN_GetURLNotifyProcPtr geturlnotify;
    NPN_PostURLNotifyProcPtr posturlnotify;
    NPN_GetValueProcPtr getvalue;
    NPN_SetValueProcPtr setvalue;
    NPN_InvalidateRectProcPtr invalidaterect;
    NPN_InvalidateRegionProcPtr invalidateregion;
    NPN_ForceRedrawProcPtr forceredraw;
    NPN_GetStringIdentifierProcPtr getstringidentifier;
    NPN_GetStringIdentifiersProcPtr getstringidentifiers;
    NPN_GetIntIdentifierProcPtr getintidentifier;
    NPN_IdentifierIsStringProcPtr identifierisstring;
    NPN_UTF8FromIdentifierProcPtr utf8fromidentifier;
    NPN_IntFromIdentifierProcPtr intfromidentifier;
    NPN_CreateObjectProcPtr createobject;
    NPN_RetainObjectProcPtr retainobject;
    NPN_ReleaseObjectProcPtr releaseobject;
    NPN_InvokeProcPtr invoke;
    NPN_InvokeDefaultProcPtr invokeDefault;
    NPN_EvaluateProcPtr evaluate;
    NPN_GetPropertyProcPtr getproperty;
    NPN_SetPropertyProcPtr setproperty;
    NPN_RemovePropertyProcPtr removeproperty;
    NPN_HasPropertyProcPtr hasproperty;
    NPN_HasMethodProcPtr hasmethod;
    NPN_ReleaseVariantValueProcPtr releasevariantvalue;
    NPN_SetExceptionProcPtr setexception;
} NPNetscapeFuncs;

/* Entry points a plug-in library exports (Unix form). */
typedef const char* (*NP_GetMIMEDescriptionFunc)(void);
/* The first argument is reserved and carries nothing. */
typedef NPError (*NP_GetValueFunc)(void* future, NPPVariable variable, void* value);
/* On Unix both tables pass through this one call: the plug-in keeps a copy of the browser's and
   fills in its own before returning. */
typedef NPError (*NP_InitializeFunc)(NPNetscapeFuncs* bFuncs, NPPluginFuncs* pFuncs);
/* Called after the last instance is gone; browser functions must not be used afterwards. */
typedef NPError (*NP_ShutdownFunc)(void);

#ifdef __cplusplus
}
#endif

#endif
