# Run by `cmake --install` (and CPack), not at configure time: fills the installed paths of the
# prefix this install uses into one file and installs it, so that `cmake --install build
# --prefix P` writes a unit and man pages that name P, whatever the build was configured with.
#   CORVANE_FILL_SOURCE       the template, with @CORVANE_INSTALL_BINDIR@ and the like
#   CORVANE_FILL_DESTINATION  where it goes, below the prefix, or below the configuration
#                             folder when it starts with "sysconf/"
#   CORVANE_FILL_NAME         its installed name
#   CORVANE_FILL_GZIP         TRUE: installed as NAME.gz (man pages, as Debian keeps them)
#   CORVANE_FILL_WORK         a folder of the build for the filled copy
#   CORVANE_FILL_BINDIR, CORVANE_FILL_DATAROOTDIR  GNUInstallDirs' relative folders
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(CORVANE_INSTALL_BINDIR "${_prefix}/${CORVANE_FILL_BINDIR}")
set(CORVANE_INSTALL_DATADIR "${_prefix}/${CORVANE_FILL_DATAROOTDIR}/corvane-server")
set(CORVANE_INSTALL_UNITDIR "${_prefix}/lib/systemd/system")
set(_out "${CORVANE_FILL_WORK}/${CORVANE_FILL_NAME}")
configure_file("${CORVANE_FILL_SOURCE}" "${_out}" @ONLY)
if(CORVANE_FILL_GZIP)
  # -n: no name or time in the header, so the same page gives the same bytes.
  execute_process(COMMAND gzip -9nf "${_out}" RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "gzip ${_out} failed")
  endif()
  set(_out "${_out}.gz")
endif()
if(CORVANE_FILL_DESTINATION MATCHES "^sysconf/")
  # Configuration below /etc for the system's prefix /usr (as GNUInstallDirs has it), below
  # P/etc for any other prefix.
  string(REGEX REPLACE "^sysconf/" "" _rest "${CORVANE_FILL_DESTINATION}")
  if(_prefix STREQUAL "/usr")
    set(_dest "/etc/${_rest}")
  else()
    set(_dest "${_prefix}/etc/${_rest}")
  endif()
elseif(IS_ABSOLUTE "${CORVANE_FILL_DESTINATION}")
  set(_dest "${CORVANE_FILL_DESTINATION}")
else()
  set(_dest "${_prefix}/${CORVANE_FILL_DESTINATION}")
endif()
file(INSTALL "${_out}" DESTINATION "${_dest}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
