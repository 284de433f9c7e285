// Devices, events, device authentication, applications, PINs, containers
// and files of the software device.
#include "SoftSkfState.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

using namespace softskf;

namespace {

// Makes a null name comparable, so that lookups by name do not read through a null pointer.
std::string Text(LPSTR s)
{
    return s ? std::string(s) : std::string();
}

// Builds a handle without registering it: callers add the application or container name and then
// pass it to st.Add. The handle holds names, not pointers, so each use looks its object up again.
// d must not be null.
std::unique_ptr<CHandle> NewHandle(EHandleKind kind, const std::string& dev, const CDevice* d)
{
    auto h = std::make_unique<CHandle>();
    h->m_kind = kind;
    h->m_dev = dev;
    h->m_generation = d->m_generation;
    return h;
}

// Checks a PIN against the application's record; counts failures.
ULONG CheckPin(CPin& pin, const char* given, ULONG* retry)
{
    // Tested before anything else, so a locked PIN refuses even the right value.
    if (pin.m_remain == 0) {
        if (retry) *retry = 0;
        return SAR_PIN_LOCKED;
    }
    size_t len = given ? strlen(given) : 0;
    // A missing, empty or overlong PIN is reported with the tries left and does not use one up.
    if (len == 0 || len > 64) {
        if (retry) *retry = pin.m_remain;
        return SAR_PIN_LEN_RANGE;
    }
    // A wrong PIN uses up a try and ends an existing login. Starting from 3, the first two
    // failures leave 2 and 1 and report an incorrect PIN; the third leaves 0 and already reports a
    // locked one.
    if (pin.m_value != given) {
        --pin.m_remain;
        pin.m_verified = false;
        if (retry) *retry = pin.m_remain;
        return pin.m_remain == 0 ? SAR_PIN_LOCKED : SAR_PIN_INCORRECT;
    }
    // Success restores all tries. Login is left to the caller, because SKF_ChangePIN checks a PIN
    // without logging in.
    pin.m_remain = pin.m_max;
    if (retry) *retry = pin.m_remain;
    return SAR_OK;
}

// An injected failure of a PIN entry still reports the tries left.
ULONG InjectedPin(CState& st, const char* entry, HAPPLICATION h, ULONG type, ULONG* retry)
{
    ULONG rc = st.Enter(entry);
    if (rc != SAR_OK && retry) {
        // The handle may itself be invalid or the type out of range; then the tries are reported
        // as 0. The PIN record is only read here, so an injected failure uses up no try.
        CHandle* a = st.Find(h, kApp);
        CApplication* app = a ? st.App(a->m_dev, a->m_app) : nullptr;
        *retry = (app && type <= USER_TYPE) ? app->m_pins[type].m_remain : 0;
    }
    return rc;
}

}  // namespace

