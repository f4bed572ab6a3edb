# The embedded root certificates: generated at build time into the build tree (never
# committed) and compiled into qv_net. They come from the certificates the Debian
# ca-certificates package ships (Mozilla's list, one file per root), never from the
# host's trust store: /etc/ssl/certs/ca-certificates.crt also holds the roots an
# administrator added locally (/usr/local/share/ca-certificates), which must not end up in
# a program built on that host and run elsewhere.
set(QV_ROOT_CERTS_DIR "/usr/share/ca-certificates/mozilla" CACHE PATH
    "Folder of PEM root certificates (*.crt) embedded for override-os-certs")
file(GLOB QV_ROOT_CERTS_FILES CONFIGURE_DEPENDS "${QV_ROOT_CERTS_DIR}/*.crt")
if(NOT QV_ROOT_CERTS_FILES)
  message(FATAL_ERROR "No root certificate (*.crt) in ${QV_ROOT_CERTS_DIR}: install "
                      "ca-certificates, or set QV_ROOT_CERTS_DIR to a folder of PEM files")
endif()
set(QV_ROOT_CERTS_CPP ${CMAKE_BINARY_DIR}/generated/net/root_certs_bundle.cpp)
add_custom_command(
  OUTPUT ${QV_ROOT_CERTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${QV_ROOT_CERTS_DIR} -DOUT=${QV_ROOT_CERTS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/gen_root_certs.cmake
  DEPENDS ${QV_ROOT_CERTS_FILES} ${CMAKE_SOURCE_DIR}/cmake/gen_root_certs.cmake
  COMMENT "Embedding root certificates from ${QV_ROOT_CERTS_DIR}")
target_sources(qv_net PRIVATE ${QV_ROOT_CERTS_CPP})
