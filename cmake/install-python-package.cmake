# Run by the install (`cmake --install`, and cpack as it stages the Debian package): puts the
# Python package zat_dask where Debian's interpreter looks for it under the prefix being
# installed to, which is known only now (`--prefix` chooses it at install time):
#   /usr          -> /usr/lib/python3/dist-packages, Debian's place for a packaged module;
#   /usr/local    -> /usr/local/lib/python3.X/dist-packages, Debian's place for a local one;
#   ~/.local      -> ~/.local/lib/python3.X/site-packages, the user's own;
#   any other     -> <prefix>/lib/python3.X/site-packages, the prefix's site-packages, which
#                    Python reads when PYTHONPATH names it.
# The first of those three places that the interpreter has on its path wins; zat-dask looks
# in the same ones under its own prefix. Set by the install rule: ZAT_PYTHON (the interpreter)
# and ZAT_PYTHON_PACKAGE (the package's source directory).
set(where [=[
import os, site, sys
prefix = os.path.abspath(sys.argv[1])
version = "python%d.%d" % sys.version_info[:2]
known = {os.path.abspath(p) for p in site.getsitepackages() + [site.getusersitepackages()]}
places = [os.path.join(prefix, "lib", "python3", "dist-packages"),
          os.path.join(prefix, "lib", version, "dist-packages"),
          os.path.join(prefix, "lib", version, "site-packages")]
print(next((p for p in places if p in known), places[-1]))
]=])
execute_process(COMMAND "${ZAT_PYTHON}" -c "${where}" "${CMAKE_INSTALL_PREFIX}"
                OUTPUT_VARIABLE directory OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR directory STREQUAL "")
  message(FATAL_ERROR "${ZAT_PYTHON} could not name the place of zat_dask under "
                      "${CMAKE_INSTALL_PREFIX}")
endif()
file(INSTALL DESTINATION "${directory}" TYPE DIRECTORY FILES "${ZAT_PYTHON_PACKAGE}"
     FILES_MATCHING PATTERN "*.py")