extern "C" {

ULONG SKF_WaitForDevEvent(LPSTR szDevName, ULONG* pulDevNameLen, ULONG* pulEvent)
{
    CState& st = CState::Instance();
    // The wait below must release the lock while it sleeps, which a lock_guard cannot do;
    // otherwise no other thread could queue an event or cancel.
    std::unique_lock<std::mutex> lock(st.m_lock);
    ULONG injected = st.Enter("SKF_WaitForDevEvent");
    if (injected != SAR_OK) return injected;
    if (!szDevName || !pulDevNameLen || !pulEvent) return SAR_INVALIDPARAMERR;
    // Taken under the lock, so only a cancel made after this point ends the wait. A counter serves
    // any number of waiters, as nobody has to reset it.
    uint64_t cancel = st.m_cancelGeneration;
    ++st.m_waiters;
    // Returns at once when an event is already queued. The condition is tested again on every
    // wake-up, which covers spurious ones and events that another waiter took first.
    st.m_eventCond.wait(lock, [&] { return !st.m_events.empty() || st.m_cancelGeneration != cancel; });
    --st.m_waiters;
    // A cancel wins over a queued event, which stays in the queue for the next call.
    if (st.m_cancelGeneration != cancel) return SAR_FAIL;
    // Each event goes to one caller only, oldest first.
    auto ev = st.m_events.front();
    st.m_events.pop_front();
    // The length includes the terminating zero: "KEY-1" needs 6 bytes.
    if (ev.first.size() + 1 > *pulDevNameLen) return SAR_BUFFER_TOO_SMALL;
    memcpy(szDevName, ev.first.c_str(), ev.first.size() + 1);
    *pulDevNameLen = static_cast<ULONG>(ev.first.size() + 1);
    *pulEvent = ev.second;
    return SAR_OK;
}

ULONG SKF_CancelWaitForDevEvent(void)
{
    SOFTSKF_ENTER(st, "SKF_CancelWaitForDevEvent");
    // Ends the waits already in progress, all of them. With nobody waiting it has no effect on
    // later calls.
    ++st.m_cancelGeneration;
    st.m_eventCond.notify_all();
    return SAR_OK;
}

ULONG SKF_EnumDev(BOOL bPresent, LPSTR szNameList, ULONG* pulSize)
{
    SOFTSKF_ENTER(st, "SKF_EnumDev");
    // Both values of bPresent give the same list, in order of insertion, since removed devices are
    // dropped from it.
    return WriteNameList(st.m_order, szNameList, pulSize);
}

ULONG SKF_ConnectDev(LPSTR szName, DEVHANDLE* phDev)
{
    SOFTSKF_ENTER(st, "SKF_ConnectDev");
    if (!szName || !phDev) return SAR_INVALIDPARAMERR;
    CDevice* d = st.Device(szName);
    if (!d) {
        // Read by SoftSkf_ConnectMisses, so tests can see attempts to connect to a device that is
        // not there.
        ++st.m_connectMisses;
        return SAR_DEVICE_REMOVED;
    }
    *phDev = st.Add(NewHandle(kDev, szName, d));
    return SAR_OK;
}

ULONG SKF_DisConnectDev(DEVHANDLE hDev)
{
    SOFTSKF_ENTER(st, "SKF_DisConnectDev");
    auto* h = static_cast<CHandle*>(hDev);
    // Asks only whether the handle is in the table and of the right kind, not whether the device
    // is present, so the handle of a removed device can still be closed. The table test must come
    // before m_kind is read.
    if (!h || st.m_handles.count(h) == 0 || h->m_kind != kDev) return SAR_INVALIDHANDLEERR;
    st.Close(h);
    return SAR_OK;
}

// Goes by name alone and needs no connection.
ULONG SKF_GetDevState(LPSTR szDevName, ULONG* pulDevState)
{
    SOFTSKF_ENTER(st, "SKF_GetDevState");
    if (!szDevName || !pulDevState) return SAR_INVALIDPARAMERR;
    *pulDevState = st.Device(szDevName) ? DEV_PRESENT_STATE : DEV_ABSENT_STATE;
    return SAR_OK;
}

ULONG SKF_SetLabel(DEVHANDLE hDev, LPSTR szLabel)
{
    SOFTSKF_ENTER(st, "SKF_SetLabel");
    // Accepts the label without storing it; SKF_GetDevInfo reports the device name as the label.
    return st.Find(hDev, kDev) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG SKF_GetDevInfo(DEVHANDLE hDev, DEVINFO* pDevInfo)
{
    SOFTSKF_ENTER(st, "SKF_GetDevInfo");
    CHandle* h = st.Find(hDev, kDev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pDevInfo) return SAR_INVALIDPARAMERR;
    // Clears the fields not set below, so the caller never sees leftover bytes in them.
    memset(pDevInfo, 0, sizeof(*pDevInfo));
    pDevInfo->Version = {1, 0};
    strcpy(pDevInfo->Manufacturer, "software device");
    // Names longer than the field are cut and still terminated.
    snprintf(pDevInfo->Label, sizeof(pDevInfo->Label), "%s", h->m_dev.c_str());
    snprintf(pDevInfo->SerialNumber, sizeof(pDevInfo->SerialNumber), "%s", h->m_dev.c_str());
    pDevInfo->AlgSymCap = SGD_SMS4_ECB | SGD_SMS4_CBC;
    pDevInfo->AlgAsymCap = SGD_SM2_1 | SGD_SM2_3;
    pDevInfo->AlgHashCap = SGD_SM3;
    // Matches the cipher SKF_DevAuth uses to check the host's answer.
    pDevInfo->DevAuthAlgId = SGD_SMS4_ECB;
    pDevInfo->MaxECCBufferSize = 1024;
    pDevInfo->MaxBufferSize = 4096;
    return SAR_OK;
}

ULONG SKF_LockDev(DEVHANDLE hDev, ULONG ulTimeOut)
{
    SOFTSKF_ENTER(st, "SKF_LockDev");
    // Checks the handle only. No exclusive access is granted, so other callers are not held off
    // and the timeout has no effect.
    return st.Find(hDev, kDev) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG SKF_UnlockDev(DEVHANDLE hDev)
{
    SOFTSKF_ENTER(st, "SKF_UnlockDev");
    return st.Find(hDev, kDev) ? SAR_OK : SAR_INVALIDHANDLEERR;
}

ULONG SKF_Transmit(DEVHANDLE hDev, BYTE* pbCommand, ULONG ulCommandLen, BYTE* pbData, ULONG* pulDataLen)
{
    SOFTSKF_ENTER(st, "SKF_Transmit");
    return SAR_NOTSUPPORTYETERR;
}

ULONG SKF_GenRandom(DEVHANDLE hDev, BYTE* pbRandom, ULONG ulRandomLen)
{
    SOFTSKF_ENTER(st, "SKF_GenRandom");
    CHandle* h = st.Find(hDev, kDev);
    if (!h) return SAR_INVALIDHANDLEERR;
    // The limit also keeps the length within the int that RAND_bytes takes.
    if (!pbRandom || ulRandomLen == 0 || ulRandomLen > 4096) return SAR_INVALIDPARAMERR;
    if (RAND_bytes(pbRandom, static_cast<int>(ulRandomLen)) != 1) return SAR_GENRANDERR;
    // Kept as the challenge for SKF_DevAuth, and each call replaces the one before. Only numbers
    // of up to 16 bytes can be used there.
    st.Device(h->m_dev)->m_lastRandom.assign(pbRandom, pbRandom + ulRandomLen);
    return SAR_OK;
}

// The host proves it knows the device key: SM4-ECB of the last random
// number, padded with zeros to one block.
ULONG SKF_DevAuth(DEVHANDLE hDev, BYTE* pbAuthData, ULONG ulLen)
{
    SOFTSKF_ENTER(st, "SKF_DevAuth");
    CHandle* h = st.Find(hDev, kDev);
    if (!h) return SAR_INVALIDHANDLEERR;
    CDevice* d = st.Device(h->m_dev);
    // Needs a random number drawn since the last attempt, of 1 to 16 bytes so that it fits one
    // block.
    if (!pbAuthData || ulLen != 16 || d->m_lastRandom.empty() || d->m_lastRandom.size() > 16)
        return SAR_INVALIDPARAMERR;
    // An 8-byte random number fills bytes 0 to 7 and leaves 8 to 15 zero; the host must pad in the
    // same way.
    uint8_t block[16] = {0};
    memcpy(block, d->m_lastRandom.data(), d->m_lastRandom.size());
    uint8_t expect[32];
    int outl = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // One full block with padding off comes out of the update call entirely, so no final call is
    // needed.
    bool ok = c && EVP_EncryptInit_ex(c, EVP_sm4_ecb(), nullptr, d->m_authKey, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 && EVP_EncryptUpdate(c, expect, &outl, block, 16) == 1;
    EVP_CIPHER_CTX_free(c);
    // Each random number serves one attempt, right or wrong; the next needs a new SKF_GenRandom.
    d->m_lastRandom.clear();
    // A wrong answer also withdraws an earlier authentication. The state belongs to the device,
    // not to the handle, so it holds for every handle open on that device.
    d->m_authed = ok && outl == 16 && CRYPTO_memcmp(expect, pbAuthData, 16) == 0;
    return d->m_authed ? SAR_OK : SAR_FAIL;
}

ULONG SKF_ChangeDevAuthKey(DEVHANDLE hDev, BYTE* pbKeyValue, ULONG ulKeyLen)
{
    SOFTSKF_ENTER(st, "SKF_ChangeDevAuthKey");
    CHandle* h = st.Find(hDev, kDev);
    if (!h) return SAR_INVALIDHANDLEERR;
    CDevice* d = st.Device(h->m_dev);
    // Needs an earlier successful SKF_DevAuth on this device, through any of its handles.
    if (!d->m_authed) return SAR_FAIL;
    if (!pbKeyValue || ulKeyLen != 16) return SAR_INVALIDPARAMERR;
    // The new key counts from the next SKF_DevAuth; the present authentication stays in force.
    memcpy(d->m_authKey, pbKeyValue, 16);
    return SAR_OK;
}

ULONG SKF_CreateApplication(DEVHANDLE hDev, LPSTR szAppName, LPSTR szAdminPin, DWORD dwAdminPinRetryCount,
                            LPSTR szUserPin, DWORD dwUserPinRetryCount, DWORD dwCreateFileRights,
                            HAPPLICATION* phApplication)
{
    SOFTSKF_ENTER(st, "SKF_CreateApplication");
    CHandle* h = st.Find(hDev, kDev);
    if (!h) return SAR_INVALIDHANDLEERR;
    // Names may have 1 to 32 characters. PINs must be given, but their length is not checked here.
    if (!szAppName || !*szAppName || strlen(szAppName) > 32 || !szAdminPin || !szUserPin || !phApplication)
        return SAR_INVALIDPARAMERR;
    CDevice* d = st.Device(h->m_dev);
    // Applications can be created only after device authentication.
    if (!d->m_authed) return SAR_FAIL;
    if (st.App(h->m_dev, szAppName)) return SAR_APPLICATION_EXISTS;
    auto app = std::make_shared<CApplication>();
    // The creator starts out logged in as administrator, unlike with SoftSkf_AddApplication; the
    // user still has to verify the PIN.
    app->m_pins[ADMIN_TYPE] = {szAdminPin, dwAdminPinRetryCount, dwAdminPinRetryCount, true};
    app->m_pins[USER_TYPE] = {szUserPin, dwUserPinRetryCount, dwUserPinRetryCount, false};
    d->m_apps.emplace_back(szAppName, app);
    auto ah = NewHandle(kApp, h->m_dev, d);
    // The name is set before st.Add takes the handle over, as later calls find the application
    // through it.
    ah->m_app = szAppName;
    *phApplication = st.Add(std::move(ah));
    return SAR_OK;
}

ULONG SKF_EnumApplication(DEVHANDLE hDev, LPSTR szAppName, ULONG* pulSize)
{
    SOFTSKF_ENTER(st, "SKF_EnumApplication");
    CHandle* h = st.Find(hDev, kDev);
    if (!h) return SAR_INVALIDHANDLEERR;
    std::vector<std::string> names;
    // Lists the names in the order the applications were added.
    for (auto& a : st.Device(h->m_dev)->m_apps) names.push_back(a.first);
    return WriteNameList(names, szAppName, pulSize);
}

ULONG SKF_DeleteApplication(DEVHANDLE hDev, LPSTR szAppName)
{
    SOFTSKF_ENTER(st, "SKF_DeleteApplication");
    CHandle* h = st.Find(hDev, kDev);
    if (!h) return SAR_INVALIDHANDLEERR;
    auto& apps = st.Device(h->m_dev)->m_apps;
    for (auto it = apps.begin(); it != apps.end(); ++it) {
        if (it->first == Text(szAppName)) {
            // Erasing invalidates the iterator, so the loop must be left at once.
            apps.erase(it);
            return SAR_OK;
        }
    }
    return SAR_APPLICATION_NOT_EXISTS;
}

// Opening does not log in. PIN state is stored in the application, so all handles open on it share
// one login.
ULONG SKF_OpenApplication(DEVHANDLE hDev, LPSTR szAppName, HAPPLICATION* phApplication)
{
    SOFTSKF_ENTER(st, "SKF_OpenApplication");
    CHandle* h = st.Find(hDev, kDev);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!szAppName || !phApplication) return SAR_INVALIDPARAMERR;
    if (!st.App(h->m_dev, szAppName)) return SAR_APPLICATION_NOT_EXISTS;
    auto ah = NewHandle(kApp, h->m_dev, st.Device(h->m_dev));
    ah->m_app = szAppName;
    *phApplication = st.Add(std::move(ah));
    return SAR_OK;
}

ULONG SKF_CloseApplication(HAPPLICATION hApplication)
{
    SOFTSKF_ENTER(st, "SKF_CloseApplication");
    auto* h = static_cast<CHandle*>(hApplication);
    // As in SKF_DisConnectDev, the table and kind are checked without asking for the device.
    if (!h || st.m_handles.count(h) == 0 || h->m_kind != kApp) return SAR_INVALIDHANDLEERR;
    st.Close(h);
    return SAR_OK;
}

ULONG SKF_ChangePIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szOldPin, LPSTR szNewPin,
                    ULONG* pulRetryCount)
{
    // Takes the lock and enters by hand, as the other PIN entries do, because an injected failure
    // must also fill in the retry count.
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    ULONG rc = InjectedPin(st, "SKF_ChangePIN", hApplication, ulPINType, pulRetryCount);
    if (rc != SAR_OK) return rc;
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (ulPINType > USER_TYPE) return SAR_USER_TYPE_INVALID;
    size_t newLen = szNewPin ? strlen(szNewPin) : 0;
    // The new PIN is checked first, so an unsuitable one uses up no try of the old PIN.
    if (newLen == 0 || newLen > 64) return SAR_PIN_LEN_RANGE;
    CPin& pin = st.App(h->m_dev, h->m_app)->m_pins[ulPINType];
    rc = CheckPin(pin, szOldPin, pulRetryCount);
    // Changes the value only. A login already in force continues, while a wrong old PIN has ended
    // it in CheckPin.
    if (rc == SAR_OK) pin.m_value = szNewPin;
    return rc;
}

ULONG SKF_GetPINInfo(HAPPLICATION hApplication, ULONG ulPINType, ULONG* pulMaxRetryCount,
                     ULONG* pulRemainRetryCount, BOOL* pbDefaultPin)
{
    SOFTSKF_ENTER(st, "SKF_GetPINInfo");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (ulPINType > USER_TYPE || !pulMaxRetryCount || !pulRemainRetryCount || !pbDefaultPin)
        return SAR_INVALIDPARAMERR;
    // Reading the counters uses up no try and needs no login.
    CPin& pin = st.App(h->m_dev, h->m_app)->m_pins[ulPINType];
    *pulMaxRetryCount = pin.m_max;
    *pulRemainRetryCount = pin.m_remain;
    *pbDefaultPin = FALSE;
    return SAR_OK;
}

ULONG SKF_VerifyPIN(HAPPLICATION hApplication, ULONG ulPINType, LPSTR szPIN, ULONG* pulRetryCount)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    ULONG rc = InjectedPin(st, "SKF_VerifyPIN", hApplication, ulPINType, pulRetryCount);
    if (rc != SAR_OK) return rc;
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (ulPINType > USER_TYPE) return SAR_USER_TYPE_INVALID;
    CPin& pin = st.App(h->m_dev, h->m_app)->m_pins[ulPINType];
    rc = CheckPin(pin, szPIN, pulRetryCount);
    // Any failure reached here logs the user or administrator out, including a wrong length or a
    // locked PIN. An injected failure returned earlier and leaves the login as it was.
    pin.m_verified = rc == SAR_OK;
    return rc;
}

ULONG SKF_UnblockPIN(HAPPLICATION hApplication, LPSTR szAdminPIN, LPSTR szNewUserPIN, ULONG* pulRetryCount)
{
    CState& st = CState::Instance();
    std::lock_guard<std::mutex> g(st.m_lock);
    // The tries reported by this entry are the administrator's, not those of the user PIN being
    // reset.
    ULONG rc = InjectedPin(st, "SKF_UnblockPIN", hApplication, ADMIN_TYPE, pulRetryCount);
    if (rc != SAR_OK) return rc;
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    size_t newLen = szNewUserPIN ? strlen(szNewUserPIN) : 0;
    if (newLen == 0 || newLen > 64) return SAR_PIN_LEN_RANGE;
    CApplication* app = st.App(h->m_dev, h->m_app);
    // A wrong administrator PIN uses up one of its own tries, so repeated failures lock it too.
    // Success does not log the administrator in.
    rc = CheckPin(app->m_pins[ADMIN_TYPE], szAdminPIN, pulRetryCount);
    if (rc != SAR_OK) return rc;
    CPin& user = app->m_pins[USER_TYPE];
    // The user gets the new PIN with all tries back, which also lifts a lock, but has to verify it
    // before working on.
    user.m_value = szNewUserPIN;
    user.m_remain = user.m_max;
    user.m_verified = false;
    return SAR_OK;
}

ULONG SKF_ClearSecureState(HAPPLICATION hApplication)
{
    SOFTSKF_ENTER(st, "SKF_ClearSecureState");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    CApplication* app = st.App(h->m_dev, h->m_app);
    // Ends both logins; the tries left do not change.
    app->m_pins[ADMIN_TYPE].m_verified = false;
    app->m_pins[USER_TYPE].m_verified = false;
    return SAR_OK;
}

ULONG SKF_CreateContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    SOFTSKF_ENTER(st, "SKF_CreateContainer");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!szContainerName || !*szContainerName || strlen(szContainerName) > 64 || !phContainer)
        return SAR_INVALIDPARAMERR;
    CApplication* app = st.App(h->m_dev, h->m_app);
    // Creating and deleting containers needs the user's login; opening and listing them does not.
    if (!app->m_pins[USER_TYPE].m_verified) return SAR_USER_NOT_LOGGED_IN;
    if (st.Cont(h->m_dev, h->m_app, szContainerName)) return SAR_FILE_ALREADY_EXIST;
    // The container starts without keys or certificates, so SKF_GetContainerType reports 0 for it.
    app->m_conts.emplace_back(szContainerName, std::make_shared<CContainer>());
    auto ch = NewHandle(kCont, h->m_dev, st.Device(h->m_dev));
    ch->m_app = h->m_app;
    ch->m_cont = szContainerName;
    *phContainer = st.Add(std::move(ch));
    return SAR_OK;
}

