// <regex> for the tests. GCC 12 reports members of the regex compiler's states as maybe
// uninitialised once they are inlined in the sanitizer build: a report about the library's own
// code (fixed in later releases), silenced for that header alone, so that the tests keep the
// program's warnings everywhere else.
#pragma once

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
