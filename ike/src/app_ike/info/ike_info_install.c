/*
 * Plugs the informational exchange into the connection layer as one exchange handler and two
 * sender callbacks, and the mode-config handler beside it.
 */
#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/modecfg/ike_mode_config.h"

/* Fits send_notify_ex to the callback's signature; with no child the NOTIFY has no SPI. */
static vkr_i32_t ike_info_send_ph1_notify(ike_conn_t* p_ike_conn, vkr_u16_t type)
{
    return send_notify_ex(p_ike_conn, NULL, (notify_type_e)type);
}

void ike_info_install(void)
{
    ike_conn_set_exchange_handler(IKE_EXCH_INFORMATIONAL, ike_info_exchange);
    ike_conn_set_dpd_sender(install_send_dpd_info);
    ike_conn_set_notify_sender(ike_info_send_ph1_notify);
}

void ike_info_uninstall(void)
{
    ike_conn_set_exchange_handler(IKE_EXCH_INFORMATIONAL, NULL);
    ike_conn_set_dpd_sender(NULL);
    ike_conn_set_notify_sender(NULL);
}

void ike_mode_config_install(void)
{
    ike_conn_set_exchange_handler(IKE_EXCH_TRANSACTION, ike_mode_config_exchange);
}