ULONG SKF_DeleteContainer(HAPPLICATION hApplication, LPSTR szContainerName)
{
    SOFTSKF_ENTER(st, "SKF_DeleteContainer");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    CApplication* app = st.App(h->m_dev, h->m_app);
    if (!app->m_pins[USER_TYPE].m_verified) return SAR_USER_NOT_LOGGED_IN;
    for (auto it = app->m_conts.begin(); it != app->m_conts.end(); ++it) {
        if (it->first == Text(szContainerName)) {
            app->m_conts.erase(it);
            return SAR_OK;
        }
    }
    // An unknown container gives the same code here as in SKF_OpenContainer.
    return SAR_INVALIDPARAMERR;
}

ULONG SKF_OpenContainer(HAPPLICATION hApplication, LPSTR szContainerName, HCONTAINER* phContainer)
{
    SOFTSKF_ENTER(st, "SKF_OpenContainer");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!szContainerName || !phContainer) return SAR_INVALIDPARAMERR;
    // Needs no login. Calls that use LoggedContainer, such as signing, make their own check later.
    if (!st.Cont(h->m_dev, h->m_app, szContainerName)) return SAR_INVALIDPARAMERR;
    auto ch = NewHandle(kCont, h->m_dev, st.Device(h->m_dev));
    ch->m_app = h->m_app;
    ch->m_cont = szContainerName;
    *phContainer = st.Add(std::move(ch));
    return SAR_OK;
}

