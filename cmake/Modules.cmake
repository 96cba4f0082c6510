# vorhal_add_module(NAME DIR DEPS...): one static library per source folder. Sources are
# picked up by glob so that adding a unit needs no edit here; tests live under tests/.
function(vorhal_add_module name dir)
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
  if(NOT _srcs)
    # A layer that has no units yet still links through to the layers below it.
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
    return()
  endif()
  add_library(${name} STATIC ${_srcs})
  target_link_libraries(${name} PUBLIC ${ARGN} PRIVATE vorhal_warnings)
endfunction()

# vorhal_add_tests(NAME DIR DEPS...): one GoogleTest executable per test folder.
function(vorhal_add_tests name dir)
  if(NOT VORHAL_TESTS)
    return()
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${name} ${_srcs})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main vorhal_warnings)
  target_compile_definitions(${name} PRIVATE
    VORHAL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VORHAL_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VORHAL_TESTDATA_DIR="${PROJECT_SOURCE_DIR}/third_party/testdata")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "VORHAL_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()
