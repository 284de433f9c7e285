#include "app_ike/conn/ike_conn_process.h"
#include "app_ike/info/ike_info.h"
#include "app_ike/modecfg/ike_mode_config.h"

void ike_info_install(void)
{
    ike_conn_set_exchange_handler(IKE_EXCH_INFORMATIONAL, ike_info_exchange);
    ike_conn_set_dpd_sender(install_send_dpd_info);
}

void ike_mode_config_install(void)
{
    ike_conn_set_exchange_handler(IKE_EXCH_TRANSACTION, ike_mode_config_exchange);
}