ULONG SKF_CloseContainer(HCONTAINER hContainer)
{
    SOFTSKF_ENTER(st, "SKF_CloseContainer");
    auto* h = static_cast<CHandle*>(hContainer);
    // Closing needs only a registered handle of this kind, so it also works once the device has
    // gone.
    if (!h || st.m_handles.count(h) == 0 || h->m_kind != kCont) return SAR_INVALIDHANDLEERR;
    st.Close(h);
    return SAR_OK;
}

ULONG SKF_EnumContainer(HAPPLICATION hApplication, LPSTR szContainerName, ULONG* pulSize)
{
    SOFTSKF_ENTER(st, "SKF_EnumContainer");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    std::vector<std::string> names;
    for (auto& c : st.App(h->m_dev, h->m_app)->m_conts) names.push_back(c.first);
    return WriteNameList(names, szContainerName, pulSize);
}

ULONG SKF_GetContainerType(HCONTAINER hContainer, ULONG* pulContainerType)
{
    SOFTSKF_ENTER(st, "SKF_GetContainerType");
    CHandle* h = st.Find(hContainer, kCont);
    if (!h) return SAR_INVALIDHANDLEERR;
    if (!pulContainerType) return SAR_INVALIDPARAMERR;
    CContainer* c = st.Cont(h->m_dev, h->m_app, h->m_cont);
    *pulContainerType = (c->m_keys[0].m_p || c->m_keys[1].m_p) ? 2 : 0;  // 2: ECC
    return SAR_OK;
}

