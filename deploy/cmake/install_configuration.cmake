# Installs a configuration file under etc/ the way an administrator expects of a reinstall:
# the file is theirs once installed. It is replaced only while it is what an install put
# there (its checksum is recorded beside the shipped data); an edited file is kept and the
# new one goes beside it as <name>.dist, with a message saying so.
# Set before including: source (the shipped file), target (path under the prefix, e.g.
# etc/kestrova/kestrova.conf), record (path under the prefix of the checksum record).
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" _root "${_root}")
set(_target "${_root}/${target}")
set(_record "${_root}/${record}")
file(SHA256 "${source}" _shipped)
set(_replace TRUE)
if(EXISTS "${_target}" OR IS_SYMLINK "${_target}")
  set(_current "")
  if(EXISTS "${_target}" AND NOT IS_SYMLINK "${_target}" AND NOT IS_DIRECTORY "${_target}")
    file(SHA256 "${_target}" _current)
  endif()
  set(_installed "")
  if(EXISTS "${_record}")
    file(READ "${_record}" _installed)
    string(STRIP "${_installed}" _installed)
  endif()
  if(NOT _current STREQUAL _shipped AND NOT _current STREQUAL _installed)
    set(_replace FALSE)
  endif()
endif()

# Written under a name no one can guess and renamed into place: a link planted in the
# group-writable folder is replaced, never followed.
function(_install_atomically from to)
  get_filename_component(dir "${to}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  string(RANDOM LENGTH 16 suffix)
  set(temporary "${to}.${suffix}.new")
  file(REMOVE "${temporary}")
  file(COPY_FILE "${from}" "${temporary}")
  file(CHMOD "${temporary}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(RENAME "${temporary}" "${to}")
endfunction()

if(_replace)
  message(STATUS "Installing: ${_target}")
  _install_atomically("${source}" "${_target}")
  # A copy left beside an earlier edit that has since been taken over is no longer news.
  if(EXISTS "${_target}.dist" AND NOT IS_SYMLINK "${_target}.dist")
    file(SHA256 "${_target}.dist" _dist)
    if(_dist STREQUAL _shipped)
      file(REMOVE "${_target}.dist")
    endif()
  endif()
else()
  _install_atomically("${source}" "${_target}.dist")
  message(NOTICE "Kept the edited ${_target}; the new one is ${_target}.dist (compare them and merge what you need)")
endif()
file(WRITE "${_record}.new" "${_shipped}\n")
file(CHMOD "${_record}.new" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(RENAME "${_record}.new" "${_record}")
