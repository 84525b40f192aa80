# Runs in cpack after the files are staged and before they are packed: gives the shared folders
# their sticky mode and writes the changelog for the version being packed.
file(GLOB_RECURSE staged LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(root "")
foreach(path IN LISTS staged)
  if(path MATCHES "/opt/ombrix/logs$")
    string(REGEX REPLACE "/opt/ombrix/logs$" "" root "${path}")
  endif()
endforeach()
if(root STREQUAL "")
  message(FATAL_ERROR "staged tree without opt/ombrix/logs under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
# Like /tmp: every user's tray and dialog write their own log here, none can replace another's.
execute_process(COMMAND chmod 1777 "${root}/opt/ombrix/logs" "${root}/opt/ombrix/data/downloads"
                COMMAND_ERROR_IS_FATAL ANY)

# Manual pages are shipped compressed.
execute_process(COMMAND gzip -9nf "${root}/usr/share/man/man1/ombrix-tray.1" COMMAND_ERROR_IS_FATAL ANY)

string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
set(doc "${root}/usr/share/doc/ombrix-agent")
file(MAKE_DIRECTORY "${doc}")
file(WRITE "${doc}/changelog"
"ombrix-agent (${CPACK_PACKAGE_VERSION}) stable; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION} of the agent and the tray.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
execute_process(COMMAND gzip -9nf "${doc}/changelog" COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND chmod 0644 "${doc}/changelog.gz" COMMAND_ERROR_IS_FATAL ANY)