ULONG SKF_CreateFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulFileSize, ULONG ulReadRights,
                     ULONG ulWriteRights)
{
    SOFTSKF_ENTER(st, "SKF_CreateFile");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    // Names may have 1 to 32 characters, and a file may hold at most 65536 bytes. Size 0 is
    // allowed.
    if (!szFileName || !*szFileName || strlen(szFileName) > 32 || ulFileSize > 65536) return SAR_INVALIDPARAMERR;
    auto& files = st.App(h->m_dev, h->m_app)->m_files;
    if (files.count(szFileName)) return SAR_FILE_ALREADY_EXIST;
    // The file gets its full size now, filled with zeros. SKF_WriteFile never makes it longer.
    files[szFileName] = Bytes(ulFileSize, 0);
    return SAR_OK;
}

ULONG SKF_DeleteFile(HAPPLICATION hApplication, LPSTR szFileName)
{
    SOFTSKF_ENTER(st, "SKF_DeleteFile");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    // The erase call returns how many entries it removed, so 0 means there was no such file.
    return st.App(h->m_dev, h->m_app)->m_files.erase(Text(szFileName)) ? SAR_OK : SAR_FILE_NOT_EXIST;
}

ULONG SKF_EnumFiles(HAPPLICATION hApplication, LPSTR szFileList, ULONG* pulSize)
{
    SOFTSKF_ENTER(st, "SKF_EnumFiles");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    std::vector<std::string> names;
    for (auto& f : st.App(h->m_dev, h->m_app)->m_files) names.push_back(f.first);
    return WriteNameList(names, szFileList, pulSize);
}

