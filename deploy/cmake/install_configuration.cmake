# Installs a configuration file under etc/ the way an administrator expects of a reinstall:
# the file is theirs once installed. It is replaced only while it is what an install put
# there (the checksum of the file an install last put there is recorded beside the
# shipped data); an edited file is kept and the new one goes beside it as <name>.dist,
# with a message saying so.
# Set before including: source (the shipped file), target (path under the prefix, e.g.
# etc/kestrova/kestrova.conf), record (path under the prefix of the checksum record),
# tool (kestrova-install-tool), work (a folder of the build for private copies).
#
# The target's folder may be writable by every member of the group: the target and its
# .dist are read and written only through the tool (regular files only, no link followed,
# no pipe waited on, a new file renamed into place), and hashed as the private copy read.
set(_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" _root "${_root}")
set(_target "${_root}/${target}")
set(_record "${_root}/${record}")
# A folder of this run's own: installs from the same build may run side by side.
string(RANDOM LENGTH 12 _run)
set(work "${work}/${_run}")
file(MAKE_DIRECTORY "${work}")
file(SHA256 "${source}" _shipped)

# Reads `file` into `prefix`_state: "missing", "read" (its checksum in `prefix`_sum) or
# "refused" (why in `prefix`_why, a sentence naming the file).
function(_read_installed file prefix)
  set(copy "${work}/read")
  file(REMOVE "${copy}")
  execute_process(COMMAND "${tool}" read "${file}" "${copy}" RESULT_VARIABLE result OUTPUT_VARIABLE why
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(result STREQUAL "0")
    file(SHA256 "${copy}" sum)
    set(${prefix}_state read PARENT_SCOPE)
    set(${prefix}_sum "${sum}" PARENT_SCOPE)
  elseif(result STREQUAL "2")
    set(${prefix}_state missing PARENT_SCOPE)
  else()
    set(${prefix}_state refused PARENT_SCOPE)
    set(${prefix}_why "${why}" PARENT_SCOPE)
  endif()
  file(REMOVE "${copy}")
endfunction()

# Writes `from` as `to` (mode 0644) through the tool; false in `ok` with the message given.
function(_install_file from to ok)
  message(STATUS "Installing: ${to}")
  execute_process(COMMAND "${tool}" write "${from}" "${to}" RESULT_VARIABLE result OUTPUT_VARIABLE why
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(result STREQUAL "0")
    set(${ok} TRUE PARENT_SCOPE)
  else()
    message(NOTICE "${why}")
    set(${ok} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(_installed "")
set(_recorded FALSE)
if(EXISTS "${_record}")
  file(READ "${_record}" _installed)
  string(STRIP "${_installed}" _installed)
  set(_recorded TRUE)
endif()

_read_installed("${_target}" _current)
set(_replace TRUE)
if(_current_state STREQUAL "read" AND NOT _current_sum STREQUAL _shipped)
  if(_recorded AND _current_sum STREQUAL _installed)
    # As an earlier install left it.
  elseif(_recorded)
    set(_replace FALSE)
    set(_kept "Kept the edited ${_target}")
  else()
    # No record of what an earlier install put there: it may be unedited, or not.
    set(_replace FALSE)
    set(_kept "Kept ${_target}, which differs from the new one (no record says what an earlier install put there, so it may be unedited)")
  endif()
endif()

if(_replace)
  _install_file("${source}" "${_target}" _ok)
  if(_ok AND _current_state STREQUAL "refused")
    # Not what an administrator's edit leaves (a link, a pipe, another name of some file):
    # replaced, nothing it named read or changed.
    message(NOTICE "${_current_why}: replaced by the new one (what it named was neither read nor changed)")
  endif()
  if(_ok)
    # What an install put there, for the next reinstall to know an unedited file by.
    file(WRITE "${work}/record" "${_shipped}\n")
    _install_file("${work}/record" "${_record}" _ok)
    # A copy left beside an earlier edit that has since been taken over is no longer news.
    _read_installed("${_target}.dist" _dist)
    if(_dist_state STREQUAL "read" AND _dist_sum STREQUAL _shipped)
      file(REMOVE "${_target}.dist")
    elseif(_dist_state STREQUAL "refused")
      message(NOTICE "${_dist_why}: left as it is")
    endif()
  else()
    _install_file("${source}" "${_target}.dist" _ok)
    if(_ok)
      message(NOTICE "The new ${_target} is ${_target}.dist")
    endif()
  endif()
else()
  _install_file("${source}" "${_target}.dist" _ok)
  if(_ok)
    message(NOTICE "${_kept}; the new one is ${_target}.dist (compare them and merge what you need)")
  endif()
endif()
file(REMOVE_RECURSE "${work}")
