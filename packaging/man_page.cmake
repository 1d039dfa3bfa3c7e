# cmake -DHELP2MAN=... -DPROGRAM=... -DNAME=... -DSUMMARY=... -DVERSION=... -DOUTPUT=page.1.gz
#       [-DSECTIONS=NAME.h2m] -P man_page.cmake
#
# A manual page from the program's own help: help2man reads `PROGRAM --help`, and the help of each
# command group listed under "Subcommands:" is added as a section of its own, so that the page
# documents every group as the program itself describes it. SECTIONS adds what a help text does not
# hold (EXAMPLES line by line, ENVIRONMENT, FILES, EXIT STATUS), in help2man's include form.
set(ENV{ASAN_OPTIONS} "detect_leaks=0")
set(ENV{QT_QPA_PLATFORM} "offscreen")

execute_process(COMMAND ${PROGRAM} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc})")
endif()

# Escapes help text for roff: every line starts with \& so that no line reads as a request or as
# one of help2man's [section] headings.
function(roff_lines text out)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "\n$" "" text "${text}")
  string(REPLACE "\n" "\n\\&" text "${text}")
  set(${out} "\\&${text}\n" PARENT_SCOPE)
endfunction()

set(groups "")
set(in_subcommands FALSE)
string(REPLACE "\n" ";" lines "${help}")
foreach(line IN LISTS lines)
  if(line MATCHES "^Subcommands:")
    set(in_subcommands TRUE)
  elseif(in_subcommands AND line MATCHES "^  ([a-z][a-z0-9-]*)( |$)")
    list(APPEND groups ${CMAKE_MATCH_1})
  elseif(NOT line MATCHES "^ ")
    set(in_subcommands FALSE)
  endif()
endforeach()

set(include_text "")
if(SECTIONS AND EXISTS ${SECTIONS})
  file(READ ${SECTIONS} include_text)
  string(APPEND include_text "\n")
endif()
if(groups)
  string(APPEND include_text "[COMMAND GROUPS]\n")
  foreach(group IN LISTS groups)
    execute_process(COMMAND ${PROGRAM} ${group} --help OUTPUT_VARIABLE group_help RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${group} --help failed (${rc})")
    endif()
    roff_lines("${group_help}" group_roff)
    string(APPEND include_text ".SS \"${NAME} ${group}\"\n.nf\n${group_roff}.fi\n")
  endforeach()
endif()
get_filename_component(page ${OUTPUT} NAME_WLE)
get_filename_component(folder ${OUTPUT} DIRECTORY)
set(include_option "")
if(include_text)
  file(WRITE ${folder}/${page}.include "${include_text}")
  set(include_option --include=${folder}/${page}.include)
endif()

# help2man joins the lines of the help's own "Examples:" into one paragraph; when the sections give
# the examples line by line, it reads the help without them.
set(reader ${PROGRAM})
if(include_text MATCHES "\\[EXAMPLES\\]")
  # Named as the program, since help2man names the page after the file it runs.
  set(reader ${folder}/reader/${NAME})
  file(MAKE_DIRECTORY ${folder}/reader)
  file(WRITE ${reader} "#!/bin/sh\nif [ \"$1\" = --help ]; then \"${PROGRAM}\" --help | sed '/^Examples:/,$d'; else exec \"${PROGRAM}\" \"$@\"; fi\n")
  file(CHMOD ${reader} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endif()
execute_process(
  COMMAND ${HELP2MAN} --no-info --section=1 --name=${SUMMARY} --version-string=${VERSION}
          ${include_option} --output=${folder}/${page} ${reader}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man failed on ${PROGRAM} (${rc})")
endif()
# Debian's form: compressed at the highest level, without a time stamp, so that builds repeat.
execute_process(COMMAND gzip -9nf ${folder}/${page} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip failed on ${folder}/${page}")
endif()
