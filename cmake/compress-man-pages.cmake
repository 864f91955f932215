# Run by CPack after it has staged the install and before it builds the package: Debian ships
# manual pages compressed, so each page staged under share/man/man<section>/ is replaced by its
# `gzip -9n` copy (-n: no name or time stamp inside, so the same page gives the same bytes).
# The install itself (`cmake --install`) keeps the plain pages.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/share/man/man[^/]+/[^/]+$")
list(FILTER staged EXCLUDE REGEX "\\.gz$")
foreach(page IN LISTS staged)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${page}")
  endif()
endforeach()
