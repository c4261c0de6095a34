# What `cmake --install build --prefix P` puts where, and the .deb that CPack makes of it
# (scripts/package.sh). The program finds its data file in P/share/corvane-server/ through
# the path of its own executable, so an installed server runs from any server folder.
include(GNUInstallDirs)

set(CORVANE_INSTALL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(CORVANE_INSTALL_DATADIR ${CMAKE_INSTALL_FULL_DATADIR}/corvane-server)
# Units belong to the system's unit folder, not below share/: /usr/lib/systemd/system for a
# package (prefix /usr), P/lib/systemd/system for a private prefix.
set(CORVANE_UNIT_DESTINATION lib/systemd/system)
set(CORVANE_INSTALL_UNITDIR ${CMAKE_INSTALL_PREFIX}/${CORVANE_UNIT_DESTINATION})

# The programs: the server and every operator tool that exists in this tree.
set(_programs corvane-server)
foreach(tool corvane-admin corvane-dump corvane-client)
  if(TARGET ${tool})
    list(APPEND _programs ${tool})
  endif()
endforeach()
install(TARGETS ${_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# (the data file's install rule is beside its build rule, in resources/)

# Files that name installed paths are filled in when they are installed (cmake/InstallFill.cmake),
# with the prefix of that install: `cmake --install build --prefix P` gives a unit whose
# ExecStart is P/bin/corvane-server.
function(corvane_install_filled source destination name gzip)
  install(CODE "
    set(CORVANE_FILL_SOURCE \"${source}\")
    set(CORVANE_FILL_DESTINATION \"${destination}\")
    set(CORVANE_FILL_NAME \"${name}\")
    set(CORVANE_FILL_GZIP ${gzip})
    set(CORVANE_FILL_WORK \"${CMAKE_BINARY_DIR}/install-filled\")
    set(CORVANE_FILL_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(CORVANE_FILL_DATAROOTDIR \"${CMAKE_INSTALL_DATAROOTDIR}\")
    include(\"${CMAKE_SOURCE_DIR}/cmake/InstallFill.cmake\")")
endfunction()

# The systemd unit.
corvane_install_filled(${CMAKE_SOURCE_DIR}/packaging/corvane-server.service.in
                       ${CORVANE_UNIT_DESTINATION} corvane-server.service FALSE)

# Man pages (mdoc), gzip'd. A page in man/ whose name ends in .N goes to section N.
file(GLOB _man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-9])
foreach(page IN LISTS _man_pages)
  get_filename_component(_name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" _section ${_name})
  corvane_install_filled(${page} ${CMAKE_INSTALL_MANDIR}/man${_section} ${_name} TRUE)
endforeach()

# The documentation, with the copyright file a Debian package carries.
set(CORVANE_DOC_DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/corvane-server)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${CMAKE_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CORVANE_DOC_DESTINATION})
file(GLOB _docs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${_docs} DESTINATION ${CORVANE_DOC_DESTINATION}/docs)

# Rotation of the four log files of the packaged server's folder (/etc/logrotate.d for the
# package's prefix /usr, P/etc/logrotate.d for another).
corvane_install_filled(${CMAKE_SOURCE_DIR}/packaging/corvane-server.logrotate
                       sysconf/logrotate.d corvane-server FALSE)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane Server maintainers <maintainers@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane Server: chat, files and news meeting place")
set(CPACK_PACKAGE_DESCRIPTION
    "The server of the Corvane service. Clients log in or come as guests, chat in public and\n private rooms, exchange files and folders and read and post threaded news.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
# Sound (console mode only) is loaded at run time when the library is there; a headless
# server does without it.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libpulse0, logrotate")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm
    ${CMAKE_SOURCE_DIR}/packaging/debian/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# The web client's files for the web door (docs/web.md) are installed by web/CMakeLists.txt,
# from what the build made in build/web (nothing without Node.js: the door then answers 404).
