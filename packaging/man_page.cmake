# Turns one manual page's scdoc source into a compressed roff page.
#   cmake -DSCDOC=path -DSOURCE=page.1.scd -DOUTPUT=page.1.gz -P man_page.cmake
# The source was already configured (the version put in). Pages are set ragged-right
# without hyphenation, so an option or a path is never split over two lines: .TH
# turns both back on, so they go after it (scdoc's own come before).
foreach(var SCDOC SOURCE OUTPUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "man_page.cmake: ${var} not set")
  endif()
endforeach()
execute_process(COMMAND ${SCDOC} INPUT_FILE ${SOURCE} OUTPUT_VARIABLE roff RESULT_VARIABLE status
                ERROR_VARIABLE error)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "man_page.cmake: scdoc failed on ${SOURCE}: ${error}")
endif()
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.nh\n.ad l\n" roff "${roff}")
string(REGEX REPLACE "\\.gz$" "" plain "${OUTPUT}")
file(WRITE "${plain}" "${roff}")
# -n: no name or time stamp in the archive, so the same page compresses the same.
execute_process(COMMAND gzip -9 -n -f "${plain}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "man_page.cmake: gzip failed on ${plain}")
endif()
