# frim_module(name DEPS ...): a static library frim_<name> from every .cpp in the folder.
function(frim_module name)
  cmake_parse_arguments(M "" "" "DEPS;SOURCES" ${ARGN})
  if(M_SOURCES)
    set(srcs ${M_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  endif()
  add_library(frim_${name} STATIC ${srcs})
  target_include_directories(frim_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(frim_${name} PUBLIC ${M_DEPS})
endfunction()

# frim_test(name SOURCES ... DEPS ... [LABELS ...]): a GoogleTest binary whose cases ctest lists one by one.
# Tests run from the build directory and find the frim binary through FRIM_BIN.
function(frim_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(FRIM_SANITIZE AND NOT T_LABELS STREQUAL "unit")
    return()  # the sanitizer build runs the unit tests only
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} frim_testing GTest::gtest GTest::gmock GTest::gtest_main)
  if(TARGET frim_unit_tests)
    add_dependencies(frim_unit_tests ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    # One variable per property: discovery splits a list value into separate arguments,
    # which would leave FRIM_SOURCE_DIR unset.
    PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "FRIM_BIN=$<TARGET_FILE:frim>"
      ENVIRONMENT_MODIFICATION "FRIM_SOURCE_DIR=set:${PROJECT_SOURCE_DIR}")
  add_dependencies(${name} frim)
endfunction()
include(GoogleTest)
