/* Core types of the browser plug-in interface: instances, windows, streams,
 * error codes and the variables exchanged through the GetValue calls. */
#ifndef QG_NPAPI_H
#define QG_NPAPI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The version fields of the function tables pack both numbers, major in the high byte and minor in
   the low one: 0 and 27 give 27. */
#define NP_VERSION_MAJOR 0
#define NP_VERSION_MINOR 27

/* One byte wide, and a different type from the C bool used by the scripting calls. */
typedef unsigned char NPBool;
typedef int16_t NPError;
typedef int16_t NPReason;
typedef char* NPMIMEType;

/* One plug-in instance: pdata belongs to the plug-in, ndata to the browser. */
typedef struct _NPP {
    void* pdata;
    void* ndata;
} NPP_t;
typedef NPP_t* NPP;

/* State a plug-in leaves behind when an instance is destroyed and may get back when the page is
   opened again. The browser frees buf, so it must come from the browser's memalloc. */
typedef struct _NPSavedData {
    int32_t len;
    void* buf;
} NPSavedData;

/* Edges, not a width and height, in the order top, left, bottom, right. */
typedef struct _NPRect {
    uint16_t top;
    uint16_t left;
    uint16_t bottom;
    uint16_t right;
} NPRect;

typedef enum {
    NPWindowTypeWindow = 1,
    NPWindowTypeDrawable
} NPWindowType;

typedef struct _NPWindow {
    void* window; /* native window (an X window id under XEmbed) */
    int32_t x;
    int32_t y;
    uint32_t width;
    uint32_t height;
    NPRect clipRect;
    void* ws_info;
    NPWindowType type;
} NPWindow;

typedef struct _NPStream {
    void* pdata;
    void* ndata;
    const char* url;
    /* Stream length in bytes, or 0 when it is not known in advance. */
    uint32_t end;
    uint32_t lastmodified;
    /* The pointer given to geturlnotify or posturlnotify for this request, otherwise null. */
    void* notifyData;
    const char* headers;
} NPStream;

typedef struct _NPByteRange {
    /* A negative offset counts back from the end of the stream. */
    int32_t offset;
    uint32_t length;
    /* Null ends the list. */
    struct _NPByteRange* next;
} NPByteRange;

typedef struct _NPFullPrint {
    /* Set by the plug-in to say it has printed the page itself. */
    NPBool pluginPrinted;
    NPBool printOne;
    void* platformPrint;
} NPFullPrint;

typedef struct _NPEmbedPrint {
    NPWindow window;
    void* platformPrint;
} NPEmbedPrint;

typedef struct _NPPrint {
    /* Selects the union member: NP_FULL goes with fullPrint, NP_EMBED with embedPrint. */
    uint16_t mode;
    union {
        NPFullPrint fullPrint;
        NPEmbedPrint embedPrint;
    } print;
} NPPrint;

/* Values the plug-in is asked for (NPP_GetValue, NP_GetValue). */
typedef enum {
    /* These numbers are part of the binary interface, gaps included, so existing values must not
       be renumbered. */
    NPPVpluginNameString = 1,
    NPPVpluginDescriptionString = 2,
    NPPVpluginWindowBool = 3,
    NPPVpluginTransparentBool = 4,
    NPPVjavaClass = 5,
    NPPVpluginWindowSize = 6,
    NPPVpluginTimerInterval = 7,
    NPPVpluginScriptableInstance = 10,
    NPPVpluginScriptableIID = 11,
    NPPVjavascriptPushCallerBool = 12,
    NPPVpluginKeepLibraryInMemory = 13,
    NPPVpluginNeedsXEmbed = 14,
    NPPVpluginScriptableNPObject = 15
} NPPVariable;

/* Values the plug-in asks the browser for (NPN_GetValue). */
typedef enum {
    NPNVxDisplay = 1,
    NPNVxtAppContext = 2,
    NPNVnetscapeWindow = 3,
    NPNVjavascriptEnabledBool = 4,
    NPNVasdEnabledBool = 5,
    NPNVisOfflineBool = 6,
    NPNVToolkit = 13,
    NPNVSupportsXEmbedBool = 14,
    /* The object comes back already retained; the plug-in releases it when done. */
    NPNVWindowNPObject = 15,
    NPNVPluginElementNPObject = 16
} NPNVariable;

#define NP_EMBED 1
#define NP_FULL 2

/* Ways to deliver a stream, chosen by the plug-in through the stype argument of newstream. */
#define NP_NORMAL 1
#define NP_SEEK 2
#define NP_ASFILE 3
#define NP_ASFILEONLY 4

#define NPERR_NO_ERROR 0
#define NPERR_GENERIC_ERROR 1
#define NPERR_INVALID_INSTANCE_ERROR 2
#define NPERR_INVALID_FUNCTABLE_ERROR 3
#define NPERR_MODULE_LOAD_FAILED_ERROR 4
#define NPERR_OUT_OF_MEMORY_ERROR 5
#define NPERR_INVALID_PLUGIN_ERROR 6
#define NPERR_INVALID_PLUGIN_DIR_ERROR 7
#define NPERR_INCOMPATIBLE_VERSION_ERROR 8
#define NPERR_INVALID_PARAM 9
#define NPERR_INVALID_URL 10
#define NPERR_FILE_NOT_FOUND 11
#define NPERR_NO_DATA 12
#define NPERR_STREAM_NOT_SEEKABLE 13

#define NPRES_DONE 0
#define NPRES_NETWORK_ERR 1
#define NPRES_USER_BREAK 2

#ifdef __cplusplus
}
#endif

#endif
