# Build information shown in the banner: version from the project, commit and
# time from the checkout and the clock (or SOURCE_DATE_EPOCH for reproducible builds).
find_package(Git QUIET)
set(BRIVANE_GIT_COMMIT "unknown")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _commit
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _commit)
    set(BRIVANE_GIT_COMMIT "${_commit}")
  endif()
endif()
# string(TIMESTAMP) takes SOURCE_DATE_EPOCH from the environment when it is set,
# so reproducible builds get the same text. -DBRIVANE_BUILD_TIME=unknown leaves the
# time out (the banner then shows the time the program runs).
if(NOT DEFINED BRIVANE_BUILD_TIME)
  string(TIMESTAMP BRIVANE_BUILD_TIME "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()
set(BRIVANE_TOOLCHAIN "${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION}")
string(TOLOWER "${CMAKE_SYSTEM_NAME}" _os)
set(_arch "${CMAKE_SYSTEM_PROCESSOR}")
if(_arch STREQUAL "x86_64")
  set(_arch "amd64")
elseif(_arch STREQUAL "aarch64")
  set(_arch "arm64")
endif()
set(BRIVANE_PLATFORM "${_os}/${_arch}")
