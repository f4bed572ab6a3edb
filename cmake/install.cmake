# Installation (GNUInstallDirs) and the Debian package (CPack DEB, `make package`).
#
# Manual pages and bash completion are generated at build time from the programs' own
# option tables (the hidden --usage-json option), so they cannot drift from --help.
include(GNUInstallDirs)

find_package(Python3 COMPONENTS Interpreter)
set(QV_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the service unit is installed, relative to the install prefix")
set(QV_HELPER_DIR "${CMAKE_INSTALL_LIBEXECDIR}/qv-docdb-query")
set(QV_CONFIG_DIR "${CMAKE_INSTALL_FULL_SYSCONFDIR}/quorvane")

set(QV_DOC_PROGRAMS qv-docdb-query)
if(TARGET qv-inspect)
  list(APPEND QV_DOC_PROGRAMS qv-inspect)
endif()

set(QV_GENERATED_DOCS "")
if(Python3_FOUND AND NOT CMAKE_CROSSCOMPILING)
  foreach(prog ${QV_DOC_PROGRAMS})
    if(prog STREQUAL "qv-docdb-query")
      set(section 8)
    else()
      set(section 1)
    endif()
    set(man ${CMAKE_BINARY_DIR}/doc/${prog}.${section})
    set(completion ${CMAKE_BINARY_DIR}/doc/${prog}.bash-completion)
    add_custom_command(
      OUTPUT ${man} ${completion}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/doc
      COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tools/gen_docs.py
              --program $<TARGET_FILE:${prog}>
              --template ${CMAKE_SOURCE_DIR}/packaging/man/${prog}.${section}.in
              --section ${section} --man ${man} --completion ${completion}
      DEPENDS ${prog} ${CMAKE_SOURCE_DIR}/tools/gen_docs.py
              ${CMAKE_SOURCE_DIR}/packaging/man/${prog}.${section}.in
      COMMENT "Manual page and completion of ${prog}"
      VERBATIM)
    list(APPEND QV_GENERATED_DOCS ${man} ${completion})
    install(FILES ${man} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
    install(FILES ${completion} DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
            RENAME ${prog})
  endforeach()
  add_custom_target(docs ALL DEPENDS ${QV_GENERATED_DOCS})
else()
  message(STATUS "python3 not found: no manual pages or shell completion")
endif()

# Programs: the agent is a system daemon (sbin, section 8), qv-inspect a user tool, the
# capture helper a private program the agent starts (libexec).
install(TARGETS qv-docdb-query RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
if(TARGET qv-inspect)
  install(TARGETS qv-inspect RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET qv-dump)
  install(TARGETS qv-dump RUNTIME DESTINATION ${QV_HELPER_DIR})
  set(QV_HELPER_PATH "${CMAKE_INSTALL_PREFIX}/${QV_HELPER_DIR}/qv-dump")
else()
  set(QV_HELPER_PATH "")
endif()

# Example configuration (a conffile in the package) and the service unit with its
# environment file for the token.
set(QV_SBIN_PATH "${CMAKE_INSTALL_FULL_SBINDIR}")
# The unit names the agent at /usr/sbin; another prefix gets its own path.
file(READ ${CMAKE_SOURCE_DIR}/packaging/qv-docdb-query.service QV_UNIT_TEXT)
string(REPLACE "/usr/sbin/" "${QV_SBIN_PATH}/" QV_UNIT_TEXT "${QV_UNIT_TEXT}")
file(WRITE ${CMAKE_BINARY_DIR}/packaging/qv-docdb-query.service "${QV_UNIT_TEXT}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_SOURCE_DIR}/packaging/qv-docdb-query.service)
install(FILES ${CMAKE_BINARY_DIR}/packaging/qv-docdb-query.service
        DESTINATION ${QV_SYSTEMD_UNIT_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/qv-docdb-query.conf
        DESTINATION ${QV_CONFIG_DIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/qv-docdb-query.env
        DESTINATION ${QV_CONFIG_DIR} PERMISSIONS OWNER_READ OWNER_WRITE)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The Debian package.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "qv-docdb-query")
set(CPACK_PACKAGE_VERSION "1.9.189")
set(CPACK_PACKAGE_VENDOR "Quorvane")
set(CPACK_PACKAGE_CONTACT "Quorvane packaging <packaging@quorvane.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "passive query monitoring agent for MongoDB-protocol databases")
# The summary line comes from CPACK_PACKAGE_DESCRIPTION_SUMMARY; CPack indents the body.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "qv-docdb-query runs on a MongoDB or Amazon DocumentDB host, captures the
database's TCP traffic with libpcap, decodes the wire protocol and turns every
operation into a query event with a normalized digest. It sends per-second
query metrics to the local qv-aggregator agent.

The package also ships qv-inspect, which prints the query events of a capture
file, and a systemd service that runs the agent under its own system user.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "net")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://quorvane.com/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser, libcap2-bin")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

set(QV_PKG_DIR ${CMAKE_BINARY_DIR}/packaging/debian)
file(GENERATE OUTPUT ${QV_PKG_DIR}/conffiles CONTENT
     "${QV_CONFIG_DIR}/qv-docdb-query.conf\n${QV_CONFIG_DIR}/qv-docdb-query.env\n")
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${QV_PKG_DIR}/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QV_PKG_DIR}/conffiles ${QV_PKG_DIR}/postinst ${QV_PKG_DIR}/prerm ${QV_PKG_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
