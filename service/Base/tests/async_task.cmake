# The asynchronous task pool.
qg_add_gtest(qgsvc_async_task_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AsyncTaskTest.cpp
    LIBS qgsvc_base qg_testing
    LABELS threads)
