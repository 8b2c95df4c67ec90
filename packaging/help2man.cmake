# Writes a manual page from a program's own --help, so the page lists exactly the
# options the program knows.
#   cmake -DPROGRAM=path -DNAME=corvane-phone -DSUMMARY="..." -DSECTION=1
#         -DVERSION=0.1 [-DEXTRA=file.roff] -DOUTPUT=file.1 -P help2man.cmake
foreach(var PROGRAM NAME SUMMARY SECTION VERSION OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "help2man.cmake: ${var} not set")
  endif()
endforeach()

# Settings from the caller's environment must not change what --help says.
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=CORVANE_PAIRING --unset=CORVANE_INPUT
                        --unset=CORVANE_GAMEPAD --unset=CORVANE_LAUNCH --unset=CORVANE_LOG_LEVEL
                        --unset=CORVANE_MDNS ${PROGRAM} --help
                OUTPUT_VARIABLE help RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "help2man.cmake: ${PROGRAM} --help failed (${status})")
endif()

# roff escapes: backslashes first, then hyphens (so options render as typed), then a
# leading dot or quote, which roff would take for a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")

# The first line is the usage line; the rest is the description, kept as laid out.
string(FIND "${help}" "\n" first_end)
string(SUBSTRING "${help}" 0 ${first_end} usage)
math(EXPR rest_start "${first_end} + 1")
string(SUBSTRING "${help}" ${rest_start} -1 body)
string(REGEX REPLACE "^[Uu]sage: *" "" usage "${usage}")

string(TOUPPER "${NAME}" title)
set(page ".TH ${title} ${SECTION} \"\" \"Corvane Desktop ${VERSION}\" \"User Commands\"\n")
string(APPEND page ".SH NAME\n${NAME} \\- ${SUMMARY}\n")
string(APPEND page ".SH SYNOPSIS\n.nf\n${usage}\n.fi\n")
string(APPEND page ".SH DESCRIPTION\n.nf\n${body}.fi\n")
if(DEFINED EXTRA AND EXISTS "${EXTRA}")
  file(READ "${EXTRA}" extra)
  string(APPEND page "${extra}")
endif()
file(WRITE "${OUTPUT}.tmp" "${page}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
