# Extracts the translatable messages of the sources into kelo.pot and
# keloers.pot, the one description of which message goes where:
#
#   cmake -DXGETTEXT=xgettext -DSOURCE_DIR=<tree> -DOUTPUT_DIR=<dir>
#         [-DPACKAGE_VERSION=x.y.z] -P po/extract.cmake
#
# Domain "kelo": the _(), N_() and P_() messages of src/, common/, compat/
# and include/, and every U_() message wherever it is. Domain "keloers":
# the _(), N_() and P_() messages of plugins/keloers/. Only these macros
# count (xgettext's own keywords are switched off): a plain gettext() would
# look in whatever domain happens to be current, and is not ours.
#
# A template is rewritten only when more than its creation date changed,
# so that regenerating an unchanged tree leaves the committed files alone.
# Locations are written without line numbers for the same reason.
foreach(var XGETTEXT SOURCE_DIR OUTPUT_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "extract.cmake: ${var} is not set")
  endif()
endforeach()
if(NOT DEFINED PACKAGE_VERSION)
  set(PACKAGE_VERSION "")
endif()

function(sources out)
  set(files)
  foreach(dir ${ARGN})
    foreach(g *.cpp *.h *.c *.y *.l)
      file(GLOB_RECURSE found RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/${dir}/${g})
      list(APPEND files ${found})
    endforeach()
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()
sources(kelo_sources src common compat include)
sources(keloers_sources plugins/keloers)

# printf-like functions, so that a message handed to one is checked as a C
# format even where it holds no directive yet.
set(format_flags)
foreach(f error:2 errorx:2 warning:1 warningx:1 easprintf:2 evasprintf:2 lbuf_append:2
          say_error:1 say_info:1 strprintf:1 kelo_printf:2 plugin_printf:2)
  list(APPEND format_flags --flag=${f}:c-format)
endforeach()
foreach(f _:1 N_:1 U_:1 P_:1 P_:2)
  list(APPEND format_flags --flag=${f}:pass-c-format)
endforeach()

set(common --from-code=UTF-8 --language=C++ --add-comments=TRANSLATORS: --add-location=file
    --sort-by-file --package-name=kelo --package-version=${PACKAGE_VERSION}
    --msgid-bugs-address=nobody --directory=${SOURCE_DIR} ${format_flags})
set(own --keyword --keyword=_ --keyword=N_ --keyword=P_:1,2)

file(MAKE_DIRECTORY ${OUTPUT_DIR})
set(tmp ${OUTPUT_DIR}/.extract)
file(MAKE_DIRECTORY ${tmp})

# A flex pattern with a quote in it reads to xgettext as an unterminated
# string; the actions, where messages are, are still read. Other warnings
# are shown.
function(run)
  execute_process(COMMAND ${XGETTEXT} ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  string(REGEX REPLACE "[^\n]*\\.l:[0-9]+: warning: unterminated string literal\n" "" err "${err}")
  if(NOT err STREQUAL "")
    message(NOTICE "${err}")
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "extract.cmake: xgettext failed (${rc})")
  endif()
endfunction()

run(${common} ${own} --keyword=U_ --default-domain=kelo --output=${tmp}/kelo.pot ${kelo_sources})
run(${common} --keyword --keyword=U_ --join-existing --output=${tmp}/kelo.pot ${keloers_sources})
run(${common} ${own} --default-domain=keloers --output=${tmp}/keloers.pot ${keloers_sources})

foreach(domain kelo keloers)
  set(new ${tmp}/${domain}.pot)
  set(old ${OUTPUT_DIR}/${domain}.pot)
  if(NOT EXISTS ${new})
    # xgettext writes nothing for a domain without messages.
    file(WRITE ${new} "")
  endif()
  set(same FALSE)
  if(EXISTS ${old})
    file(READ ${new} a)
    file(READ ${old} b)
    set(date_line "\"POT-Creation-Date: [^\"]*\"")
    string(REGEX REPLACE "${date_line}" "" a "${a}")
    string(REGEX REPLACE "${date_line}" "" b "${b}")
    if(a STREQUAL b)
      set(same TRUE)
    endif()
  endif()
  if(NOT same)
    file(COPY_FILE ${new} ${old})
  endif()
endforeach()
file(REMOVE_RECURSE ${tmp})
