# Writes the COMMANDS section of rtsim(1) for help2man: each command's own
# --help, as rtsim prints it, so the manual page says what the program does.
#   cmake -DRTSIM=<rtsim> -DOUT=<file> -P rtsim-commands.cmake
execute_process(COMMAND ${RTSIM} --help OUTPUT_VARIABLE top RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${RTSIM} --help failed (${rc})")
endif()
# The command names are the indented first words of the Subcommands list.
string(REGEX REPLACE ".*\nSubcommands:\n" "" list "${top}")
string(REGEX REPLACE "\n\n.*" "" list "${list}")
string(REGEX MATCHALL "(^|\n)  [a-z]+" names "${list}")
set(text "[COMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${RTSIM} ${name} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${RTSIM} ${name} --help failed (${rc})")
  endif()
  # roff: a backslash is \e; a line may not start with a control character.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(REPLACE "-" "\\-" help "${help}")
  string(APPEND text ".SS \"rtsim ${name}\"\n.nf\n${help}\n.fi\n")
endforeach()
file(WRITE "${OUT}" "${text}")
