# Where `cmake --install` (and so the Debian package, debian/rules) puts the
# system: the programs and libraries together in /usr/lib/lumarkin, where the
# units and the scripts name them; the sockets module in
# /usr/<libdir>/lumarkin, which the preload line /usr/$LIB/lumarkin/winsock.dll
# names (the loader's $LIB is lib/<multiarch> on Debian); the configuration
# program started by /usr/bin/lumarkin; lumarkin-supervise, which sets up the
# supervised accounts from these installed files; the units; lumarkin-report
# in /usr/bin, and lumarkin-policy there as a link to the one beside the
# programs.
include(GNUInstallDirs)
set(LUMARKIN_INSTALL_PROGRAMS_DIR lib/lumarkin)
# The loader's $LIB: lib/<multiarch> where the compiler names one (Debian),
# whatever the prefix the build was configured with (debian/rules may install
# a build made for another prefix).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(LUMARKIN_INSTALL_MODULE_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/lumarkin)
else()
  set(LUMARKIN_INSTALL_MODULE_DIR ${CMAKE_INSTALL_LIBDIR}/lumarkin)
endif()
set(LUMARKIN_INSTALL_UNITS_DIR lib/systemd/system)

set(lumarkin_installed_programs timbrelo zanderyl varnosk winhold lumarkin-supervised lumarkin-settings
    lumarkin-policy lumarkin-failmail gateway palovern winstart windir)
if(LUMARKIN_BUILD_CONFIG)
  list(APPEND lumarkin_installed_programs queldar winfetch)
endif()
install(TARGETS ${lumarkin_installed_programs}
        RUNTIME DESTINATION ${LUMARKIN_INSTALL_PROGRAMS_DIR}
        LIBRARY DESTINATION ${LUMARKIN_INSTALL_PROGRAMS_DIR})
install(TARGETS winsock LIBRARY DESTINATION ${LUMARKIN_INSTALL_MODULE_DIR} PERMISSIONS
        OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The supervised accounts' scripts as the build configured them, and the
# files they call; empty-browser-caches.sh serves the per-user install too.
install(PROGRAMS ${LUMARKIN_SUPERVISED_DIR}/lumarkin-rules.sh ${LUMARKIN_SUPERVISED_DIR}/lumarkin-trust.sh
                 ${CMAKE_SOURCE_DIR}/scripts/user-namespaces.sh
                 ${CMAKE_SOURCE_DIR}/scripts/empty-browser-caches.sh
                 ${CMAKE_SOURCE_DIR}/scripts/supervised/firefox_policies.py
        DESTINATION ${LUMARKIN_INSTALL_PROGRAMS_DIR})
install(FILES ${LUMARKIN_SUPERVISED_DIR}/doh-addresses.txt
              ${CMAKE_SOURCE_DIR}/scripts/supervised/supervise-common.sh
        DESTINATION ${LUMARKIN_INSTALL_PROGRAMS_DIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/supervised/lumarkin-supervise
        DESTINATION ${CMAKE_INSTALL_SBINDIR})
# The room's report of the violations in the journal, for whoever may read it.
install(TARGETS lumarkin-report RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# lumarkin-policy for whoever places a policy. A link, not a copy: it finds
# the options library beside itself ($ORIGIN resolves through the link), and
# the scripts run the one beside the programs.
file(RELATIVE_PATH lumarkin_policy_link /${CMAKE_INSTALL_BINDIR}
     /${LUMARKIN_INSTALL_PROGRAMS_DIR}/lumarkin-policy)
install(CODE "file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(CREATE_LINK ${lumarkin_policy_link}
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/lumarkin-policy\" SYMBOLIC)")
foreach(unit lumarkin.service lumarkin@.service lumarkin-resolver.socket lumarkin-resolver@.socket
             lumarkin-rules.service lumarkin-rules-check.service lumarkin-rules.timer
             lumarkin-failed@.service)
  install(FILES ${LUMARKIN_SUPERVISED_DIR}/${unit} DESTINATION ${LUMARKIN_INSTALL_UNITS_DIR})
endforeach()
# What lets the supervisors (group lumarkin) start the services from the
# configuration program's Status page: polkit reads its rules from here.
install(FILES ${CMAKE_SOURCE_DIR}/scripts/supervised/lumarkin.rules
        RENAME 50-lumarkin.rules DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/rules.d)

# The configuration program for everyone: /usr/bin/lumarkin, its menu entry
# and icon; the per-user install and uninstall it runs (the tree's scripts,
# which tell the package's layout by where they lie), with what they read.
# The link winsock.dll beside the programs leads install.sh to the sockets
# module, and the configuration program's filter test finds it there too.
if(LUMARKIN_BUILD_CONFIG)
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/install.sh ${CMAKE_SOURCE_DIR}/scripts/uninstall.sh
                   ${CMAKE_SOURCE_DIR}/scripts/session-entries.sh
          DESTINATION ${LUMARKIN_INSTALL_PROGRAMS_DIR})
  install(FILES ${CMAKE_SOURCE_DIR}/scripts/user-places.sh
                ${CMAKE_SOURCE_DIR}/installer/lumarkin-winstart.desktop.in
          DESTINATION ${LUMARKIN_INSTALL_PROGRAMS_DIR})
  file(RELATIVE_PATH lumarkin_module_link /${LUMARKIN_INSTALL_PROGRAMS_DIR}
       /${LUMARKIN_INSTALL_MODULE_DIR}/winsock.dll)
  install(CODE "file(CREATE_LINK ${lumarkin_module_link}
    \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${LUMARKIN_INSTALL_PROGRAMS_DIR}/winsock.dll\" SYMBOLIC)")
  install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/lumarkin RENAME lumarkin DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/scripts/lumarkin.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/installer/lumarkin-queldar.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
