# Writes the shell completion scripts with the frim just built:
#   cmake -DFRIM=<frim> -DDIR=<output directory> -P completion.cmake
file(MAKE_DIRECTORY ${DIR})
foreach(shell_file IN ITEMS "bash;frim" "zsh;_frim")
  list(GET shell_file 0 shell)
  list(GET shell_file 1 name)
  execute_process(COMMAND ${FRIM} completion ${shell} OUTPUT_FILE ${DIR}/${name}.tmp RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "frim completion ${shell} failed: ${rc}")
  endif()
  file(RENAME ${DIR}/${name}.tmp ${DIR}/${name})
endforeach()
