# A second module built from a tiny description, for the tests of the shared type table and of the
# argument conversions. Test builds only.
vek_add_python_module(_pyvek_twin INTERFACE ${PROJECT_SOURCE_DIR}/tests/python/twin
                      SOURCES ${PROJECT_SOURCE_DIR}/tests/python/twin/twin.cpp)
target_include_directories(_pyvek_twin PRIVATE ${PROJECT_SOURCE_DIR}/tests/python/twin)
