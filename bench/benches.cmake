# Benchmark programs, one line per topic.
vek_add_bench(bench_memory ${CMAKE_CURRENT_LIST_DIR}/bench_memory.cpp)
vek_add_bench(bench_typedarrays ${CMAKE_CURRENT_LIST_DIR}/bench_typedarrays.cpp)
vek_add_bench(bench_sort ${CMAKE_CURRENT_LIST_DIR}/bench_sort.cpp)
vek_add_bench(bench_queues ${CMAKE_CURRENT_LIST_DIR}/bench_queues.cpp)
vek_add_bench(bench_json ${CMAKE_CURRENT_LIST_DIR}/bench_json.cpp)
vek_add_bench(bench_image ${CMAKE_CURRENT_LIST_DIR}/bench_image.cpp)
vek_add_bench(bench_csv ${CMAKE_CURRENT_LIST_DIR}/bench_csv.cpp)
vek_add_bench(bench_numpy ${CMAKE_CURRENT_LIST_DIR}/bench_numpy.cpp)