ULONG SKF_GetFileInfo(HAPPLICATION hApplication, LPSTR szFileName, FILEATTRIBUTE* pFileInfo)
{
    SOFTSKF_ENTER(st, "SKF_GetFileInfo");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    auto& files = st.App(h->m_dev, h->m_app)->m_files;
    auto it = files.find(Text(szFileName));
    if (it == files.end()) return SAR_FILE_NOT_EXIST;
    if (!pFileInfo) return SAR_INVALIDPARAMERR;
    memset(pFileInfo, 0, sizeof(*pFileInfo));
    snprintf(pFileInfo->FileName, sizeof(pFileInfo->FileName), "%s", it->first.c_str());
    pFileInfo->FileSize = static_cast<ULONG>(it->second.size());
    // Rights are not kept per file, so every file reports access for anyone.
    pFileInfo->ReadRights = SECURE_ANYONE_ACCOUNT;
    pFileInfo->WriteRights = SECURE_ANYONE_ACCOUNT;
    return SAR_OK;
}

ULONG SKF_ReadFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, ULONG ulSize, BYTE* pbOutData,
                   ULONG* pulOutLen)
{
    SOFTSKF_ENTER(st, "SKF_ReadFile");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    auto& files = st.App(h->m_dev, h->m_app)->m_files;
    auto it = files.find(Text(szFileName));
    if (it == files.end()) return SAR_FILE_NOT_EXIST;
    // An offset equal to the size is allowed and reads 0 bytes. Larger ones must be refused here,
    // or the unsigned subtraction below would wrap to a huge length.
    if (!pbOutData || !pulOutLen || ulOffset > it->second.size()) return SAR_INVALIDPARAMERR;
    // Reads past the end are shortened: offset 90 and size 20 in a file of 100 bytes give 10.
    ULONG n = std::min<ULONG>(ulSize, static_cast<ULONG>(it->second.size()) - ulOffset);
    // Compared after shortening, so the buffer only needs room for the bytes that exist.
    if (n > *pulOutLen) return SAR_BUFFER_TOO_SMALL;
    memcpy(pbOutData, it->second.data() + ulOffset, n);
    *pulOutLen = n;
    return SAR_OK;
}

