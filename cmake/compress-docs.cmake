# Run by CPack after it has staged the install and before it builds the package: Debian ships
# manual pages and changelogs compressed, so each page staged under share/man/man<section>/,
# each changelog under share/doc/<package>/ and the long bench.md there is replaced by its
# `gzip -9n` copy (-n: no name or
# time stamp inside, so the same file gives the same bytes). The install itself
# (`cmake --install`) keeps the plain files.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/share/man/man[^/]+/[^/]+$|/share/doc/[^/]+/(changelog|bench\\.md)$")
list(FILTER staged EXCLUDE REGEX "\\.gz$")
foreach(file IN LISTS staged)
  execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${file}")
  endif()
endforeach()
