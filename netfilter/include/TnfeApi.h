/* Filter exports of the network filter library: permits in the filter
 * OUTPUT chain of iptables and ip6tables, the network cut and restore, and
 * the name-server permits. */
#ifndef TNFE_TNFEAPI_H
#define TNFE_TNFEAPI_H

#include <qg_export.h>

#include <pthread.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct _st_TNFE_NetRule {
    char szOwnerID[128];
    char szSourceIp[48];
    char szSourceMask[48];
    char szDestIp[48];
    char szDestMask[48];
    uint8_t nSrcMaskLen;
    uint8_t nDestMaskLen;
    uint8_t ip_protocol;
    uint8_t ipVersion;
    uint16_t nSourceStartPort;
    uint16_t nSourceEndPort;
    uint16_t nDestStartPort;
    uint16_t nDestEndPort;
    uint32_t ifindex;
    uint8_t ucCtlType;
    uint8_t resv[3];
} TNFE_NETRULE;

typedef struct _st_TNFE_NetDevInfo {
    int state; /* 1: cut by the last TNFE_DisableNetWork */
    char name[64];
} TNFE_NET_DEV_INFO;

#define TNFE_ERR_BASE ((int)0xFFFD0000)
#define TNFE_ERR_NOT_INIT (TNFE_ERR_BASE + 1)     /* -196607 */
#define TNFE_ERR_BAD_RULE (TNFE_ERR_BASE + 2)     /* -196606 */
#define TNFE_ERR_FLUSH (TNFE_ERR_BASE + 3)        /* -196605 */
#define TNFE_ERR_LIST (TNFE_ERR_BASE + 4)         /* -196604 */
#define TNFE_ERR_DISABLE (TNFE_ERR_BASE + 5)      /* -196603 */
#define TNFE_ERR_RULE_LISTED (TNFE_ERR_BASE + 6)  /* -196602 */

QG_EXPORT extern pthread_mutex_t gs_stTNFELock;

QG_EXPORT int TNFE_Init(void);
QG_EXPORT int TNFE_AddNetRule(TNFE_NETRULE* rule);
QG_EXPORT int TNFE_AddNetRuleList(TNFE_NETRULE* rules, int count);
/* Permits the rules not yet listed, remembered as TNFE_AddNetRule's, with
 * one iptables-restore run per IP version (one at a time when that fails);
 * a bad record is skipped and makes the result TNFE_ERR_BAD_RULE. */
QG_EXPORT int TNFE_AddNetRuleBatch(TNFE_NETRULE* rules, int count);
QG_EXPORT int TNFE_DelNetRule(TNFE_NETRULE* rule);
QG_EXPORT int TNFE_CleanNetRule(void);
QG_EXPORT int TNFE_AddRedirectRule(TNFE_NETRULE* rule);
QG_EXPORT int TNFE_AddRedirectRuleList(TNFE_NETRULE* rules, int count);
QG_EXPORT int TNFE_DelRedirectRule(TNFE_NETRULE* rule);
QG_EXPORT int TNFE_CleanRedirectRule(void);
QG_EXPORT int TNFE_DisableNetWork(void);
QG_EXPORT int TNFE_EnableNetWork(void);
QG_EXPORT int TNFE_Finish(void);
QG_EXPORT int TNFE_PermitDNS(void);
QG_EXPORT int TNFE_CreatRuleChain(void);

#ifdef __cplusplus
}
#endif

#endif