ULONG SKF_WriteFile(HAPPLICATION hApplication, LPSTR szFileName, ULONG ulOffset, BYTE* pbData, ULONG ulSize)
{
    SOFTSKF_ENTER(st, "SKF_WriteFile");
    CHandle* h = st.Find(hApplication, kApp);
    if (!h) return SAR_INVALIDHANDLEERR;
    auto& files = st.App(h->m_dev, h->m_app)->m_files;
    auto it = files.find(Text(szFileName));
    if (it == files.end()) return SAR_FILE_NOT_EXIST;
    // Unlike a read, a write past the end is refused whole: with 100 bytes and offset 90, 20
    // exceeds the remaining 10 and nothing is written. Comparing with the remainder avoids a sum
    // of offset and size that could overflow.
    if (!pbData || ulOffset > it->second.size() || ulSize > it->second.size() - ulOffset)
        return SAR_INVALIDPARAMERR;
    memcpy(it->second.data() + ulOffset, pbData, ulSize);
    return SAR_OK;
}

ULONG SKF_CloseHandle(HANDLE hHandle)
{
    SOFTSKF_ENTER(st, "SKF_CloseHandle");
    auto* h = static_cast<CHandle*>(hHandle);
    // Accepts key and digest handles only. Devices, applications and containers have their own
    // closing calls.
    if (!h || st.m_handles.count(h) == 0 || (h->m_kind != kSymKey && h->m_kind != kHash))
        return SAR_INVALIDHANDLEERR;
    st.Close(h);
    return SAR_OK;
}

}  // extern "C"
