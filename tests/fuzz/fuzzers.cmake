# Fuzz targets, one line per file reader.
vek_add_fuzzer(fuzz_json ${CMAKE_CURRENT_LIST_DIR}/fuzz_json.cpp)
vek_add_fuzzer(fuzz_csv ${CMAKE_CURRENT_LIST_DIR}/fuzz_csv.cpp)
vek_add_fuzzer(fuzz_unzip ${CMAKE_CURRENT_LIST_DIR}/fuzz_unzip.cpp)
