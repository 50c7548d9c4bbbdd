# vl_add_area(NAME DEPS ...): the static library vl_NAME from every .cpp under src/NAME.
# Includes are taken from the src root ("storage/vhd.h"); DEPS are other vl_* targets or
# imported third-party targets.
set_property(GLOBAL PROPERTY VL_AREAS "")

function(vl_add_area name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp ${CMAKE_SOURCE_DIR}/src/${name}/*.c)
  if(_srcs)
    add_library(vl_${name} STATIC ${_srcs})
    target_include_directories(vl_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vl_${name} PUBLIC ${A_DEPS} Threads::Threads)
  else()
    add_library(vl_${name} INTERFACE)
    target_include_directories(vl_${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(vl_${name} INTERFACE ${A_DEPS} Threads::Threads)
  endif()
  set_property(GLOBAL APPEND PROPERTY VL_AREAS vl_${name})
endfunction()

# vl_add_tests(NAME DEPS ...): one GoogleTest executable vl_test_NAME from tests/NAME/*.cpp.
function(vl_add_tests name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(vl_test_${name} ${_srcs} ${CMAKE_SOURCE_DIR}/tests/support/openssl_exit.cpp)
  target_include_directories(vl_test_${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(vl_test_${name} PRIVATE ${A_DEPS} OpenSSL::Crypto GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(vl_test_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(vl_test_${name} PRIVATE
    VL_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(vl_test_${name} DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "VL_SOURCE_DIR=${CMAKE_SOURCE_DIR};VL_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
