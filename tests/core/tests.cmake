vek_add_test_program(test_core COMMA_LOCALE
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_null_paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMemory.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_allocation_failure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekTypedArrays.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekString.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekRegex.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekNumerical.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSort.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekSet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekList.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekBMap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekVoxelArray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekBoundingBox.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekGQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekHeap.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekFIFO.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekLIFO.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekIntQueue.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekLabeledSet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekCommon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekCommonText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDistanceFunctions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekJson.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekJsonDocument.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_whole_writes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_forks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_locales.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekCompression.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekCSV.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekNumPy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMatrix.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMatrixOps.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMatrixArithmetic.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekMSPS.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDir.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekFileSet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekDict.cpp
  ${CMAKE_CURRENT_LIST_DIR}/test_vekColor.cpp
)

# The library as a program sees it: the shared object, linked beside a host OpenBLAS whose thread
# count can be set. That is Debian's threaded build, taken from its own folder (and found there at
# run time through the program's run path) whatever the system's libopenblas.so.0 points at: the
# alternatives may select the serial build, whose thread setting does nothing, and pkg-config
# follows them.
find_library(HOST_OPENBLAS NAMES openblas PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread
             NO_DEFAULT_PATH REQUIRED)
find_path(HOST_OPENBLAS_INCLUDE cblas.h PATHS /usr/include/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread
          NO_DEFAULT_PATH REQUIRED)
# A host that loads the shared object with dlopen (tests/core/host_loads.cpp), which test_host_process
# runs for the cases where the library must not be loaded before the host's main.
add_executable(vek_host_loads ${CMAKE_CURRENT_LIST_DIR}/host_loads.cpp)
target_link_libraries(vek_host_loads PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
target_compile_options(vek_host_loads PRIVATE ${VEK_TEST_CODE_OPTIONS})
target_include_directories(vek_host_loads PRIVATE ${PROJECT_SOURCE_DIR}/tests)
# A host linked with the shared object as programs are (tests/core/host_exits.cpp), for the cases
# that need a process of their own: its exit handlers and globals, a closed standard stream, a timer.
add_executable(vek_host_exits ${CMAKE_CURRENT_LIST_DIR}/host_exits.cpp)
target_link_libraries(vek_host_exits PRIVATE vek Threads::Threads)
target_compile_options(vek_host_exits PRIVATE ${VEK_TEST_CODE_OPTIONS})
add_executable(test_host_process ${PROJECT_SOURCE_DIR}/tests/test_main.cpp ${CMAKE_CURRENT_LIST_DIR}/test_host_process.cpp)
add_dependencies(test_host_process vek_host_loads vek_host_exits)
target_link_libraries(test_host_process PRIVATE vek ${HOST_OPENBLAS} GTest::gtest Threads::Threads ${CMAKE_DL_LIBS})
target_include_directories(test_host_process PRIVATE ${HOST_OPENBLAS_INCLUDE})
target_compile_definitions(test_host_process PRIVATE
                           VEK_TEST_HOST_OPENBLAS_DIR="/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/openblas-pthread"
                           VEK_TEST_HOST_LOADS="$<TARGET_FILE:vek_host_loads>"
                           VEK_TEST_HOST_EXITS="$<TARGET_FILE:vek_host_exits>"
                           VEK_TEST_LIBRARY="$<TARGET_FILE:vek>")
target_compile_options(test_host_process PRIVATE ${VEK_TEST_CODE_OPTIONS})
target_include_directories(test_host_process PRIVATE ${PROJECT_SOURCE_DIR}/tests)
gtest_discover_tests(test_host_process DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                     PROPERTIES ENVIRONMENT "OMP_NUM_THREADS=2")
