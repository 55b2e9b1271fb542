# Renders one scdoc page, and its gzip -9n copy for the install:
#   cmake -DSCDOC=... -DIN=page.1.scd -DOUT=page.1 -DDATE=EPOCH -P render_man.cmake
# DATE fixes the date in the page's footer, so that a build gives the same
# bytes every time.
set(ENV{SOURCE_DATE_EPOCH} "${DATE}")
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${IN}" OUTPUT_FILE "${OUT}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
execute_process(COMMAND gzip -9nc "${OUT}" OUTPUT_FILE "${OUT}.gz" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  file(REMOVE "${OUT}.gz")
  message(FATAL_ERROR "gzip failed on ${OUT}")
endif()
