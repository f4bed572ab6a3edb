# Run by the install rules (cmake/install.cmake): installs the service unit, the
# configuration files and the logrotate rule. It runs when the rules run, so the folders
# follow the prefix of that run (`cmake --install --prefix`, or /usr when CPack builds the
# package) and not the prefix the build was configured with.
#
# In: QV_SOURCE_DIR, QV_BINARY_DIR, QV_SBINDIR, QV_SYSCONFDIR, QV_SYSTEMD_UNIT_DIR.

# The configuration folder, as GNUInstallDirs places it: /etc for the /usr prefix,
# /etc/opt/... for /opt/..., else under the prefix.
if(IS_ABSOLUTE "${QV_SYSCONFDIR}")
  set(etc "${QV_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/(usr/?)?$")
  set(etc "/${QV_SYSCONFDIR}")
elseif(CMAKE_INSTALL_PREFIX MATCHES "^/opt/")
  set(etc "/etc${CMAKE_INSTALL_PREFIX}")
else()
  set(etc "${CMAKE_INSTALL_PREFIX}/${QV_SYSCONFDIR}")
endif()
string(REGEX REPLACE "/+$" "" prefix "${CMAKE_INSTALL_PREFIX}")

# The unit names the agent at /usr/sbin and its files under /etc/quorvane; another
# prefix gets its own paths.
file(READ "${QV_SOURCE_DIR}/packaging/qv-docdb-query.service" unit)
string(REPLACE "/usr/sbin/" "${prefix}/${QV_SBINDIR}/" unit "${unit}")
string(REPLACE "/etc/quorvane/" "${etc}/quorvane/" unit "${unit}")
set(staged "${QV_BINARY_DIR}/packaging/install")
file(WRITE "${staged}/qv-docdb-query.service" "${unit}")

if(IS_ABSOLUTE "${QV_SYSTEMD_UNIT_DIR}")
  set(unit_dir "${QV_SYSTEMD_UNIT_DIR}")
else()
  set(unit_dir "${prefix}/${QV_SYSTEMD_UNIT_DIR}")
endif()
file(INSTALL DESTINATION "${unit_dir}" TYPE FILE FILES "${staged}/qv-docdb-query.service")
file(INSTALL DESTINATION "${etc}/quorvane" TYPE FILE
     FILES "${QV_SOURCE_DIR}/packaging/qv-docdb-query.conf")
file(INSTALL DESTINATION "${etc}/quorvane" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE
     FILES "${QV_SOURCE_DIR}/packaging/qv-docdb-query.env")
file(INSTALL DESTINATION "${etc}/logrotate.d" TYPE FILE RENAME qv-docdb-query
     FILES "${QV_SOURCE_DIR}/packaging/qv-docdb-query.logrotate")
# The drop-in folder the agent reads after its main file, so an operator's settings live
# in files of their own and the shipped file stays untouched by upgrades.
file(MAKE_DIRECTORY "${staged}/qv-docdb-query.d")
file(INSTALL DESTINATION "${etc}/quorvane" TYPE DIRECTORY FILES "${staged}/qv-docdb-query.d")
