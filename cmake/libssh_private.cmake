# libssh refuses channel openings only with "administratively prohibited"; the
# server wants the protocol's "unknown channel type" (reason 3). One C file,
# src/ssh/libssh_private.c, sends that packet itself with libssh's internal
# functions, so it must be compiled against the private headers of exactly the
# libssh that is linked, and linked with the static library (the shared one
# hides those symbols). The headers come from Debian's source package at
# configure time, are cached in the build directory and never committed.
option(BRIVANE_LIBSSH_PRIVATE "Refuse unknown channel types with reason 3 (needs libssh's private headers)" ON)
set(BRIVANE_LIBSSH_VERSION "0.10.6")

if(BRIVANE_LIBSSH_PRIVATE)
  if(NOT LIBSSH_VERSION STREQUAL BRIVANE_LIBSSH_VERSION)
    message(FATAL_ERROR "libssh ${LIBSSH_VERSION} is installed, but src/ssh/libssh_private.c is written "
      "against the private structures of libssh ${BRIVANE_LIBSSH_VERSION}. Check the structures it uses "
      "and update BRIVANE_LIBSSH_VERSION, or configure with -DBRIVANE_LIBSSH_PRIVATE=OFF.")
  endif()
  execute_process(
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/libssh-private.sh ${PROJECT_BINARY_DIR}/libssh-src ${BRIVANE_LIBSSH_VERSION}
    OUTPUT_VARIABLE BRIVANE_LIBSSH_PRIVATE_INCLUDE OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR NOT EXISTS "${BRIVANE_LIBSSH_PRIVATE_INCLUDE}/libssh/session.h")
    message(FATAL_ERROR "Could not fetch libssh ${BRIVANE_LIBSSH_VERSION}'s private headers "
      "(scripts/libssh-private.sh failed). Configure with -DBRIVANE_LIBSSH_PRIVATE=OFF to refuse "
      "unknown channel types with reason 1 instead.")
  endif()
  find_library(BRIVANE_LIBSSH_STATIC NAMES libssh.a REQUIRED)
  find_library(BRIVANE_GSSAPI NAMES gssapi_krb5 REQUIRED)
  add_library(brivane_libssh INTERFACE)
  target_include_directories(brivane_libssh INTERFACE ${LIBSSH_INCLUDE_DIRS})
  target_link_libraries(brivane_libssh INTERFACE ${BRIVANE_LIBSSH_STATIC} OpenSSL::Crypto ZLIB::ZLIB
    ${BRIVANE_GSSAPI} Threads::Threads)
  target_compile_definitions(brivane_libssh INTERFACE BRIVANE_LIBSSH_STATIC=1)
else()
  add_library(brivane_libssh INTERFACE)
  target_link_libraries(brivane_libssh INTERFACE PkgConfig::LIBSSH)
endif()
