# Fuzz targets, one line per file reader.
vek_add_fuzzer(fuzz_json ${CMAKE_CURRENT_LIST_DIR}/fuzz_json.cpp)
vek_add_fuzzer(fuzz_csv ${CMAKE_CURRENT_LIST_DIR}/fuzz_csv.cpp)
vek_add_fuzzer(fuzz_unzip ${CMAKE_CURRENT_LIST_DIR}/fuzz_unzip.cpp)
vek_add_fuzzer(fuzz_vekReadAdjRel ${CMAKE_CURRENT_LIST_DIR}/fuzz_vekReadAdjRel.cpp)
vek_add_fuzzer(fuzz_vekReadAdjRelBinFile ${CMAKE_CURRENT_LIST_DIR}/fuzz_vekReadAdjRelBinFile.cpp)
vek_add_fuzzer(fuzz_vekReadKernel ${CMAKE_CURRENT_LIST_DIR}/fuzz_vekReadKernel.cpp)
vek_add_fuzzer(fuzz_vekReadLabeledSet ${CMAKE_CURRENT_LIST_DIR}/fuzz_vekReadLabeledSet.cpp)
