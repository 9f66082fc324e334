# Fuzz targets, one line per file reader.
vek_add_fuzzer(fuzz_csv ${CMAKE_CURRENT_LIST_DIR}/fuzz_csv.cpp)
vek_add_fuzzer(fuzz_unzip ${CMAKE_CURRENT_LIST_DIR}/fuzz_unzip.cpp)
vek_add_fuzzer(fuzz_npy ${CMAKE_CURRENT_LIST_DIR}/fuzz_npy.cpp)
vek_add_fuzzer(fuzz_rawmatrix ${CMAKE_CURRENT_LIST_DIR}/fuzz_rawmatrix.cpp)
