// The browser's services as the plug-in calls them: each NPN_ function calls
// the entry of the same name in the table the browser gave NP_Initialize.
#ifndef QG_NPPLUGIN_NPNGATE_H
#define QG_NPPLUGIN_NPNGATE_H

#include "npfunctions.h"

void SetBrowserFuncs(const NPNetscapeFuncs* funcs);

NPError NPN_GetValue(NPP instance, NPNVariable variable, void* value);
NPError NPN_SetValue(NPP instance, NPPVariable variable, void* value);
NPObject* NPN_CreateObject(NPP npp, NPClass* aClass);
NPObject* NPN_RetainObject(NPObject* obj);
void NPN_ReleaseObject(NPObject* obj);
void* NPN_MemAlloc(uint32_t size);
void NPN_MemFree(void* ptr);
NPIdentifier NPN_GetStringIdentifier(const NPUTF8* name);
bool NPN_GetProperty(NPP npp, NPObject* obj, NPIdentifier name, NPVariant* result);
bool NPN_SetProperty(NPP npp, NPObject* obj, NPIdentifier name, const NPVariant* value);
bool NPN_Invoke(NPP npp, NPObject* obj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                NPVariant* result);
bool NPN_Evaluate(NPP npp, NPObject* obj, NPString* script, NPVariant* result);
void NPN_ReleaseVariantValue(NPVariant* variant);
// A copy of text in memory from NPN_MemAlloc (null when that fails).
char* NPN_StrDup(const char* text);

#endif
