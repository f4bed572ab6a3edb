# The embedded root certificates: generated at build time from the Debian
# ca-certificates bundle into the build tree (never committed) and compiled into qv_net.
set(QV_ROOT_CERTS_SOURCE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "PEM bundle of public root certificates embedded for override-os-certs")
set(QV_ROOT_CERTS_CPP ${CMAKE_BINARY_DIR}/generated/net/root_certs_bundle.cpp)
add_custom_command(
  OUTPUT ${QV_ROOT_CERTS_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${QV_ROOT_CERTS_SOURCE} -DOUT=${QV_ROOT_CERTS_CPP}
          -P ${CMAKE_SOURCE_DIR}/cmake/gen_root_certs.cmake
  DEPENDS ${QV_ROOT_CERTS_SOURCE} ${CMAKE_SOURCE_DIR}/cmake/gen_root_certs.cmake
  COMMENT "Embedding root certificates from ${QV_ROOT_CERTS_SOURCE}")
target_sources(qv_net PRIVATE ${QV_ROOT_CERTS_CPP})
