/* High-availability state and the version text. */
#include "ike_module.h"

/* Holds one process-wide availability state, read and written through plain accessors without a
   lock, and builds the version text. It starts as VRRP_STATUS_INACTIVE. */
computer_state_e g_computer_state = VRRP_STATUS_INACTIVE;

computer_state_e get_computer_state(void)
{
    return g_computer_state;
}

void set_computer_state(computer_state_e computer_state)
{
    g_computer_state = computer_state;
}

/* Makes this node master unconditionally; no peer is consulted. */
int process_computer_state(void)
{
    g_computer_state = VRRP_STATUS_MASTER;
    return 0;
}

void ha_process(unsigned char msg_type, void* p_data)
{
    /* no peer node to synchronise with in this system */
    (void)msg_type;
    (void)p_data;
}

static char s_ike_module_version[] = "Version: 1.0.0, compile at " __DATE__ " " __TIME__ "\n"
                                     "ike      \n"
                                     "event    \n"
                                     "pal      \n";

/* Returns the static array itself, so the caller must not free it. */
char* ike_module_common_version(void)
{
    return s_ike_module_version;
}
