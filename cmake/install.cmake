# Installation (GNUInstallDirs) and the Debian package (CPack DEB, `make package`).
#
# Manual pages and bash completion are generated at build time from the programs' own
# option tables (the hidden --usage-json option), so they cannot drift from --help.
#
# Whatever the build's install prefix, the package installs to /usr and /etc: CPack runs
# the install rules with the prefix /usr into its staging folder. So every path that
# depends on the prefix (the configuration folder, the unit's ExecStart) is worked out
# when the rules run (cmake/install_system_files.cmake), not when the build is configured.
include(GNUInstallDirs)

find_package(Python3 COMPONENTS Interpreter)
find_program(QV_GZIP gzip REQUIRED)
set(QV_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the service unit is installed, relative to the install prefix")
set(QV_HELPER_DIR "${CMAKE_INSTALL_LIBEXECDIR}/qv-docdb-query")

# Compressed as Debian wants documentation: best compression, no name or time stamp in
# the header (the same bytes on every build).
function(qv_gzip out in)
  add_custom_command(OUTPUT ${out}
    COMMAND sh -c "\"$0\" -9nc \"$1\" >\"$2\"" ${QV_GZIP} ${in} ${out}
    DEPENDS ${in} VERBATIM)
endfunction()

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
    qv_gzip(${man}.gz ${man})
    list(APPEND QV_GENERATED_DOCS ${man}.gz ${completion})
    install(FILES ${man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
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
endif()

# The service unit, the example configuration with the environment file for the token
# (conffiles in the package) and the logrotate rule: their folders follow the prefix the
# rules run with.
install(CODE "
  set(QV_SOURCE_DIR \"${CMAKE_SOURCE_DIR}\")
  set(QV_BINARY_DIR \"${CMAKE_BINARY_DIR}\")
  set(QV_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(QV_SYSCONFDIR \"${CMAKE_INSTALL_SYSCONFDIR}\")
  set(QV_SYSTEMD_UNIT_DIR \"${QV_SYSTEMD_UNIT_DIR}\")
  include(\"${CMAKE_SOURCE_DIR}/cmake/install_system_files.cmake\")
")

# Debian's documentation files: the copyright notice and the package's changelog
# (compressed; a package without a Debian revision keeps it as changelog.gz).
set(QV_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
qv_gzip(${QV_CHANGELOG_GZ} ${CMAKE_SOURCE_DIR}/packaging/debian/changelog)
add_custom_target(changelog ALL DEPENDS ${QV_CHANGELOG_GZ})
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
              ${QV_CHANGELOG_GZ}
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME qv-docdb-query)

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
# adduser --comment: 3.130; deb-systemd-helper's purge of recorded symlinks: 1.54.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser (>= 3.130), libcap2-bin, init-system-helpers (>= 1.54~)")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The install rules run as `DESTDIR=<staging> cmake --install --prefix /usr`.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX "/usr")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)

# Paths inside the package, for the control files.
set(QV_PKG_CONFIG_DIR "/etc/quorvane")
set(QV_PKG_HELPER_PATH "/usr/${QV_HELPER_DIR}/qv-dump")
set(QV_PKG_DIR ${CMAKE_BINARY_DIR}/packaging/debian)
file(GENERATE OUTPUT ${QV_PKG_DIR}/conffiles CONTENT
     "${QV_PKG_CONFIG_DIR}/qv-docdb-query.conf\n${QV_PKG_CONFIG_DIR}/qv-docdb-query.env\n/etc/logrotate.d/qv-docdb-query\n")
foreach(script postinst prerm postrm)
  configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/${script}.in ${QV_PKG_DIR}/${script}
                 @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                 GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${QV_PKG_DIR}/conffiles ${QV_PKG_DIR}/postinst ${QV_PKG_DIR}/prerm ${QV_PKG_DIR}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
