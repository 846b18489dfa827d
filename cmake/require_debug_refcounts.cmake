# Refuses a module built for the debug interpreter that does not count its references there.
# A module compiled against the release pyconfig.h loads, but its Py_INCREF/Py_DECREF skip the
# interpreter's reference total, so leak checks would silently see nothing. Run with
# -DMODULE=<file> -DNM=<nm>; on failure the module is deleted so that the next build makes it again.
execute_process(COMMAND "${NM}" --undefined-only "${MODULE}"
  OUTPUT_VARIABLE undefined COMMAND_ERROR_IS_FATAL ANY)
foreach(hook _Py_INCREF_IncRefTotal _Py_DECREF_DecRefTotal)
  if(NOT undefined MATCHES "[ \t]U ${hook}\n")
    file(REMOVE "${MODULE}")
    message(FATAL_ERROR "${MODULE} does not call ${hook}: it was compiled without Py_DEBUG "
      "(the release pyconfig.h was found); it would not count its references in the debug interpreter")
  endif()
endforeach()
