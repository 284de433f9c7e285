qg_add_gtest(qgsvc_netutils_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/NetUtilsTest.cpp
    LIBS qgsvc_base)
qg_add_gtest(qgsvc_ping_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/PingTest.cpp
    LIBS qgsvc_base qg_testing
    NAMESPACE net
    ENV QG_ICMP_PEER=${CMAKE_CURRENT_LIST_DIR}/peers/icmp_responder.py)
