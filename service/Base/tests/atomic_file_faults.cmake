# The atomic file writer when a late step of its save fails: a full disk, a
# refused rename, a failing sync or close (a private mount namespace).
qg_add_gtest(qgsvc_atomic_file_faults_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/AtomicFileLateFailureTest.cpp
    LIBS qgsvc_atomic_file qg_testing
    NAMESPACE mount)
