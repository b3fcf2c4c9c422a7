# cmake -DSOURCE=Protocol.txt -DOUTPUT=Protocol.dat -P MakeProtocolDat.cmake
# The port-name file is GBK text with CR LF line ends; its source is UTF-8.
execute_process(COMMAND iconv -f UTF-8 -t GBK ${SOURCE}
                OUTPUT_VARIABLE text RESULT_VARIABLE result ERROR_VARIABLE error)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${SOURCE}: cannot be converted to GBK: ${error}")
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUTPUT} "${text}")
