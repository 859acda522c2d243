# Run first by every install: notes which of the directories the install
# puts files in do not exist yet, so that uninstall.cmake removes those and
# no others. A reinstall into the same prefix keeps what the one before made
# and put there. An install under DESTDIR is a staging for a package (cpack's
# is one) and is left out of it all.
if("$ENV{DESTDIR}" STREQUAL "")
  set(trcvert_made_dirs "")
  set(trcvert_earlier_files "")
  if(EXISTS "${trcvert_uninstall_script}")
    set(uninstall_only_read ON)
    include("${trcvert_uninstall_script}")
    unset(uninstall_only_read)
    if(uninstall_prefix STREQUAL CMAKE_INSTALL_PREFIX)
      set(trcvert_made_dirs ${uninstall_dirs})
      set(trcvert_earlier_files ${uninstall_files})
    endif()
  endif()
  foreach(dir IN LISTS trcvert_install_dirs)
    set(path "${CMAKE_INSTALL_PREFIX}")
    string(REPLACE "/" ";" parts "${dir}")
    # The prefix itself, then each directory below it on the way.
    foreach(part IN ITEMS "" ${parts})
      if(NOT part STREQUAL "")
        set(path "${path}/${part}")
      endif()
      if(NOT IS_DIRECTORY "${path}")
        list(APPEND trcvert_made_dirs "${path}")
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES trcvert_made_dirs)
endif()
