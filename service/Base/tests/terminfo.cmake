qg_add_gtest(qgsvc_terminfo_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/TerminalInfoTest.cpp
    LIBS qgsvc_base qg_testing)
qg_add_gtest(qgsvc_nicid_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/NicIdTest.cpp
    LIBS qgsvc_base qg_testing
    NAMESPACE net)
