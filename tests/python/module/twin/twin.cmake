# A second module built from a tiny description, for the tests of the shared type table and of the
# argument conversions. Test builds only.
vek_add_python_module(_pyvek_twin INTERFACE ${CMAKE_CURRENT_LIST_DIR}
                      SOURCES ${CMAKE_CURRENT_LIST_DIR}/twin.cpp)
target_include_directories(_pyvek_twin PRIVATE ${CMAKE_CURRENT_LIST_DIR})
