#include "PluginBase.h"

namespace {
nsScriptObjectBase* Self(NPObject* npobj) {
    return static_cast<nsScriptObjectBase*>(npobj);
}
}  // namespace

NPObject* nsScriptObjectBase::_Allocate(NPP npp, NPClass* aClass) {
    return NS_NewScriptObject(npp);
}

void nsScriptObjectBase::_Deallocate(NPObject* npobj) {
    delete Self(npobj);
}

void nsScriptObjectBase::_Invalidate(NPObject* npobj) {
    Self(npobj)->Invalidate();
}

bool nsScriptObjectBase::_HasMethod(NPObject* npobj, NPIdentifier name) {
    return Self(npobj)->HasMethod(name);
}

bool nsScriptObjectBase::_Invoke(NPObject* npobj, NPIdentifier name, const NPVariant* args, uint32_t argCount,
                                 NPVariant* result) {
    return Self(npobj)->Invoke(name, args, argCount, result);
}

bool nsScriptObjectBase::_InvokeDefault(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                        NPVariant* result) {
    return Self(npobj)->InvokeDefault(args, argCount, result);
}

bool nsScriptObjectBase::_HasProperty(NPObject* npobj, NPIdentifier name) {
    return Self(npobj)->HasProperty(name);
}

bool nsScriptObjectBase::_GetProperty(NPObject* npobj, NPIdentifier name, NPVariant* result) {
    return Self(npobj)->GetProperty(name, result);
}

bool nsScriptObjectBase::_SetProperty(NPObject* npobj, NPIdentifier name, const NPVariant* value) {
    return Self(npobj)->SetProperty(name, value);
}

bool nsScriptObjectBase::_RemoveProperty(NPObject* npobj, NPIdentifier name) {
    return Self(npobj)->RemoveProperty(name);
}

bool nsScriptObjectBase::_Enumerate(NPObject* npobj, NPIdentifier** identifier, uint32_t* count) {
    return Self(npobj)->Enumerate(identifier, count);
}

bool nsScriptObjectBase::_Construct(NPObject* npobj, const NPVariant* args, uint32_t argCount,
                                    NPVariant* result) {
    return Self(npobj)->Construct(args, argCount, result);
}

NPClass nsScriptObjectBase::nsScriptObjectClass = {
    NP_CLASS_STRUCT_VERSION,
    nsScriptObjectBase::_Allocate,
    nsScriptObjectBase::_Deallocate,
    nsScriptObjectBase::_Invalidate,
    nsScriptObjectBase::_HasMethod,
    nsScriptObjectBase::_Invoke,
    nsScriptObjectBase::_InvokeDefault,
    nsScriptObjectBase::_HasProperty,
    nsScriptObjectBase::_GetProperty,
    nsScriptObjectBase::_SetProperty,
    nsScriptObjectBase::_RemoveProperty,
    nsScriptObjectBase::_Enumerate,
    nsScriptObjectBase::_Construct,
};
