# Every dependency is a Debian 12 package; scripts/deps.sh installs them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(CURL REQUIRED)
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
# yaml-cpp is the last C++ shared library the server would load; linked in
# statically (with the C++ runtime, see CMakeLists.txt) the process starts
# without loading and relocating any C++ shared library. Sanitizer builds keep
# the shared one.
find_library(YAMLCPP_STATIC NAMES libyaml-cpp.a)
if(YAMLCPP_STATIC AND NOT BRIVANE_SANITIZE)
  add_library(brivane_yaml_cpp INTERFACE)
  target_link_libraries(brivane_yaml_cpp INTERFACE ${YAMLCPP_STATIC})
  target_include_directories(brivane_yaml_cpp INTERFACE ${YAMLCPP_INCLUDE_DIRS})
else()
  add_library(brivane_yaml_cpp INTERFACE)
  target_link_libraries(brivane_yaml_cpp INTERFACE PkgConfig::YAMLCPP)
endif()
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
find_package(ZLIB REQUIRED)
if(BRIVANE_TESTS)
  find_package(GTest REQUIRED)
endif()
