# The event runtime: threads and clock, poller, handlers, event bases.
qg_add_gtest(qgsvc_thread_clock_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/ThreadClockTest.cpp
    LIBS qgsvc_base qg_testing
    LABELS threads)
qg_add_gtest(qgsvc_poller_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/SelectEventPollTest.cpp
    LIBS qgsvc_base qg_testing)
qg_add_gtest(qgsvc_ep_command_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EpCommandTest.cpp
    LIBS qgsvc_base qg_testing)
qg_add_gtest(qgsvc_event_base_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/EpEventTest.cpp
    LIBS qgsvc_base qg_testing
    LABELS threads)
