# Fuzz targets, one line per file reader.
vek_add_fuzzer(fuzz_json ${CMAKE_CURRENT_LIST_DIR}/fuzz_json.cpp)
